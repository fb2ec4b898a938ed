/*
 * Answers size and uniqueness questions about a plan by going down to its scans and asking the
 * files there. walk_scans carries the traversal for bytes, rows and distinct counts, while the
 * uniqueness check follows a single chain of inputs. Row counts, distinct counts and flags each
 * have their own process-wide EstimateCache, which takes a fresh manifest stamp on every lookup;
 * byte sizes are read from disk on each call. Filters and joins never scale a number, so the
 * results describe the stored tables rather than the plan's output.
 */
#include "opt/estimates.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>

#include "io/dataset.h"
#include "io/native/manifest.h"
#include "io/native/writer.h"
#include "io/sketch.h"

namespace dravik {

namespace {

struct Stamp {
    uint64_t ino = 0, size = 0, mtime = 0, ctime = 0;
    auto operator<=>(const Stamp&) const = default;
};

Stamp manifest_stamp(const std::string& dir) {
    std::string p = join_table_path(normalize_table_dir(dir), MANIFEST_FILE);
    Stamp s;
    // c_str() would end at an embedded NUL and stat some shorter path, so such a name keeps the
    // default stamp, as a failed stat does.
    if (p.find('\0') != std::string::npos) return s;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return s;
    s.ino = uint64_t(st.st_ino);
    s.size = uint64_t(st.st_size);
    s.mtime = uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
    s.ctime = uint64_t(st.st_ctim.tv_sec) * 1000000000ull + uint64_t(st.st_ctim.tv_nsec);
    return s;
}

template <class V>
struct EstimateCache {
    using Key = std::tuple<std::string, std::string, Stamp>;
    std::mutex mu;
    std::map<Key, V> map;

    template <class F>
    V get(const std::string& dir, const std::string& column, F&& compute) {
        // Stamped before compute runs: if the manifest is replaced meanwhile, the result is filed
        // under the old stamp and the next lookup, seeing the new one, misses and computes again.
        Key k{dir, column, manifest_stamp(dir)};
        {
            std::lock_guard g(mu);
            if (auto it = map.find(k); it != map.end()) return it->second;
        }
        // Runs unlocked, so slow file reads don't block other lookups; two threads missing the
        // same key both compute it and the later store wins.
        V v = compute();
        std::lock_guard g(mu);
        // Outdated stamps leave their entries behind; they go only here, when the whole map is
        // dropped for holding more than the limit.
        if (map.size() > ESTIMATE_CACHE_ENTRIES) map.clear();
        map[k] = v;
        return v;
    }
};

EstimateCache<std::optional<double>>& row_estimate_cache() {
    // Allocated once and never destroyed, so lookups during process exit still find a live cache.
    static auto* c = new EstimateCache<std::optional<double>>;
    return *c;
}
EstimateCache<std::optional<double>>& distinct_estimate_cache() {
    static auto* c = new EstimateCache<std::optional<double>>;
    return *c;
}
EstimateCache<uint8_t>& column_flag_cache() {
    static auto* c = new EstimateCache<uint8_t>;
    return *c;
}

// Depth-first over every node, the right input before the left.
template <class F>
void walk_scans(const Plan& root, F&& f) {
    std::vector<const Plan*> stack{&root};
    while (!stack.empty()) {
        const Plan* p = stack.back();
        stack.pop_back();
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<T, Plan::Scan>) {
                    // A shared source is no leaf: its plan is walked in place, so one reached from
                    // two scans is visited twice.
                    if (const auto* s = n.source.template as<ScanSource::Shared>()) stack.push_back(s->plan.get());
                    else if (!f(n)) stack.clear();
                } else if constexpr (std::is_same_v<T, Plan::Join> || std::is_same_v<T, Plan::JoinAsof>) {
                    stack.push_back(&n.left.get());
                    stack.push_back(&n.right.get());
                } else if constexpr (std::is_same_v<T, Plan::Union>) {
                    for (const Plan& in : n.inputs) stack.push_back(&in);
                } else {
                    stack.push_back(&n.input.get());
                }
            },
            p->node());
    }
}

