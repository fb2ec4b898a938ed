// Appending the rows of a resident table to an existing native table in
// place: column files only grow at their ends (the partial tail record
// rebuilt into full blocks, new dictionary entries after the old ones, a
// merged sketch), and the manifest is replaced last, so readers see the old
// table or the new one. Runs under the table's write lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "io/native/manifest.h"

namespace dravik {

// Ok, or the error; a schema that differs from the table's is "shape mismatch"
// and a failed call leaves the table reading back as before.
Result<void> append_native_table(std::string_view dir, const Cell* table);

// A scratch table (a spill run: one writer, and no reader until it is
// finished) written batch by batch: the first batch makes the directory and
// its column files, each later one has its blocks encoded once and written at
// the files' ends, and the manifest, kept in memory meanwhile, is written by
// `finish`. No lock is taken and nothing is synced. A batch's columns come
// in blocks (no whole-column run), and every batch but the last holds whole
// blocks; a batch of other names or kinds is "shape mismatch".
class ScratchTableAppender {
public:
    static Result<ScratchTableAppender> create(const std::string& dir, const Cell* table);
    ScratchTableAppender(ScratchTableAppender&& o) noexcept;
    ScratchTableAppender& operator=(ScratchTableAppender&&) = delete;
    ScratchTableAppender(const ScratchTableAppender&) = delete;
    ~ScratchTableAppender();

    Result<void> append(const Cell* table);
    // Writes the manifest and closes the files; the table reads back whole.
    Result<void> finish();

private:
    ScratchTableAppender() = default;
    std::string dir_;
    Manifest m_;
    std::vector<int> fds_;
    std::vector<uint64_t> sizes_;  // per column file, kept a multiple of 8
};

}  // namespace dravik
