// Text rows go from the pages into pending 2048-lane blocks; every block
// encoder copies what it keeps, so the finished cells refer to nothing of the
// mapped file. Other kinds go through the value accumulator first.
#include "io/parquet/convert.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "encode/encode.h"
#include "io/parquet/accum.h"
#include "io/parquet/levels.h"
#include "io/parquet/page.h"
#include "io/parquet/plain.h"
#include "io/parquet/snappy.h"
#include "kernels/chunks.h"
#include "kernels/table.h"
#include "pool/pool.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// The views of a pending text block: room for a block's lanes taken once,
// and lanes added without being cleared first (each is written before it
// is read).
class PendingViews {
public:
    PendingViews() : v_(std::make_unique_for_overwrite<std::string_view[]>(BLOCK_LANES)) {}
    uint64_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    std::string_view* data() { return v_.get(); }
    const std::string_view* data() const { return v_.get(); }
    operator std::span<const std::string_view>() const { return {v_.get(), n_}; }
    // Lanes [size(), k) are left for the caller to write.
    void resize(uint64_t k) {
        DV_ASSERT(k <= BLOCK_LANES);
        n_ = k;
    }
    void push_back(std::string_view s) {
        DV_ASSERT(n_ < BLOCK_LANES);
        v_[n_++] = s;
    }
    void clear() { n_ = 0; }

private:
    std::unique_ptr<std::string_view[]> v_;
    uint64_t n_ = 0;
};

// Pending lanes of one text or Dict block and their validity bitmap.
struct PendingBlock {
    PendingViews texts;
    std::vector<uint8_t> codes;
    alignas(64) uint8_t mask[MASK_BYTES];
    bool any_null = false;
    // The bytes of the pending texts too long for a view, while every lane
    // came with its length counted (PLAIN rows without a null).
    uint64_t long_bytes = 0;
    bool counted = true;

    PendingBlock() { std::memset(mask, 0, sizeof mask); }
    uint64_t lanes() const { return std::max(texts.size(), codes.size()); }
    void add_valid(uint64_t lane) { mask[lane >> 3] |= uint8_t(1u << (lane & 7)); }
    // Marks lanes [at, at + m) valid: the partial bytes at either end bit by
    // bit, the whole bytes between at once.
    void add_valid_range(uint64_t at, uint64_t m) {
        uint64_t i = at;
        const uint64_t end = at + m;
        for (; i < end && (i & 7); ++i) add_valid(i);
        const uint64_t whole = (end - i) / 8;
        if (whole) std::memset(mask + (i >> 3), 0xff, whole);
        for (i += whole * 8; i < end; ++i) add_valid(i);
    }
    void reset() {
        texts.clear();
        codes.clear();
        std::memset(mask, 0, sizeof mask);
        any_null = false;
        long_bytes = 0;
        counted = true;
    }
};

void flush_text_block(PendingBlock& p, ChunkList& list) {
    if (p.texts.empty()) return;
    if (p.counted && !p.any_null) {
        chunks_push_str_counted(list, p.texts, p.long_bytes);
    } else {
        chunks_push_str(list, p.texts, p.any_null ? p.mask : nullptr);
    }
    p.reset();
}

void flush_dict_block(const CellRef& dictionary, PendingBlock& p, ChunkList& list) {
    if (p.codes.empty()) return;
    const uint64_t n = p.codes.size();
    DV_ASSERT_MSG(n <= BLOCK_LANES, "!codes.is_empty() && codes.len() <= BLOCK_LANES");
    MaskIn mask = p.any_null && !input_all_valid(MaskIn(p.mask, MASK_BYTES), n) ? MaskIn(p.mask, MASK_BYTES) : NO_MASK;
    CellRef c = cell_with_payload(Kind::Str, Encoding::Dict, n, p.codes.data(), n, mask);
    c->child = reinterpret_cast<uint64_t>(CellRef(dictionary).into_raw());
    chunks_push_cell(list, std::move(c));
    p.reset();
}

// Blocks a lane of the pool encodes at a time.
constexpr uint64_t BLOCKS_PER_CLAIM = 4;

// The column of `rows` rows whose block at row `at` of `m` lanes is
// make(at, m), the blocks made on up to `lanes` lanes of the pool and kept
// in row order.
template <class Make>
CellRef blocks_on_lanes(Kind kind, uint64_t rows, uint64_t lanes, Make&& make) {
    const uint64_t blocks = (rows + BLOCK_LANES - 1) / BLOCK_LANES;
    std::vector<CellRef> cells(blocks);
    std::atomic<uint64_t> next{0};
    auto lane = [&](uint64_t) {
        for (;;) {
            const uint64_t b0 = next.fetch_add(BLOCKS_PER_CLAIM, std::memory_order_relaxed);
            if (b0 >= blocks) return;
            for (uint64_t b = b0; b < std::min(blocks, b0 + BLOCKS_PER_CLAIM); ++b) {
                const uint64_t at = b * BLOCK_LANES;
                cells[b] = make(at, std::min<uint64_t>(BLOCK_LANES, rows - at));
            }
        }
    };
    parallel_for(std::max<uint64_t>(1, std::min(lanes, (blocks + BLOCKS_PER_CLAIM - 1) / BLOCKS_PER_CLAIM)), lane);
    ChunkList list(kind);
    for (CellRef& c : cells) chunks_push_cell(list, std::move(c));
    return chunks_finish(std::move(list));
}

