// Run stores for the spill tests, counting writes and appends: in memory (run
// tables kept by path, appends concatenating columns by name, a row range
// cut from the run) or on disk (the native tables of `native_spill_io`); a
// run removed is gone, so reading it again fails. Safe to use from several
// workers; the threads that wrote runs are noted.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "exec/spill.h"
#include "kernels/concat.h"
#include "kernels/slice.h"
#include "kernels/table.h"
#include "pool/reaper.h"

namespace dravik::test_util {

// The join spill directories left, once the release thread has removed
// those a cancelled join handed it.
inline std::vector<std::string> spill_dirs_of_join() {
    release_drain();
    std::vector<std::string> out;
    // The process id keeps out directories that other processes left under the same base, and the
    // "-join-" part keeps out those of other operators: process 42 matches only names starting
    // "dravik-spill-42-join-".
    const std::string prefix = "dravik-spill-" + std::to_string(getpid()) + "-join-";
    DIR* d = opendir(spill_base_dir().c_str());
    // A base directory that cannot be opened gives the same empty list as one holding no join
    // directories.
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    closedir(d);
    return out;
}

// The functions `io()` returns hold a pointer to this object, so it must outlive them and stay
// where it is. A copy has its own tables and counters but shares the lock.
struct MemoryRuns {
    // Stays the first field, since tests pick the store with `MemoryRuns{true}`. It is read when
    // `io()` is called, so a later change leaves functions already handed out as they were.
    bool disk = false;
    std::map<std::string, CellRef> tables{};
    // Counted before the outcome is known, so a failed write counts too. The field itself is read
    // without the lock, so read it once the workers are done.
    uint64_t writes = 0;
    uint64_t appends = 0;
    std::set<std::thread::id> writer_threads{};
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    SpillRunIo io() {
        if (disk) {
            const SpillRunIo& native = native_spill_io();
            return SpillRunIo{[this, &native](const std::string& p, const CellRef& t) -> Result<void> {
                                  {
                                      // The lock covers the bookkeeping alone and is released
                                      // before the native write, so workers can write their runs
                                      // side by side.
                                      std::lock_guard g(*lock);
                                      ++writes;
                                      writer_threads.insert(std::this_thread::get_id());
                                  }
                                  return native.write(p, t);
                              },
                              [this, &native](const std::string& p, const CellRef& t) -> Result<void> {
                                  {
                                      std::lock_guard g(*lock);
                                      ++appends;
                                  }
                                  return native.append(p, t);
                              },
                              native.read, native.remove, native.read_range,
                              nullptr};  // writes whole tables, each counted
        }
        return SpillRunIo{
            [this](const std::string& p, const CellRef& t) -> Result<void> {
                std::lock_guard g(*lock);
                ++writes;
                writer_threads.insert(std::this_thread::get_id());
                // A second write to the same path replaces the run.
                tables[p] = t;
                return {};
            },
            [this](const std::string& p, const CellRef& t) -> Result<void> {
                std::lock_guard g(*lock);
                ++appends;
                auto it = tables.find(p);
                if (it == tables.end()) return fail(EngineError::io_msg("no run at " + p));
                std::vector<std::string> names = table_column_names(t.get());
                std::vector<CellRef> cols;
                for (const std::string& n : names) {
                    // The stored rows come first: a run of 3 rows given 2 more keeps rows 0 to 2
                    // and gets the new ones as 3 and 4.
                    std::vector<CellRef> parts = {CellRef::retain(table_column(it->second.get(), n)),
                                                  CellRef::retain(table_column(t.get(), n))};
                    cols.push_back(DV_TRY_K(kernels::concat(std::move(parts))));
                }
                // The run is replaced only after every column has been joined, so a failure on the
                // way leaves the old one in place.
                it->second = DV_TRY_K(table_from_columns(names, std::move(cols)));
                return {};
            },
            [this](const std::string& p) -> Result<CellRef> {
                std::lock_guard g(*lock);
                auto it = tables.find(p);
                if (it == tables.end()) return fail(EngineError::io_msg("no run at " + p));
                return it->second;
            },
            [this](const std::string& p) {
                std::lock_guard g(*lock);
                // Removing a path that holds no run does nothing.
                tables.erase(p);
            },
            [this](const std::string& p, uint64_t offset, uint64_t count) -> Result<CellRef> {
                std::lock_guard g(*lock);
                auto it = tables.find(p);
                if (it == tables.end()) return fail(EngineError::io_msg("no run at " + p));
                std::vector<std::string> names = table_column_names(it->second.get());
                std::vector<CellRef> cols;
                for (const std::string& n : names) {
                    CellRef c = CellRef::retain(table_column(it->second.get(), n));
                    // The end of the range may equal the run's length but not pass it: of 10 rows,
                    // offset 8 with count 2 is cut, with count 3 it is an error.
                    if (offset + count > c->lanes) return fail(EngineError::io_msg("rows past the run at " + p));
                    cols.push_back(slice_column(c, offset, count));
                }
                return DV_TRY_K(table_from_columns(names, std::move(cols)));
            },
            nullptr};
    }
};

}  // namespace dravik::test_util
