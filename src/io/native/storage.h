// Storage encoding: every block is re-encoded once more for size before it is
// stored (integers through the chooser, short strings by record image size,
// views and global-dictionary blocks into self-contained string blocks), and
// columns are written as record lists into a column file buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "alloc/cell.h"
#include "io/native/manifest.h"

namespace dravik {

// The cell that replaces a block in storage, or an empty handle when the block
// is stored unchanged. The block is never changed.
CellRef encode_cell_for_storage(const Cell* block);

// Appends the column's records; offsets are where each record begins in buf.
std::vector<RecordRef> write_column_records(const Cell* column, std::vector<uint8_t>& buf);
// As write_column_records, with offsets base + the bytes this call appended before the record.
std::vector<RecordRef> write_column_records_at(const Cell* column, std::vector<uint8_t>& buf, uint64_t base);
// One block of write_column_records_at: `start` is buf's length when the call began.
RecordRef write_block_record_at(const Cell* block, std::vector<uint8_t>& buf, uint64_t base, uint64_t start);

// A run of consecutive records of a column in a buffer of its own.
struct RecordSegment {
    std::vector<uint8_t> bytes;
    std::vector<RecordRef> records;
};
// Blocks a record segment holds (the last one fewer).
inline constexpr uint64_t RECORD_SEGMENT_BLOCKS = 32;
// The records write_column_records_at appends at `base`, made instead in
// segments of RECORD_SEGMENT_BLOCKS blocks on up to `threads` pool lanes:
// the segments' bytes one after another are the bytes it would append, and
// their records carry the same offsets. A lane encodes as a scratch write
// when the calling thread does. With `keep_blocks`, a record for each block
// as it is, short blocks inside the column included (a scratch table whose
// row ranges are read back along its blocks), where a column with a short
// block inside is otherwise rebuilt into full blocks first.
std::vector<RecordSegment> write_column_record_segments(const Cell* column, uint64_t base, uint64_t threads,
                                                        bool keep_blocks = false);

// A fresh vector of the kind holding all lanes of the vectors in order, in full
// 2048-lane blocks made by the kind's builder.
CellRef rebuild_vector(Kind kind, std::span<const Cell* const> vectors);

}  // namespace dravik