// page(p) for every page 0..n-1 on up to `lanes` lanes of the pool; false
// when any page answered false (the others may then be left undone).
template <class Page>
bool pages_on_lanes(uint64_t n, uint64_t lanes, Page&& page) {
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    auto lane = [&](uint64_t) {
        for (;;) {
            const uint64_t p = next.fetch_add(1, std::memory_order_relaxed);
            if (p >= n || failed.load(std::memory_order_relaxed)) return;
            if (!page(p)) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    parallel_for(std::max<uint64_t>(1, std::min(lanes, n)), lane);
    return !failed.load();
}

// The first row of each page and, last, the chunk's rows.
std::vector<uint64_t> page_starts(const ChunkPages& pages) {
    std::vector<uint64_t> first(pages.pages.size() + 1, 0);
    for (uint64_t i = 0; i < pages.pages.size(); ++i) first[i + 1] = first[i] + pages.pages[i].num_values;
    return first;
}

// A validity bitmap of m lanes from one byte per lane; false (the mask
// untouched) when every lane is valid.
bool mask_from_bytes(const uint8_t* validity, uint64_t m, uint8_t* mask) {
    if (std::all_of(validity, validity + m, [](uint8_t x) { return x == 1; })) return false;
    std::memset(mask, 0, MASK_BYTES);
    for (uint64_t i = 0; i < m; ++i)
        if (validity[i]) mask[i >> 3] |= uint8_t(1u << (i & 7));
    return true;
}

// Text rows (dictionary entries or PLAIN values) of every page written on the
// pool into one chunk-long array of views, then encoded into blocks there as
// the pending blocks would be. Rows without a null have their long bytes
// counted per block as their views are made, so those blocks are built with
// no second pass to size their heap. None on any fault of a page: the walk on
// one thread then meets it and gives its exact error.
std::optional<CellRef> text_rows_on_lanes(const ColumnSchema& col, const ChunkPages& pages,
                                          const std::vector<std::string_view>* dict, uint64_t lanes) {
    const std::vector<uint64_t> first = page_starts(pages);
    const uint64_t rows = first.back();
    if (rows > page_memory_budget() / (sizeof(std::string_view) + 1)) return std::nullopt;
    // Left unfilled: the lanes write every row, touching the memory first.
    std::allocator<std::string_view> room;
    const std::unique_ptr<std::string_view[], std::function<void(std::string_view*)>> texts(
        rows ? room.allocate(rows) : nullptr, [room, rows](std::string_view* v) mutable {
            if (v) room.deallocate(v, rows);
        });
    const auto validity = std::make_unique_for_overwrite<uint8_t[]>(rows);
    std::atomic<bool> any_null{false};
    // Each block's long bytes (a block may take rows of two pages, so from
    // two lanes); counted stays true while every row was counted.
    std::vector<std::atomic<uint64_t>> block_long((rows + BLOCK_LANES - 1) / BLOCK_LANES);
    std::atomic<bool> counted{true};
    // Rows [at, at + n) in pieces that end where blocks do: piece(row, m)
    // makes m rows from chunk row `row` and answers their long bytes.
    auto by_block = [&](uint64_t at, uint64_t n, auto&& piece) {
        for (uint64_t done = 0; done < n;) {
            const uint64_t row = at + done;
            const uint64_t m = std::min(n - done, BLOCK_LANES - row % BLOCK_LANES);
            auto bytes = piece(row, m);
            if (!bytes) return false;
            block_long[row / BLOCK_LANES].fetch_add(*bytes, std::memory_order_relaxed);
            done += m;
        }
        return true;
    };
    const bool ok = pages_on_lanes(pages.pages.size(), lanes, [&](uint64_t p) {
        const DataPage& page = pages.pages[p];
        auto r = page_rows(page, col.nullable);
        if (!r) return false;
        std::string_view* out = texts.get() + first[p];
        uint8_t* valid = validity.get() + first[p];
        const uint64_t n = page.num_values;
        if (page.encoding == 0 && !r->levels) {
            // PLAIN rows without a null: each view straight into its row.
            auto t = PlainTexts::open(r->values, n);
            if (!t) return false;
            const bool read = by_block(first[p], n, [&](uint64_t row, uint64_t m) -> std::optional<uint64_t> {
                const uint64_t before = t->long_bytes();
                if (!t->next(m, texts.get() + row)) return std::nullopt;
                return t->long_bytes() - before;
            });
            if (!read) return false;
            std::memset(valid, 1, n);
            return true;
        }
        std::vector<std::string_view> plain;
        std::vector<uint32_t> idx;
        if (page.encoding == 0) {
            auto v = decode_plain_texts(r->values, r->present);
            if (!v) return false;
            plain = std::move(*v);
        } else if ((page.encoding == 2 || page.encoding == 8) && dict) {
            auto v = decode_dict_indexes(r->values, r->present);
            if (!v) return false;
            idx = std::move(*v);
            if (!idx.empty() && greatest_index(idx) >= dict->size()) return false;
        } else {
            return false;
        }
        const uint64_t k = page.encoding == 0 ? plain.size() : idx.size();
        if (!r->levels) {
            if (k < n) return false;
            const std::string_view* from = page.encoding == 0 ? plain.data() : nullptr;
            by_block(first[p], n, [&](uint64_t row, uint64_t m) -> std::optional<uint64_t> {
                std::string_view* to = texts.get() + row;
                const uint64_t i0 = row - first[p];
                uint64_t long_bytes = 0;
                for (uint64_t i = 0; i < m; ++i) {
                    to[i] = from ? from[i0 + i] : (*dict)[idx[i0 + i]];
                    long_bytes += to[i].size() > VIEW_INLINE ? to[i].size() : 0;
                }
                return long_bytes;
            });
            std::memset(valid, 1, n);
            return true;
        }
        counted.store(false, std::memory_order_relaxed);
        uint64_t next = 0;
        for (uint64_t row = 0; row < n; ++row) {
            if (!r->valid_at(row)) {
                any_null.store(true, std::memory_order_relaxed);
                out[row] = {};
                valid[row] = 0;
                continue;
            }
            if (next >= k) return false;
            out[row] = page.encoding == 0 ? plain[next] : (*dict)[idx[next]];
            valid[row] = 1;
            ++next;
        }
        return true;
    });
    if (!ok) return std::nullopt;
    const bool nulls = any_null.load();
    const bool sized = counted.load();
    return blocks_on_lanes(Kind::Str, rows, lanes, [&](uint64_t at, uint64_t m) {
        alignas(64) uint8_t mask[MASK_BYTES];
        const std::span<const std::string_view> views(texts.get() + at, m);
        ChunkList one(Kind::Str);
        if (sized) {
            chunks_push_str_counted(one, views, block_long[at / BLOCK_LANES].load(std::memory_order_relaxed));
        } else {
            const bool masked = nulls && mask_from_bytes(validity.get() + at, m, mask);
            chunks_push_str(one, views, masked ? mask : nullptr);
        }
        return std::move(one.chunks[0]);
    });
}

// Float rows of every page decoded on the pool (through a per-thread
// accumulator that keeps its memory) into one chunk-long array, then encoded
// into blocks there. None on any fault, as above.
std::optional<CellRef> float_rows_on_lanes(const ColumnSchema& col, const ChunkPages& pages, const DictValues& dict,
                                           uint64_t lanes) {
    const std::vector<uint64_t> first = page_starts(pages);
    const uint64_t rows = first.back();
    if (rows > page_memory_budget() / (sizeof(double) + 1)) return std::nullopt;
    // Left unfilled: the lanes write every row, touching the memory first.
    const auto values = std::make_unique_for_overwrite<double[]>(rows);
    const auto validity = std::make_unique_for_overwrite<uint8_t[]>(rows);
    std::atomic<bool> any_null{false};
    const bool plain_doubles = col.physical_type == PHYSICAL_DOUBLE && col.conversion.tag != ConversionTag::Decimal;
    const auto* entries = std::get_if<std::vector<double>>(&dict.v);
    const bool ok = pages_on_lanes(pages.pages.size(), lanes, [&](uint64_t p) {
        const DataPage& page = pages.pages[p];
        const bool coded = (page.encoding == 2 || page.encoding == 8) && entries && !entries->empty();
        if ((page.encoding == 0 && plain_doubles) || coded) {
            // Rows without a null written once, straight into their places:
            // PLAIN doubles copied, dictionary entries looked up as their
            // indexes are decoded.
            auto r = page_rows(page, col.nullable);
            if (r && (!r->levels || r->present == page.num_values)) {
                const uint64_t n = page.num_values;
                double* out = values.get() + first[p];
                if (coded) {
                    if (n && (r->values.empty() ||
                              !decode_rle_hybrid_mapped(r->values.subspan(1), r->values[0], n, entries->data(),
                                                        entries->size(), out)))
                        return false;
                } else {
                    if (n > r->values.size() / 8) return false;
                    if (n) std::memcpy(out, r->values.data(), n * sizeof(double));
                }
                std::memset(validity.get() + first[p], 1, n);
                return true;
            }
        }
        thread_local ColumnAcc acc(Kind::Float);
        acc.floats.clear();
        acc.validity.clear();
        acc.has_nulls = false;
        acc.n = 0;
        const uint64_t n = pages.pages[p].num_values;
        if (!decode_page_values(pages.pages[p], col, dict, acc) || acc.rows() != n || acc.floats.size() != n)
            return false;
        if (n) std::memcpy(values.get() + first[p], acc.floats.data(), n * sizeof(double));
        if (acc.has_nulls) {
            std::memcpy(validity.get() + first[p], acc.validity.data(), n);
            any_null.store(true, std::memory_order_relaxed);
        } else {
            std::memset(validity.get() + first[p], 1, n);
        }
        return true;
    });
    if (!ok) return std::nullopt;
    const bool nulls = any_null.load();
    return blocks_on_lanes(Kind::Float, rows, lanes, [&](uint64_t at, uint64_t m) {
        alignas(64) uint8_t mask[MASK_BYTES];
        const bool masked = nulls && mask_from_bytes(validity.get() + at, m, mask);
        ChunkList one(Kind::Float);
        chunks_push_f64(one, std::span(values.get() + at, m), masked ? mask : nullptr);
        return std::move(one.chunks[0]);
    });
}

Result<CellRef> text_column(const ColumnSchema& col, const ChunkPages& pages, uint64_t lanes) {
    std::vector<std::string_view> dict;
    bool has_dict = false;
    if (pages.dictionary) {
        DictValues d = DV_TRY(decode_dictionary(*pages.dictionary, col));
        auto* t = std::get_if<std::vector<std::string_view>>(&d.v);
        if (!t) return fail(EngineError::format("text chunk with a non-text dictionary"));
        dict = std::move(*t);
        has_dict = true;
    }
    const bool all_coded = std::all_of(pages.pages.begin(), pages.pages.end(),
                                       [](const DataPage& p) { return p.encoding == 2 || p.encoding == 8; });
    const uint64_t k = dict.size();
    ChunkList list(Kind::Str);
    PendingBlock pending;
    if (has_dict && all_coded && k >= 1 && k <= DICT_BLOCK_ENTRIES_MAX) {
        CellRef dictionary = try_sym8_block(dict, NO_MASK);
        if (!dictionary) dictionary = views_block(dict, NO_MASK);
        for (const DataPage& page : pages.pages) {
            PageRows r = DV_TRY(page_rows(page, col.nullable));
            if (!r.levels || r.present == page.num_values) {
                // No null on the page: its codes (each entry's code is its
                // index) decoded a block's room at a time straight into the
                // pending block.
                RleMappedReader<uint8_t> reader;
                bool ok = page.num_values == 0 ||
                          (!r.values.empty() &&
                           reader.open(r.values.subspan(1), r.values[0], page.num_values, nullptr, k));
                for (uint64_t row = 0; ok && row < page.num_values;) {
                    const uint64_t at = pending.codes.size();
                    const uint64_t m = std::min<uint64_t>(page.num_values - row, BLOCK_LANES - at);
                    pending.codes.resize(at + m);
                    ok = reader.next(m, pending.codes.data() + at);
                    pending.add_valid_range(at, m);
                    row += m;
                    if (pending.codes.size() == BLOCK_LANES) flush_dict_block(dictionary, pending, list);
                }
                if (!ok) {
                    // The whole decode of the page's indexes names the fault.
                    auto whole = decode_dict_indexes(r.values, r.present);
                    return fail(whole ? EngineError::shape() : std::move(whole).error());
                }
                continue;
            }
            std::vector<uint32_t> idx = DV_TRY(decode_dict_indexes(r.values, r.present));
            uint64_t next = 0;
            for (uint64_t row = 0; row < page.num_values; ++row) {
                if (!r.valid_at(row)) {
                    pending.any_null = true;
                    pending.codes.push_back(0);
                } else {
                    if (next >= idx.size() || idx[next] >= k) return fail(EngineError::shape());
                    pending.add_valid(pending.codes.size());
                    pending.codes.push_back(uint8_t(idx[next++]));
                }
                if (pending.codes.size() == BLOCK_LANES) flush_dict_block(dictionary, pending, list);
            }
        }
        flush_dict_block(dictionary, pending, list);
        return chunks_finish(std::move(list));
    }
    if (lanes > 1)
        if (auto c = text_rows_on_lanes(col, pages, has_dict ? &dict : nullptr, lanes)) return std::move(*c);
    for (const DataPage& page : pages.pages) {
        PageRows r = DV_TRY(page_rows(page, col.nullable));
        if (page.encoding == 0 && (!r.levels || r.present == page.num_values)) {
            // PLAIN rows without a null: the views read a block's room at a
            // time straight into the pending block.
            PlainTexts plain = DV_TRY(PlainTexts::open(r.values, r.present));
            for (uint64_t row = 0; row < page.num_values;) {
                const uint64_t at = pending.texts.size();
                const uint64_t m = std::min<uint64_t>(page.num_values - row, BLOCK_LANES - at);
                pending.texts.resize(at + m);
                const uint64_t long_before = plain.long_bytes();
                DV_TRY_VOID(plain.next(m, pending.texts.data() + at));
                pending.long_bytes += plain.long_bytes() - long_before;
                pending.add_valid_range(at, m);
                row += m;
                if (pending.texts.size() == BLOCK_LANES) flush_text_block(pending, list);
            }
            continue;
        }
        std::vector<std::string_view> plain;
        std::vector<uint32_t> idx;
        if (page.encoding == 0) {
            plain = DV_TRY(decode_plain_texts(r.values, r.present));
        } else if (page.encoding == 2 || page.encoding == 8) {
            if (!has_dict) return fail(EngineError::format("dictionary-coded page without a dictionary"));
            idx = DV_TRY(decode_dict_indexes(r.values, r.present));
        } else {
            return fail(EngineError::format("value encoding " + std::to_string(int32_t(page.encoding)) +
                                            " is not supported"));
        }
        if (!r.levels || r.present == page.num_values) {
            // No null on the page: its rows a block's room at a time, copied
            // (PLAIN) or looked up (dictionary-coded) in one loop each.
            const uint64_t k = page.encoding == 0 ? plain.size() : idx.size();
            if (k < page.num_values) return fail(EngineError::shape());
            if (page.encoding != 0 && k && greatest_index(std::span(idx.data(), page.num_values)) >= dict.size())
                return fail(EngineError::shape());
            for (uint64_t row = 0; row < page.num_values;) {
                const uint64_t at = pending.texts.size();
                const uint64_t m = std::min<uint64_t>(page.num_values - row, BLOCK_LANES - at);
                if (page.encoding == 0) {
                    pending.counted = false;
                    pending.texts.resize(at + m);
                    std::copy_n(plain.begin() + int64_t(row), m, pending.texts.data() + at);
                } else {
                    const std::string_view* d = dict.data();
                    const uint32_t* x = idx.data() + row;
                    pending.texts.resize(at + m);
                    std::string_view* out = pending.texts.data() + at;
                    uint64_t long_bytes = 0;
                    for (uint64_t j = 0; j < m; ++j) {
                        out[j] = d[x[j]];
                        long_bytes += out[j].size() > VIEW_INLINE ? out[j].size() : 0;
                    }
                    pending.long_bytes += long_bytes;
                }
                pending.add_valid_range(at, m);
                row += m;
                if (pending.texts.size() == BLOCK_LANES) flush_text_block(pending, list);
            }
            continue;
        }
        uint64_t next = 0;
        for (uint64_t row = 0; row < page.num_values; ++row) {
            pending.counted = false;
            if (!r.valid_at(row)) {
                pending.any_null = true;
                pending.texts.push_back({});
            } else if (page.encoding == 0) {
                if (next >= plain.size()) return fail(EngineError::shape());
                pending.add_valid(pending.texts.size());
                pending.texts.push_back(plain[next++]);
            } else {
                if (next >= idx.size() || idx[next] >= k) return fail(EngineError::shape());
                pending.add_valid(pending.texts.size());
                pending.texts.push_back(dict[idx[next++]]);
            }
            if (pending.texts.size() == BLOCK_LANES) flush_text_block(pending, list);
        }
    }
    flush_text_block(pending, list);
    return chunks_finish(std::move(list));
}

// Float rows go from the page bytes (or the dictionary entries) into one
// pending block of 2048 lanes at a time, which is encoded when full; no
// chunk-long copy of the values is made.
struct PendingFloats {
    alignas(64) double values[BLOCK_LANES];
    alignas(64) uint8_t mask[MASK_BYTES];
    uint64_t fill = 0;
    bool any_null = false;
    ChunkList list{Kind::Float};

    void flush() {
        if (fill == 0) return;
        if (any_null) {
            // Lanes past `fill` are clear, as in a mask built from nothing.
            for (uint64_t i = fill; i < ((fill + 7) & ~uint64_t(7)); ++i) mask[i >> 3] &= uint8_t(~(1u << (i & 7)));
            const uint64_t used = (fill + 7) / 8;
            std::memset(mask + used, 0, MASK_BYTES - used);
        }
        chunks_push_f64(list, std::span(values, fill), any_null ? mask : nullptr);
        fill = 0;
        any_null = false;
    }
    void null_lane() {
        if (!any_null) {
            std::memset(mask, 0xff, sizeof mask);
            any_null = true;
        }
        values[fill] = 0.0;
        mask[fill >> 3] &= uint8_t(~(1u << (fill & 7)));
        if (++fill == BLOCK_LANES) flush();
    }
    // `k` valid rows written a block's room at a time: write(i, m, out)
    // writes rows [i, i + m) to out, answering false on a fault, which stops
    // the run (false).
    template <class Write>
    bool valid_fill(uint64_t k, Write&& write) {
        for (uint64_t i = 0; i < k;) {
            const uint64_t m = std::min<uint64_t>(k - i, BLOCK_LANES - fill);
            if (!write(i, m, values + fill)) return false;
            fill += m;
            i += m;
            if (fill == BLOCK_LANES) flush();
        }
        return true;
    }
    // `k` valid rows, value i given by at(i).
    template <class At>
    void valid_run(uint64_t k, At&& at) {
        uint64_t i = 0;
        while (i < k) {
            const uint64_t m = std::min<uint64_t>(k - i, BLOCK_LANES - fill);
            for (uint64_t j = 0; j < m; ++j) values[fill + j] = at(i + j);
            fill += m;
            i += m;
            if (fill == BLOCK_LANES) flush();
        }
    }
};

Result<CellRef> float_column(const ColumnSchema& col, const ChunkPages& pages, const DictValues& dict) {
    const auto* entries = std::get_if<std::vector<double>>(&dict.v);
    auto pending = std::make_unique<PendingFloats>();
    for (const DataPage& page : pages.pages) {
        PageRows r = DV_TRY(page_rows(page, col.nullable));
        if ((page.encoding == 2 || page.encoding == 8) && entries && (!r.levels || r.present == page.num_values)) {
            // Dictionary-coded rows without a null: entries looked up as the
            // indexes are decoded, straight into the pending block.
            RleMappedReader<double> reader;
            const bool ok =
                (r.present == 0 || (!r.values.empty() && reader.open(r.values.subspan(1), r.values[0], r.present,
                                                                     entries->data(), entries->size()))) &&
                pending->valid_fill(r.present, [&](uint64_t, uint64_t m, double* out) { return reader.next(m, out); });
            if (!ok) {
                // The whole decode of the page's indexes names the fault.
                auto whole = decode_dict_indexes(r.values, r.present);
                return fail(whole ? EngineError::shape() : std::move(whole).error());
            }
            continue;
        }
        std::vector<double> decoded;
        std::vector<uint32_t> idx;
        const uint8_t* plain = nullptr;
        if (page.encoding == 0) {
            if (col.physical_type == PHYSICAL_DOUBLE && col.conversion.tag != ConversionTag::Decimal) {
                if (r.present > r.values.size() / 8) return fail(EngineError::format("value data truncated"));
                plain = r.values.data();
            } else {
                decoded = DV_TRY(decode_column_floats(r.values, col, r.present));
            }
        } else if (page.encoding == 2 || page.encoding == 8) {
            if (!entries) return fail(EngineError::format("dictionary-coded page without a dictionary"));
            idx = DV_TRY(decode_dict_indexes(r.values, r.present));
            if (!idx.empty() && greatest_index(idx) >= entries->size()) return fail(EngineError::shape());
        } else {
            return fail(EngineError::format("value encoding " + std::to_string(int32_t(page.encoding)) +
                                            " is not supported"));
        }
        auto value = [&](uint64_t i) -> double {
            if (plain) {
                double x;
                std::memcpy(&x, plain + 8 * i, 8);
                return x;
            }
            if (!idx.empty()) return (*entries)[idx[i]];
            return decoded[i];
        };
        if (!r.levels || r.present == page.num_values) {
            if (plain) pending->valid_fill(r.present, [&](uint64_t i, uint64_t m, double* out) {
                std::memcpy(out, plain + 8 * i, 8 * m);
                return true;
            });
            else pending->valid_run(r.present, [&](uint64_t i) { return decoded[i]; });
            continue;
        }
        uint64_t next = 0;
        for (uint64_t row = 0; row < page.num_values; ++row) {
            if (!r.valid_at(row) || next >= r.present) pending->null_lane();
            else pending->valid_run(1, [&](uint64_t) { return value(next++); });
        }
    }
    pending->flush();
    return chunks_finish(std::move(pending->list));
}

// One block of m Bool or integer-backed rows; `validity` null when no row of
// the chunk is null.
CellRef value_block(Kind kind, const int64_t* ints, const uint8_t* bools, const uint8_t* validity, uint64_t m) {
    alignas(64) uint8_t mask[MASK_BYTES];
    const uint8_t* mp = validity && mask_from_bytes(validity, m, mask) ? mask : nullptr;
    ChunkList one(kind);
    switch (kind) {
        case Kind::Bool: chunks_push_bool(one, std::span(bools, m), mp); break;
        case Kind::Int: chunks_push_i64(one, std::span(ints, m), mp); break;
        default: {
            const std::span<const int64_t> vals(ints, m);
            const MaskIn mk = mp ? MaskIn(mp, MASK_BYTES) : NO_MASK;
            CellRef c = try_constant_int_block(vals, mk);
            if (!c) c = try_sequence_int_block(vals, mk);
            if (!c) c = plain_int_block(vals, mk);
            chunks_push_cell(one, set_cell_kind(std::move(c), kind));
            break;
        }
    }
    return std::move(one.chunks[0]);
}

constexpr uint64_t CODES_SPAN = 4294967295ull;

// One page of an integer-backed chunk decoded on its own: its rows as an
// accumulator left them (32-bit codes from a base, or integers), whether it
// has nulls, and the least and greatest of its values.
struct PageInts {
    std::vector<int64_t> ints;
    std::vector<uint32_t> codes;
    std::vector<uint8_t> validity;
    int64_t base = 0;
    int64_t lo = 0;
    int64_t hi = 0;
    uint64_t rows = 0;
    bool nulls = false;
};

// An integer-backed chunk decoded page by page on the pool. The pages'
// extremes then replay, in page order, the accumulator's rule for keeping
// 32-bit codes, so the chunk gets the very form (and base) the accumulator
// would give; the rows are written into one chunk-long array on the pool and
// encoded into blocks there too. None on any fault of a page: the
// accumulator then decodes the chunk and meets it itself.
std::optional<CellRef> int_column_on_lanes(const ColumnSchema& col, const ChunkPages& pages, const DictValues& dict,
                                           uint64_t lanes) {
    const uint64_t n = pages.pages.size();
    std::vector<uint64_t> first(n + 1, 0);
    for (uint64_t i = 0; i < n; ++i) first[i + 1] = first[i] + pages.pages[i].num_values;
    const uint64_t rows = first[n];
    if (rows > page_memory_budget() / (sizeof(int64_t) + 1)) return std::nullopt;
    std::vector<PageInts> decoded(n);
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> next{0};
    auto decode = [&](uint64_t) {
        for (;;) {
            const uint64_t p = next.fetch_add(1, std::memory_order_relaxed);
            if (p >= n || failed.load(std::memory_order_relaxed)) return;
            ColumnAcc acc(col.kind);
            if (!decode_page_values(pages.pages[p], col, dict, acc) || acc.rows() != pages.pages[p].num_values) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            PageInts& q = decoded[p];
            q.rows = acc.rows();
            q.nulls = acc.has_nulls;
            q.base = acc.base;
            if (!acc.codes.empty() && acc.ints.empty()) {
                const auto [lo, hi] = std::minmax_element(acc.codes.begin(), acc.codes.end());
                q.lo = acc.base + int64_t(*lo);
                q.hi = acc.base + int64_t(*hi);
                q.codes = std::move(acc.codes);
            } else {
                acc.flush_codes();
                if (!acc.ints.empty()) {
                    const auto [lo, hi] = std::minmax_element(acc.ints.begin(), acc.ints.end());
                    q.lo = *lo;
                    q.hi = *hi;
                }
                q.ints = std::move(acc.ints);
            }
            q.validity = std::move(acc.validity);
        }
    };
    parallel_for(std::max<uint64_t>(1, std::min(lanes, n)), decode);
    if (failed.load()) return std::nullopt;

    // The accumulator's state over the pages: codes pending (from `base`,
    // the greatest `top`), closed for good, integers appended, a null met.
    bool pending = false, closed = false, ints_any = false, nulls = false;
    int64_t base = 0;
    uint64_t top = 0;
    auto append_ints = [&](uint64_t k) {
        if (pending) {
            pending = false;
            closed = true;
        }
        if (k) ints_any = true;
    };
    const auto* entries = std::get_if<std::vector<int64_t>>(&dict.v);
    int64_t dlo = 0, dhi = 0;
    if (entries && !entries->empty()) {
        const auto [lo, hi] = std::minmax_element(entries->begin(), entries->end());
        dlo = *lo;
        dhi = *hi;
    }
    const bool int32_codes = col.physical_type == PHYSICAL_INT32 && col.conversion.tag == ConversionTag::AsStored;
    for (uint64_t p = 0; p < n; ++p) {
        const PageInts& q = decoded[p];
        const uint32_t encoding = pages.pages[p].encoding;
        if (q.nulls) {
            append_ints(q.rows);
            nulls = true;
        } else if (encoding == 0) {
            bool applied = false;
            if (int32_codes && !closed && !ints_any) {
                applied = true;
                if (q.rows > 0) {
                    if (pending) {
                        if (q.lo < base) {
                            const uint64_t raise = uint64_t(base - q.lo);
                            if (raise > CODES_SPAN || top + raise > CODES_SPAN) applied = false;
                            else top += raise, base = q.lo;
                        }
                    } else {
                        base = q.lo;
                        top = 0;
                    }
                    if (applied && uint64_t(q.hi - base) > CODES_SPAN) applied = false;
                    if (applied) {
                        top = std::max(top, uint64_t(q.hi - base));
                        pending = true;
                    }
                }
            }
            if (!applied) append_ints(q.rows);
        } else {
            if (!entries) return std::nullopt;
            bool coded = false;
            if (!closed && !ints_any && !entries->empty()) {
                const int64_t b = pending ? base : dlo;
                if (dlo >= b && uint64_t(dhi) - uint64_t(b) <= CODES_SPAN) {
                    if (!pending) top = 0;
                    base = b;
                    if (q.rows > 0) {
                        pending = true;
                        top = std::max(top, uint64_t(q.hi) - uint64_t(b));
                    }
                    coded = true;
                }
            }
            if (!coded) {
                pending = false;
                closed = true;
                if (q.rows) ints_any = true;
            }
        }
    }

    const bool as_codes = pending && !ints_any && !nulls;
    // Left unfilled: the lanes write every row, touching the memory first.
    std::unique_ptr<uint32_t[]> codes;
    std::unique_ptr<int64_t[]> ints;
    std::unique_ptr<uint8_t[]> validity;
    if (as_codes) codes = std::make_unique_for_overwrite<uint32_t[]>(rows);
    else ints = std::make_unique_for_overwrite<int64_t[]>(rows);
    if (nulls) validity = std::make_unique_for_overwrite<uint8_t[]>(rows);
    const int64_t final_base = base;
    next.store(0);
    auto write = [&](uint64_t) {
        for (;;) {
            const uint64_t p = next.fetch_add(1, std::memory_order_relaxed);
            if (p >= n) return;
            const PageInts& q = decoded[p];
            const uint64_t at = first[p], k = q.rows;
            if (as_codes) {
                uint32_t* out = codes.get() + at;
                if (!q.codes.empty()) {
                    const uint32_t shift = uint32_t(uint64_t(q.base) - uint64_t(final_base));
                    for (uint64_t i = 0; i < k; ++i) out[i] = q.codes[i] + shift;
                } else {
                    for (uint64_t i = 0; i < k; ++i) out[i] = uint32_t(uint64_t(q.ints[i]) - uint64_t(final_base));
                }
            } else {
                int64_t* out = ints.get() + at;
                if (!q.codes.empty()) {
                    const uint64_t b = uint64_t(q.base);
                    for (uint64_t i = 0; i < k; ++i) out[i] = int64_t(b + q.codes[i]);
                } else if (k) {
                    std::memcpy(out, q.ints.data(), k * sizeof(int64_t));
                }
            }
            if (nulls) {
                if (q.nulls) std::memcpy(validity.get() + at, q.validity.data(), k);
                else std::memset(validity.get() + at, 1, k);
            }
            decoded[p] = PageInts{};
        }
    };
    parallel_for(std::max<uint64_t>(1, std::min(lanes, n)), write);
    if (as_codes)
        return blocks_on_lanes(col.kind, rows, lanes, [&](uint64_t at, uint64_t m) {
            return for_cell_from_u32(col.kind, final_base, std::span<const uint32_t>(codes.get() + at, m));
        });
    const uint8_t* v = nulls ? validity.get() : nullptr;
    return blocks_on_lanes(col.kind, rows, lanes, [&](uint64_t at, uint64_t m) {
        return value_block(col.kind, ints.get() + at, nullptr, v ? v + at : nullptr, m);
    });
}

// The codes from the least entry that a dictionary-coded integer-backed
// chunk without a null takes (the least entry, and each entry's code), or
// none when its pages are not all dictionary-coded or its entries span more
// than 32 bits.
struct DictIntMap {
    int64_t lo = 0;
    std::vector<uint32_t> map;
};

std::optional<DictIntMap> dict_int_map(const ChunkPages& pages, const std::vector<int64_t>& entries) {
    const uint64_t k = entries.size();
    if (k == 0 || pages.pages.empty()) return std::nullopt;
    if (!std::all_of(pages.pages.begin(), pages.pages.end(),
                     [](const DataPage& p) { return p.encoding == 2 || p.encoding == 8; }))
        return std::nullopt;
    const auto [lo_it, hi_it] = std::minmax_element(entries.begin(), entries.end());
    const int64_t lo = *lo_it;
    if (uint64_t(*hi_it) - uint64_t(lo) > CODES_SPAN) return std::nullopt;
    DictIntMap m{lo, std::vector<uint32_t>(k)};
    for (uint64_t i = 0; i < k; ++i) m.map[i] = uint32_t(uint64_t(entries[i]) - uint64_t(lo));
    return m;
}

// Opens the mapped index reader of one dictionary-coded page without a null;
// false for a page with a null and on any fault.
bool open_dict_page(const DataPage& page, const ColumnSchema& col, const std::vector<uint32_t>& map,
                    RleMappedReader<uint32_t>& reader) {
    auto r = page_rows(page, col.nullable);
    if (!r || (r->levels && r->present != page.num_values)) return false;
    if (page.num_values == 0) return reader.open({}, 0, 0, map.data(), map.size());
    if (r->values.empty()) return false;
    return reader.open(r->values.subspan(1), r->values[0], page.num_values, map.data(), map.size());
}

// A dictionary-coded integer-backed chunk without a null as frame-of-reference
// blocks. On one lane each block's codes are decoded from the pages (a block
// may span pages) into cache-resident scratch and encoded from there; on more,
// through dict_int_codes into one chunk-long array of codes, encoded into
// blocks on the pool. Both give the blocks from the same codes and base. None
// for any other chunk and on any fault: the accumulator then reads the chunk
// and meets the fault itself.
std::optional<CellRef> dict_int_column(const ColumnSchema& col, const ChunkPages& pages,
                                       const std::vector<int64_t>& entries, uint64_t lanes) {
    if (lanes <= 1) {
        const std::optional<DictIntMap> m = dict_int_map(pages, entries);
        if (!m || page_starts(pages).back() == 0) return std::nullopt;
        ChunkList list(col.kind);
        alignas(64) uint32_t codes[BLOCK_LANES];
        uint64_t fill = 0;
        for (const DataPage& page : pages.pages) {
            RleMappedReader<uint32_t> reader;
            if (!open_dict_page(page, col, m->map, reader)) return std::nullopt;
            while (reader.left() > 0) {
                const uint64_t take = std::min<uint64_t>(reader.left(), BLOCK_LANES - fill);
                if (!reader.next(take, codes + fill)) return std::nullopt;
                fill += take;
                if (fill == BLOCK_LANES) {
                    chunks_push_cell(list, for_cell_from_u32(col.kind, m->lo, std::span<const uint32_t>(codes, fill)));
                    fill = 0;
                }
            }
        }
        if (fill) chunks_push_cell(list, for_cell_from_u32(col.kind, m->lo, std::span<const uint32_t>(codes, fill)));
        return chunks_finish(std::move(list));
    }
    std::unique_ptr<uint32_t[]> codes;
    uint64_t rows = 0;
    const auto base = dict_int_codes(col, pages, entries, lanes, [&](uint64_t n) {
        rows = n;
        // Left unfilled: the pages write every row, touching the memory first.
        codes = std::make_unique_for_overwrite<uint32_t[]>(n);
        return codes.get();
    });
    if (!base) return std::nullopt;
    return blocks_on_lanes(col.kind, rows, lanes, [&](uint64_t at, uint64_t m) {
        return for_cell_from_u32(col.kind, *base, std::span<const uint32_t>(codes.get() + at, m));
    });
}

Result<CellRef> value_column(const ColumnSchema& col, const ChunkPages& pages, uint64_t lanes) {
    DictValues dict;
    if (pages.dictionary) dict = DV_TRY(decode_dictionary(*pages.dictionary, col));
    // With the page route switched off, the accumulator reads every chunk
    // (the reference the routes are tested against).
    if (page_lanes_enabled() && col.kind != Kind::Float && col.kind != Kind::Bool)
        if (const auto* entries = std::get_if<std::vector<int64_t>>(&dict.v))
            if (auto c = dict_int_column(col, pages, *entries, lanes)) return std::move(*c);
    if (col.kind == Kind::Float) {
        if (lanes > 1)
            if (auto c = float_rows_on_lanes(col, pages, dict, lanes)) return std::move(*c);
        return float_column(col, pages, dict);
    }
    if (lanes > 1 && col.kind != Kind::Bool && pages.pages.size() > 1)
        if (auto c = int_column_on_lanes(col, pages, dict, lanes)) return std::move(*c);
    ColumnAcc acc(col.kind);
    const uint64_t hint = chunk_rows_hint(pages.pages);
    acc.reserve(hint);
    // PLAIN pages that cannot stay 32-bit codes append to the integers: room
    // for all of them at once, so they are not moved as the vector grows.
    const bool plain_ints = col.kind != Kind::Bool &&
                            (col.physical_type != PHYSICAL_INT32 || col.conversion.tag != ConversionTag::AsStored) &&
                            std::any_of(pages.pages.begin(), pages.pages.end(),
                                        [](const DataPage& p) { return p.encoding == 0; });
    if (plain_ints && hint <= page_memory_budget() / sizeof(int64_t)) acc.ints.reserve(hint);
    for (const DataPage& page : pages.pages) DV_TRY_VOID(decode_page_values(page, col, dict, acc));
    if (!acc.codes.empty() && acc.ints.empty() && !acc.has_nulls)
        return blocks_on_lanes(col.kind, acc.codes.size(), lanes, [&](uint64_t at, uint64_t m) {
            return for_cell_from_u32(col.kind, acc.base, std::span(acc.codes.data() + at, m));
        });
    acc.flush_codes();
    const uint8_t* v = acc.has_nulls ? acc.validity.data() : nullptr;
    return blocks_on_lanes(col.kind, acc.rows(), lanes, [&](uint64_t at, uint64_t m) {
        return value_block(col.kind, acc.ints.empty() ? nullptr : acc.ints.data() + at,
                           acc.bools.empty() ? nullptr : acc.bools.data() + at, v ? v + at : nullptr, m);
    });
}

}  // namespace

std::optional<int64_t> dict_int_codes(const ColumnSchema& col, const ChunkPages& pages,
                                      const std::vector<int64_t>& entries, uint64_t lanes,
                                      const std::function<uint32_t*(uint64_t rows)>& storage) {
    const std::optional<DictIntMap> m = dict_int_map(pages, entries);
    if (!m) return std::nullopt;
    const std::vector<uint64_t> first = page_starts(pages);
    const uint64_t rows = first.back();
    if (rows == 0 || rows > page_memory_budget() / sizeof(uint32_t)) return std::nullopt;
    uint32_t* codes = storage(rows);
    const bool ok = pages_on_lanes(pages.pages.size(), lanes, [&](uint64_t p) {
        RleMappedReader<uint32_t> reader;
        return open_dict_page(pages.pages[p], col, m->map, reader) && reader.next(reader.left(), codes + first[p]);
    });
    if (!ok) return std::nullopt;
    return m->lo;
}

Result<CellRef> read_chunk_column(const ParquetFile& file, uint64_t row_group, uint64_t column, uint64_t lanes) {
    if (lanes == 0) lanes = effective_workers();
    const FileMeta& meta = *file.meta;
    DV_ASSERT(row_group < meta.row_groups.size() && column < meta.columns.size());
    const RowGroupMeta& g = meta.row_groups[row_group];
    if (g.num_rows >= ROW_GROUP_ROWS_LIMIT) return fail(EngineError::format("row group row count out of range"));
    const ChunkPages pages =
        DV_TRY(read_chunk_pages_with_lanes(file.file->bytes(), meta.row_groups, row_group, column, lanes, file.file));
    const ColumnSchema& col = meta.columns[column];
    DV_TRY_VOID(check_chunk_pages(pages, col, g.num_rows));
    if (!page_lanes_enabled()) lanes = 1;
    return col.kind == Kind::Str ? text_column(col, pages, lanes) : value_column(col, pages, lanes);
}

Result<CellRef> read_row_group(const ParquetFile& file, uint64_t row_group, const std::vector<uint64_t>& columns,
                               const std::vector<std::string>& names) {
    std::vector<CellRef> cells;
    cells.reserve(columns.size());
    for (uint64_t c : columns) cells.push_back(DV_TRY(read_chunk_column(file, row_group, c)));
    return DV_TRY_K(table_from_columns(names, std::move(cells)));
}

}  // namespace dravik