uint64_t file_size(const std::string& p) {
    if (p.find('\0') != std::string::npos) return 0;
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

uint64_t listing_size(const std::string& dir) {
    if (dir.find('\0') != std::string::npos) return 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    uint64_t sum = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // Takes the entry itself, not a symbolic link's target, and does not descend into
        // subdirectories; an entry that vanished since readdir adds nothing.
        if (::lstat(join_table_path(dir, name).c_str(), &st) == 0) sum += uint64_t(st.st_size);
    }
    ::closedir(d);
    return sum;
}

}  // namespace

uint64_t estimate_plan_bytes(const Plan& plan) {
    uint64_t sum = 0;
    walk_scans(plan, [&](const Plan::Scan& s) {
        if (const auto* c = s.source.as<ScanSource::Csv>()) sum += file_size(c->path);
        else if (const auto* p = s.source.as<ScanSource::Parquet>()) sum += file_size(p->path);
        else if (const auto* n = s.source.as<ScanSource::Native>()) sum += listing_size(n->path);
        else if (const auto* d = s.source.as<ScanSource::Dataset>()) sum += listing_size(d->path);
        return true;
    });
    return sum;
}

std::optional<double> estimate_plan_rows(const Plan& plan) {
    std::optional<double> best;
    walk_scans(plan, [&](const Plan::Scan& s) {
        if (const auto* n = s.source.as<ScanSource::Native>()) {
            std::optional<double> rows = row_estimate_cache().get(n->path, "", [&]() -> std::optional<double> {
                auto m = read_manifest(n->path, std::vector<std::string>{});
                if (!m) return std::nullopt;
                return double(m->total_rows);
            });
            // The largest, not the sum: tables of 100 and 5000 rows give 5000. A table without an
            // estimate is passed over.
            if (rows && (!best || *rows > *best)) best = rows;
        }
        return true;
    });
    return best;
}

std::optional<double> estimate_column_distinct(const Plan& plan, const std::string& column) {
    std::optional<double> out;
    walk_scans(plan, [&](const Plan::Scan& s) {
        const auto* n = s.source.as<ScanSource::Native>();
        if (!n || !n->schema.contains(column)) return true;
        // The first native scan with the column settles the answer, even when its estimate is
        // missing; a join's right input is asked before its left.
        out = distinct_estimate_cache().get(n->path, column, [&]() -> std::optional<double> {
            auto e = estimate_distinct_counts(n->path, {column});
            if (!e || e->empty()) return std::nullopt;
            return (*e)[0];
        });
        return false;
    });
    return out;
}

bool join_keys_unique(const Plan& plan, const std::vector<std::string>& columns) {
    // One unique column makes any wider key unique too, so a single hit below suffices; an empty
    // key has none and is refused.
    if (columns.empty()) return false;
    const Plan* p = &plan;
    for (;;) {
        if (const auto* sel = p->as<Plan::Select>()) {
            // Each key must survive as a bare column of the same name, since the flag is looked up
            // by that name in the table.
            for (const std::string& name : columns) {
                bool found = false;
                for (const Expr& e : sel->exprs)
                    if (const auto* c = e.as<Expr::Col>(); c && c->name == name) found = true;
                if (!found) return false;
            }
            p = &sel->input.get();
        } else if (const auto* f = p->as<Plan::Filter>()) {
            // Filters, like sorts and slices, drop or reorder rows but never repeat one, so
            // uniqueness carries through.
            p = &f->input.get();
        } else if (const auto* s = p->as<Plan::Sort>()) {
            p = &s->input.get();
        } else if (const auto* sl = p->as<Plan::Slice>()) {
            p = &sl->input.get();
        } else {
            break;
        }
    }
    const auto* scan = p->as<Plan::Scan>();
    const auto* n = scan ? scan->source.as<ScanSource::Native>() : nullptr;
    if (!n) return false;
    for (const std::string& name : columns) {
        uint8_t flag = column_flag_cache().get(n->path, name, [&]() -> uint8_t {
            auto f = read_column_flags(n->path, {name});
            return f && !f->empty() ? (*f)[0] : COLUMN_FLAG_UNKNOWN;
        });
        if (flag == 1) return true;
    }
    return false;
}

}  // namespace dravik
