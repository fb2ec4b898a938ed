// Input size estimates from file-system metadata.
#include "pipeline/mod/estimate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "io/native/manifest.h"
#include "io/sketch.h"

namespace dravik {

// Estimates input sizes, text width and row counts of a lowered plan without running it.
// largest_input_size and has_wide_text_inputs recurse into the left side of a join and loop down
// its right side until the source is no longer a join; estimate_rows recurses into both. A source
// kind without a branch of its own, such as CSV, yields size 0, not wide, or no estimate. Limits,
// conjuncts and stages are not consulted, so the figures describe the inputs and not what survives
// filtering.
std::optional<uint64_t> directory_size(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return std::nullopt;
    const int fd = dirfd(dir);
    uint64_t total = 0;
    while (dirent* e = readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st;
        // An entry that cannot be examined adds nothing instead of failing the sum. A symbolic
        // link counts with its own size, not its target's.
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total += uint64_t(st.st_size);
    }
    closedir(dir);
    return total;
}

namespace {

std::optional<uint64_t> leaf_size(const PhysPlan& plan) {
    const SourceKind& k = plan.source.kind;
    if (const auto* p = std::get_if<SourceKind::Parquet>(&k.v)) {
        // c_str() is read up to the first NUL, so such a path would measure a different file.
        if (p->path.find('\0') != std::string::npos) return std::nullopt;
        struct stat st;
        if (stat(p->path.c_str(), &st) != 0) return std::nullopt;
        return uint64_t(st.st_size);
    }
    if (const auto* n = std::get_if<SourceKind::Native>(&k.v)) {
        if (n->path.find('\0') != std::string::npos) return std::nullopt;
        return directory_size(n->path);
    }
    return std::nullopt;
}

}  // namespace

uint64_t largest_input_size(const PhysPlan& plan) {
    uint64_t best = 0;
    const PhysPlan* node = &plan;
    while (const auto* j = std::get_if<SourceKind::Join>(&node->source.kind.v)) {
        best = std::max(best, largest_input_size(*j->left));
        node = j->right.get();
    }
    if (auto s = leaf_size(*node)) best = std::max(best, *s);
    return best;
}

std::vector<std::string> text_column_names(const std::vector<std::string>& names, const Schema& schema) {
    std::vector<std::string> out;
    for (const auto& n : names)
        if (const SchemaEntry* e = schema.find(n); e && e->kind == Kind::Str) out.push_back(n);
    return out;
}

bool has_wide_text_inputs(const PhysPlan& plan) {
    const PhysPlan* node = &plan;
    while (const auto* j = std::get_if<SourceKind::Join>(&node->source.kind.v)) {
        if (has_wide_text_inputs(*j->left)) return true;
        node = j->right.get();
    }
    const SourceKind& k = node->source.kind;
    if (const auto* p = std::get_if<SourceKind::Parquet>(&k.v))
        return !text_column_names(node->source.columns, p->schema).empty();
    if (const auto* n = std::get_if<SourceKind::Native>(&k.v)) {
        std::vector<std::string> text = text_column_names(node->source.columns, n->schema);
        if (text.empty()) return false;
        auto estimates = estimate_distinct_counts(n->path, text);
        if (!estimates) return true;
        // A column without an estimate counts as wide. The negated <= also catches NaN, which a
        // plain > would let through.
        for (const auto& e : *estimates)
            if (!e || !(*e <= double(WIDE_TEXT_MIN_DISTINCT))) return true;
        return false;
    }
    return false;
}

std::optional<uint64_t> estimate_rows(const PhysPlan& plan) {
    const SourceKind& k = plan.source.kind;
    if (const auto* j = std::get_if<SourceKind::Join>(&k.v)) {
        auto l = estimate_rows(*j->left);
        if (!l) return std::nullopt;
        auto r = estimate_rows(*j->right);
        if (!r) return std::nullopt;
        // The sum of both sides, not a guess at the matched rows: 1000 and 50 give 1050.
        return *l + *r;
    }
    if (const auto* t = std::get_if<SourceKind::Table>(&k.v)) {
        const Cell* table = t->table.get();
        if (!table || table->enc() != Encoding::Directory) return std::nullopt;
        auto kids = table->children();
        return kids.size() > 1 ? kids[1]->lanes : 0;
    }
    if (const auto* n = std::get_if<SourceKind::Native>(&k.v)) {
        auto m = read_manifest(n->path, std::vector<std::string>{});
        if (!m) return std::nullopt;
        const uint64_t rows = m->total_rows;
        if (!n->range) return rows;
        // Keeps the subtraction below from wrapping. With 1000 rows, offset 900 and count 500 give
        // min(500, 100) = 100, and offset 1000 gives 0.
        if (n->range->offset >= rows) return 0;
        return std::min(n->range->count, rows - n->range->offset);
    }
    return std::nullopt;
}

}  // namespace dravik
