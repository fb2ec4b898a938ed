// Spill directory creation, naming, removal and the sort-run reader.
#include "exec/spill.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "decode/decode.h"
#include "exec/map_stage.h"
#include "kernels/table.h"
#include "runtime/host.h"

namespace dravik {

std::string spill_base_dir() {
    HostResources& host = host_resources();
    {
        auto guard = host.spill_dir_lock.lock();
        if (host.spill_dir) return *host.spill_dir;
    }
    const char* t = getenv("TMPDIR");
    return t && *t ? std::string(t) : std::string("/tmp");
}

Result<std::string> spill_dir(std::string_view tag) {
    const uint64_t n = host_resources().spill_counter.fetch_add(1, std::memory_order_relaxed);
    std::string path = spill_base_dir();
    if (path.empty() || path.back() != '/') path += '/';
    path += SPILL_DIR_PREFIX;
    path += std::to_string(getpid());
    path += '-';
    path += tag;
    path += '-';
    path += std::to_string(n);
    path += "-XXXXXX";
    // mkdtemp makes a new directory of mode 0700 under a name nobody chose in
    // advance; an existing directory is never taken over.
    if (mkdtemp(path.data()) == nullptr) return fail(EngineError::io_os(errno));
    return path;
}

std::string spill_run_path(std::string_view dir, uint64_t run) {
    char name[32];
    std::snprintf(name, sizeof name, "run-%04llu", static_cast<unsigned long long>(run));
    std::string path(dir);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

namespace {
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    (void)::remove(path);  // a link is removed itself, never what it points at
    return 0;
}
}  // namespace

void spill_dir_remove(const std::string& dir) {
    if (dir.empty()) return;
    (void)nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

Result<SpillDir> SpillDir::create(std::string_view tag) { return SpillDir(DV_TRY(spill_dir(tag))); }

Result<SpillRunReader> spill_run_reader(const CellRef& run_table, uint64_t key_count) {
    SpillRunReader r;
    for (uint64_t i = 0; i < key_count; ++i) {
        std::string name = std::string(SORT_RUN_KEY_PREFIX) + std::to_string(i);
        Cell* c = table_column(run_table.get(), name);
        if (!c) return fail(EngineError::format("spill run missing key"));
        r.key_blocks.push_back(compact_column(CellRef::retain(c)));
    }
    Cell* idx = table_column(run_table.get(), SORT_RUN_ROW_INDEX);
    if (!idx) return fail(EngineError::format("spill run missing index"));
    r.index_blocks = compact_column(CellRef::retain(idx));
    r.total = idx->lanes;
    spill_run_load_block(r);
    return r;
}

void spill_run_load_block(SpillRunReader& r) {
    r.keys.clear();
    r.rows.clear();
    if (r.block >= r.index_blocks.size()) {
        r.block_size = 0;
        return;
    }
    for (const auto& blocks : r.key_blocks) {
        if (r.block >= blocks.size())
            stop("index out of bounds: the len is " + std::to_string(blocks.size()) + " but the index is " +
                 std::to_string(r.block));
        r.keys.push_back(sort_key_encode(blocks[r.block]));
    }
    const Cell* b = r.index_blocks[r.block].get();
    r.rows = vector_into_int(b).values;
    r.position = 0;
    r.block_size = b->lanes;
}

}  // namespace dravik
