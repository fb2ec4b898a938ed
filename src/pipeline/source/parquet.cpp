// Loading a morsel only makes small handles; reading, decompressing and
// decoding a chunk happens on the lane that asks for the column. Selected
// reads choose by the share of rows wanted: at most a quarter, with nothing
// cached, reads only the pages that hold them; at most a half decodes only
// the selected rows of the cached pages; more decodes the chunk and gathers.
#include "pipeline/source/parquet.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "bitpack/bitpack.h"
#include "blockpool/slab.h"
#include "encode/encode.h"
#include "io/parquet/accum.h"
#include "io/parquet/compact.h"
#include "io/parquet/convert.h"
#include "io/parquet/dict.h"
#include "io/parquet/files.h"
#include "io/parquet/levels.h"
#include "io/parquet/select.h"
#include "io/parquet/snappy.h"
#include "io/parquet/stats.h"
#include "pool/pool.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// A detached column reads selectively only below one row in this many.
constexpr uint64_t DETACHED_SPARSE_RATIO = 512;

std::optional<std::vector<uint8_t>> validity_with_nulls(std::vector<uint8_t> v) {
    if (std::all_of(v.begin(), v.end(), [](uint8_t b) { return b != 0; })) return std::nullopt;
    return v;
}

Result<ChunkValues> read_whole(const ChunkAddress& at, const ChunkPages& pages) {
    return decode_chunk_values(at.schema(), pages.dictionary, pages.pages);
}

Result<ChunkPages> read_chunk(const ChunkAddress& at) {
    const ParquetFile& f = at.parquet_file();
    // Fewer morsels than workers leave workers to decompress pages with.
    const uint64_t workers = effective_workers();
    ChunkPages pages = DV_TRY(read_chunk_pages_with_lanes(f.file->bytes(), f.meta->row_groups, at.row_group,
                                                          at.schema_column(),
                                                          at.state->morsels.size() < workers ? workers : 1,
                                                          f.file));
    DV_TRY_VOID(check_chunk_pages(pages, at.schema(), f.meta->row_groups[at.row_group].num_rows));
    return pages;
}

Result<Vector> read_sparse(const ChunkAddress& at, Selection sel) {
    ChunkValues v = DV_TRY(read_selected_rows(at.parquet_file(), at.row_group, at.schema_column(), sel));
    return chunk_values_to_vector(std::move(v), at.kind);
}

Result<Vector> gather(Vector whole, Selection sel) {
    if (sel.size() > 0 && sel.back() >= whole.size()) return fail(EngineError::format("selected row outside the chunk's pages"));
    return vector_take(whole, sel.data(), sel.size());
}

// Pages a lane of the page-parallel decoding takes at a time.
constexpr uint64_t PAGES_PER_CLAIM = 2;

// A Float page without nulls written straight into its rows: PLAIN doubles
// copied, dictionary indexes looked up as they are unpacked, a piece at a
// time in cache. False when the page has nulls, another form, or anything
// wrong with it: the accumulator then decodes it and meets the fault itself.
bool page_floats_direct(const DataPage& page, const ColumnSchema& column, const DictValues& dict, double* dst) {
    if (column.conversion.tag == ConversionTag::Decimal) return false;
    auto r = page_rows(page, column.nullable);
    if (!r || r->levels) return false;
    const uint64_t n = page.num_values;
    if (page.encoding == 0) {
        if (column.physical_type != PHYSICAL_DOUBLE || r->values.size() / 8 < n) return false;
        if (n) std::memcpy(dst, r->values.data(), n * sizeof(double));
        return true;
    }
    const auto* entries = std::get_if<std::vector<double>>(&dict.v);
    if ((page.encoding != 2 && page.encoding != 8) || !entries || n == 0 || r->values.empty()) return false;
    RleMappedReader<double> indexes;
    return indexes.open(r->values.subspan(1), r->values[0], n, entries->data(), entries->size()) &&
           indexes.next(n, dst);
}

// A PLAIN Float page without nulls of a Snappy or uncompressed chunk, its
// n doubles decompressed or copied straight into their rows at `dst`, with
// no page buffer between. A first-form page's level bytes lead its stream,
// so they are decompressed into the bytes just before `dst`, and only when
// `room` (0 or all the rows before) allows: the caller writes those rows
// after this page. False when the page takes another form (nothing outside
// those bytes and the page's rows written); the caller then reads it again.
bool page_floats_straight(const PageRef& ref, int32_t codec, const ColumnSchema& column, uint64_t n, double* dst,
                          uint64_t room) {
    const PageHeader& h = ref.header;
    if (column.conversion.tag == ConversionTag::Decimal || column.physical_type != PHYSICAL_DOUBLE || n == 0 ||
        (codec != CODEC_SNAPPY && codec != CODEC_UNCOMPRESSED) || h.uncompressed_page_size < 0)
        return false;
    const uint64_t value_bytes = n * sizeof(double);
    auto* out = reinterpret_cast<uint8_t*>(dst);
    const uint64_t expected = uint64_t(h.uncompressed_page_size);
    std::span<const uint8_t> body = ref.body;
    if (h.page_type == PAGE_DATA_V2) {
        const uint64_t levels = uint64_t(h.v2_def_levels_len);
        if (h.v2_encoding != 0 || !h.v2_is_compressed || levels > body.size() || levels > expected) return false;
        if (column.nullable ? !levels_all_present(body.first(levels), n) : levels != 0) return false;
        body = body.subspan(levels);
        if (codec == CODEC_SNAPPY && *h.v2_is_compressed) {
            if (expected - levels != value_bytes) return false;
            return bool(snappy_decompress_to(body, std::span(out, value_bytes)));
        }
        if (body.size() < value_bytes) return false;
        std::memcpy(out, body.data(), value_bytes);
        return true;
    }
    if (h.page_type != PAGE_DATA || h.v1_encoding != 0) return false;
    if (column.nullable && h.v1_def_level_encoding != LEVEL_ENCODING_RLE) return false;
    if (codec == CODEC_UNCOMPRESSED) {
        uint64_t front = 0;
        if (column.nullable) {
            if (body.size() < 4 || level_length_at(body.data()) > body.size() - 4) return false;
            front = 4 + level_length_at(body.data());
            if (!levels_all_present(body.subspan(4, front - 4), n)) return false;
        }
        if (body.size() - front < value_bytes) return false;
        std::memcpy(out, body.data() + front, value_bytes);
        return true;
    }
    // The level bytes' length leads the stream's first literal.
    uint64_t front = 0;
    if (column.nullable) {
        const std::span<const uint8_t> lit = snappy_leading_literal(body);
        if (lit.size() < 4) return false;
        front = 4 + level_length_at(lit.data());
    }
    if (front > room || expected < front || expected - front != value_bytes) return false;
    if (!snappy_decompress_to(body, std::span(out - front, expected))) return false;
    return !column.nullable || levels_all_present(std::span(out - front + 4, front - 4), n);
}

// A Float chunk decoded page by page straight into the rows it fills: the
// page headers are walked first (or the cached pages taken), then the data
// pages are decompressed and decoded on up to `lanes` lanes of the pool, each
// into its own rows of one fresh payload, through a per-thread accumulator
// whose vectors are reused from page to page. None when the route does not
// apply or anything is wrong with the chunk: the accumulator route then reads
// it again and gives the exact error.
std::optional<Vector> float_chunk_by_pages(const ChunkAddress& at, const ChunkPages* cached, uint64_t lanes) {
    const ColumnSchema& column = at.schema();
    const ParquetFile& f = at.parquet_file();
    const RowGroupMeta& group = f.meta->row_groups[at.row_group];
    const int32_t codec = group.columns[at.schema_column()].codec;
    std::vector<PageRef> refs;
    ChunkPages head;  // the dictionary and the row count, for the cheap checks
    if (!cached) {
        auto bytes = column_chunk_bytes(f.file->bytes(), group.columns[at.schema_column()]);
        if (!bytes) return std::nullopt;
        uint64_t pos = 0;
        while (pos < bytes->size()) {
            auto r = next_page_ref(*bytes, pos);
            if (!r) return std::nullopt;
            const int32_t type = r->header.page_type;
            if (type == PAGE_DATA || type == PAGE_DATA_V2) {
                head.rows += r->num_values;
                refs.push_back(*r);
            } else if (type == PAGE_DICTIONARY) {
                auto d = decompress_dictionary_page(codec, r->body, uint64_t(r->header.uncompressed_page_size));
                if (!d) return std::nullopt;
                head.dictionary = std::move(*d);
                head.dictionary_values = uint64_t(r->header.dict_num_values);
            }
        }
    }
    // Cached pages passed these checks when they were read.
    if (!cached && !check_chunk_pages(head, column, group.num_rows)) return std::nullopt;
    const std::optional<PageBytes>& dict_bytes = cached ? cached->dictionary : head.dictionary;
    DictValues dict;
    if (dict_bytes) {
        auto d = decode_dictionary(*dict_bytes, column);
        if (!d) return std::nullopt;
        dict = std::move(*d);
    }
    const uint64_t pages = cached ? cached->pages.size() : refs.size();
    std::vector<uint64_t> first(pages + 1, 0);
    for (uint64_t i = 0; i < pages; ++i)
        first[i + 1] = first[i] + (cached ? cached->pages[i].num_values : refs[i].num_values);
    const uint64_t rows = first[pages];
    // Rows the file claims beyond the page budget are left to the
    // accumulator, which grows only as values come and refuses the excess.
    if (rows != uint64_t(group.num_rows) || rows > page_memory_budget() / (sizeof(double) + 1)) return std::nullopt;

    LaneValues<double> values = LaneValues<double>::fresh(at.kind, rows);
    double* out = rows ? values.fill() : nullptr;
    if (rows) advise_huge_pages(out, rows * sizeof(double));
    // Validity bytes only when the chunk may hold a null; a page with a null
    // in a chunk said to have none sends the chunk down the other route.
    const auto range = chunk_value_range(*f.meta, at.row_group, at.schema_column());
    const bool no_nulls_said = range && range->no_nulls;
    std::vector<uint8_t> validity;
    if (!no_nulls_said) validity.resize(rows);
    std::atomic<bool> failed{false}, any_null{false};
    std::atomic<uint64_t> next{0};
    const uint64_t lane_count = std::max<uint64_t>(1, std::min(lanes, (pages + PAGES_PER_CLAIM - 1) / PAGES_PER_CLAIM));
    // One lane claims every page at once.
    const uint64_t claim = lane_count == 1 ? std::max<uint64_t>(pages, 1) : PAGES_PER_CLAIM;
    auto lane = [&](uint64_t) {
        thread_local ColumnAcc acc(Kind::Float);
        for (;;) {
            const uint64_t p0 = next.fetch_add(claim, std::memory_order_relaxed);
            if (p0 >= pages || failed.load(std::memory_order_relaxed)) return;
            // Last page first, so that a page decompressed straight into its
            // rows may spill its level bytes into the rows of the one before,
            // written next; the claim's first page borders another claim's.
            for (uint64_t p = std::min(pages, p0 + claim); p-- > p0;) {
                const uint64_t n = first[p + 1] - first[p];
                std::optional<DataPage> read;
                if (!cached && page_floats_straight(refs[p], codec, column, n, out + first[p],
                                                    (first[p] - first[p0]) * sizeof(double))) {
                    if (!no_nulls_said) std::memset(validity.data() + first[p], 1, n);
                    continue;
                }
                if (!cached) {
                    auto page = read_data_page(refs[p], codec, f.file);
                    if (!page) {
                        failed.store(true, std::memory_order_relaxed);
                        return;
                    }
                    read = std::move(*page);
                }
                const DataPage& page = cached ? cached->pages[p] : *read;
                if (page_floats_direct(page, column, dict, out + first[p])) {
                    if (!no_nulls_said) std::memset(validity.data() + first[p], 1, n);
                    continue;
                }
                acc.floats.clear();
                acc.validity.clear();
                acc.has_nulls = false;
                acc.n = 0;
                const Result<void> done = decode_page_values(page, column, dict, acc);
                if (!done || acc.rows() != n || acc.floats.size() != n || (acc.has_nulls && no_nulls_said)) {
                    failed.store(true, std::memory_order_relaxed);
                    return;
                }
                if (n) std::memcpy(out + first[p], acc.floats.data(), n * sizeof(double));
                if (!no_nulls_said) {
                    if (acc.has_nulls) {
                        std::memcpy(validity.data() + first[p], acc.validity.data(), n);
                        any_null.store(true, std::memory_order_relaxed);
                    } else {
                        std::memset(validity.data() + first[p], 1, n);
                    }
                }
            }
        }
    };
    parallel_for(lane_count, lane);
    if (failed.load()) return std::nullopt;
    Vector v;
    v.kind = at.kind;
    v.lanes.v = vec::Lanes::F64{std::move(values)};
    if (any_null.load()) v.validity = std::move(validity);
    return v;
}

// A dictionary-coded integer-backed chunk without a null as frame-of-reference
// codes, decoded page by page straight into them by the eager read's decoder.
// None for any other chunk and on any fault: the accumulator route then reads
// it again and gives the exact error.
std::optional<Vector> dict_int_chunk(const ChunkAddress& at, const ChunkPages& pages, uint64_t lanes) {
    const ColumnSchema& column = at.schema();
    if (!pages.dictionary || column.kind == Kind::Str) return std::nullopt;
    auto dict = decode_dictionary(*pages.dictionary, column);
    if (!dict) return std::nullopt;
    const auto* entries = std::get_if<std::vector<int64_t>>(&dict->v);
    if (!entries) return std::nullopt;
    std::vector<uint32_t> codes;
    const auto base = dict_int_codes(column, pages, *entries, lanes, [&](uint64_t rows) {
        codes.resize(rows);
        return codes.data();
    });
    if (!base) return std::nullopt;
    Vector v;
    v.kind = at.kind;
    v.lanes.v = vec::Lanes::For{*base, ForCodes{std::move(codes)}};
    return v;
}

// One byte per dictionary entry, 1 when it meets every condition; none when a
// literal does not pair with the entries' type.
template <class T>
std::optional<std::vector<uint8_t>> match_table(const std::vector<T>& entries, std::span<const Condition> conditions) {
    std::vector<uint8_t> match(entries.size(), 1);
    for (const Condition& c : conditions) {
        T lit;
        if constexpr (std::is_same_v<T, int64_t>) {
            if (!c.literal.is_int_like()) return std::nullopt;
            lit = c.literal.as_int();
        } else {
            if (c.literal.tag() != Literal::Tag::Float) return std::nullopt;
            lit = c.literal.as_float();
        }
        for (size_t i = 0; i < entries.size(); ++i)
            if (match[i]) match[i] = cmp_holds(c.op, entries[i], lit);
    }
    return match;
}

// Appends the match bytes of a required page's `n` indexes.
Result<void> expand_required(std::span<const uint8_t> runs, uint32_t w, uint64_t n, const std::vector<uint8_t>& match,
                             std::vector<uint8_t>& mask) {
    if (w > RLE_MAX_BIT_WIDTH) return fail(EngineError::shape());
    const EngineError truncated = EngineError::format("run-length data truncated");
    ThriftCursor c{runs.data(), runs.size(), 0};
    const uint64_t e = match.size();
    const uint64_t value_bytes = (w + 7) / 8;
    uint64_t due = n;
    while (due > 0) {
        const uint64_t header = DV_TRY(thrift_read_varint(c));
        if (header & 1) {
            const uint64_t groups = header >> 1;
            if (w != 0 && groups > c.remaining() / w) return fail(truncated);
            if (rle_run_overruns(header, due)) return fail(rle_run_overrun());
            const uint64_t run_bytes = groups * w;
            const uint64_t count = std::min(due, groups * 8);
            if (!parquet_dict_expand(c.bytes + c.position, run_bytes, w, count, match.data(), e, mask))
                return fail(EngineError::shape());
            c.position += run_bytes;
            due -= count;
        } else {
            const uint64_t run = header >> 1;
            if (c.remaining() < value_bytes) return fail(truncated);
            if (rle_run_overruns(header, due)) return fail(rle_run_overrun());
            uint64_t x = 0;
            for (uint64_t i = 0; i < value_bytes; ++i) x |= uint64_t(c.bytes[c.position + i]) << (8 * i);
            c.position += value_bytes;
            if (x >= e) return fail(EngineError::shape());
            mask.insert(mask.end(), run, match[x]);
            due -= run;
        }
    }
    return {};
}

}  // namespace

bool set_parquet_page_lanes(bool on) { return set_page_lanes_enabled(on); }

// ---- source ----

Result<std::unique_ptr<ParquetSource>> parquet_source_new(std::string_view path, const Schema& requested,
                                                          const std::vector<ColumnRange>& bounds) {
    auto state = std::make_shared<ParquetScanState>();
    state->files = DV_TRY(open_parquet_files(path));
    if (state->files.empty()) return fail(EngineError::format(std::string(path) + ": no columnar files found"));
    const FileMeta& first = *state->files[0].meta;
    std::vector<Kind> kinds;
    for (const SchemaEntry& e : requested.entries) {
        auto it = std::find_if(first.columns.begin(), first.columns.end(),
                               [&](const ColumnSchema& c) { return c.name == e.name; });
        if (it == first.columns.end()) return fail(EngineError::format("column " + e.name + " is not in the file"));
        if (it->kind != e.kind) return fail(EngineError::type());
        state->projection.push_back(uint64_t(it - first.columns.begin()));
        kinds.push_back(e.kind);
    }
    for (uint64_t f = 0; f < state->files.size(); ++f) {
        const FileMeta& meta = *state->files[f].meta;
        for (uint64_t g = 0; g < meta.row_groups.size(); ++g) {
            if (!bounds.empty() && row_group_prunable(bounds, meta.columns, meta.row_groups[g].columns)) continue;
            const int64_t rows = meta.row_groups[g].num_rows;
            if (rows < 0 || rows >= ROW_GROUP_ROWS_LIMIT)
                return fail(EngineError::format("row group row count out of range"));
            state->morsels.emplace_back(f, g);
        }
    }
    return std::make_unique<ParquetSource>(std::move(kinds), std::move(state));
}

Result<Block> ParquetSource::load_morsel(uint64_t i) {
    if (i >= state_->morsels.size()) stop_index(state_->morsels.size(), i);
    const auto [file, group] = state_->morsels[i];
    Block b;
    b.rows = uint64_t(state_->files[file].meta->row_groups[group].num_rows);
    b.columns.reserve(kinds_.size());
    for (uint64_t c = 0; c < kinds_.size(); ++c)
        b.columns.push_back(BlockColumn::of(LaneSourceRc::make<ParquetChunkColumn>(
            ChunkAddress{state_, file, group, c, uint64_t(kinds_.size()), kinds_[c]})));
    return b;
}

std::optional<std::pair<int64_t, int64_t>> ParquetSource::column_range(uint64_t c) {
    if (c >= state_->projection.size()) stop_index(state_->projection.size(), c);
    std::optional<std::pair<int64_t, int64_t>> out;
    for (const auto& [file, group] : state_->morsels) {
        const auto r = chunk_value_range(*state_->files[file].meta, group, state_->projection[c]);
        if (!r) return std::nullopt;
        const auto* lo = std::get_if<int64_t>(&r->min.v);
        const auto* hi = std::get_if<int64_t>(&r->max.v);
        if (!lo || !hi) return std::nullopt;
        out = out ? std::pair(std::min(out->first, *lo), std::max(out->second, *hi)) : std::pair(*lo, *hi);
    }
    return out;
}

uint64_t ParquetSource::rows() const {
    uint64_t n = 0;
    for (const auto& [file, group] : state_->morsels) n += uint64_t(state_->files[file].meta->row_groups[group].num_rows);
    return n;
}

// ---- block columns ----

ColumnStats ParquetChunkColumn::stats() const {
    ColumnStats s;
    const auto r = chunk_value_range(*at_.parquet_file().meta, at_.row_group, at_.schema_column());
    if (!r) return s;
    const auto *ilo = std::get_if<int64_t>(&r->min.v), *ihi = std::get_if<int64_t>(&r->max.v);
    const auto *flo = std::get_if<double>(&r->min.v), *fhi = std::get_if<double>(&r->max.v);
    if (ilo && ihi) {
        s.tag = ColumnStats::Tag::IntRange;
        s.int_min = *ilo;
        s.int_max = *ihi;
    } else if (flo && fhi) {
        s.tag = ColumnStats::Tag::FloatRange;
        s.float_min = *flo;
        s.float_max = *fhi;
    } else {
        return s;
    }
    s.all_valid = r->no_nulls;
    return s;
}

Result<const ChunkPages*> ParquetChunkColumn::load_column_chunk() {
    if (!pages_) pages_ = DV_TRY(read_chunk(at_));
    return &*pages_;
}

Result<Vector> ParquetChunkColumn::to_vector() {
    if (at_.kind == Kind::Float && page_lanes_enabled())
        if (auto v = float_chunk_by_pages(at_, pages_ ? &*pages_ : nullptr, effective_workers())) return std::move(*v);
    const ChunkPages* pages = DV_TRY(load_column_chunk());
    if (page_lanes_enabled() && at_.kind != Kind::Float && at_.kind != Kind::Bool)
        if (auto v = dict_int_chunk(at_, *pages, effective_workers())) return std::move(*v);
    return chunk_values_to_vector(DV_TRY(read_whole(at_, *pages)), at_.kind);
}

Result<Vector> ParquetChunkColumn::to_vector_selected(Selection sel) {
    const uint64_t n = sel.size(), rows = at_.rows();
    if (!pages_ && rows / 4 >= n) {
        last_read_ = SelectedRead::PageSkipping;
        return read_sparse(at_, sel);
    }
    const ChunkPages* pages = DV_TRY(load_column_chunk());
    if (rows / 2 >= n) {
        DictValues dict;
        if (pages->dictionary && at_.schema().kind != Kind::Str)
            dict = DV_TRY(decode_dictionary(*pages->dictionary, at_.schema()));
        const std::vector<KeptPage> kept = kept_pages(*pages);
        if (auto v = DV_TRY(decode_selected_values(kept, at_.schema(), dict, sel))) {
            last_read_ = SelectedRead::SelectiveDecode;
            return chunk_values_to_vector(std::move(*v), at_.kind);
        }
    }
    last_read_ = SelectedRead::FullDecode;
    return gather(DV_TRY(to_vector()), sel);
}

Result<ConditionBytes> ParquetChunkColumn::eval_conditions(std::span<const Condition> conditions) {
    const ChunkPages* pages = DV_TRY(load_column_chunk());
    return chunk_cmp_mask(at_.schema(), *pages, conditions);
}

std::unique_ptr<SelectionDecoder> ParquetChunkColumn::selection_decoder() const {
    return std::make_unique<DetachedChunkColumn>(at_);
}

Result<Vector> DetachedChunkColumn::decode(Selection sel) {
    const uint64_t n = sel.size(), rows = at_.rows();
    if (rows / DETACHED_SPARSE_RATIO >= n) {
        last_read_ = SelectedRead::PageSkipping;
        return read_sparse(at_, sel);
    }
    last_read_ = SelectedRead::FullDecode;
    const ChunkPages pages = DV_TRY(read_chunk(at_));
    return gather(chunk_values_to_vector(DV_TRY(read_whole(at_, pages)), at_.kind), sel);
}

// ---- conversions ----

Vector chunk_values_to_vector(ChunkValues values, Kind kind) {
    Vector out;
    out.kind = kind;
    std::visit(
        [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ChunkValues::Text>) {
                out.lanes.v = vec::Lanes::Str{std::move(v.views)};
            } else if constexpr (std::is_same_v<T, ChunkValues::DictText>) {
                const uint64_t k = v.dictionary.size();
                if (k == 0 || k > DICT_BLOCK_ENTRIES_MAX) {
                    // Too many entries for a dictionary cell: the rows' views.
                    StrViews rows = str_views_with_capacity(v.codes.size());
                    for (size_t i = 0; i < v.codes.size(); ++i) {
                        rows.views.push_back(v.validity[i] ? v.dictionary.views[v.codes[i]] : View{});
                        rows.validity.push_back(v.validity[i]);
                    }
                    rows.owners = std::move(v.dictionary.owners);
                    out.lanes.v = vec::Lanes::Str{std::move(rows)};
                    return;
                }
                // Code consumers key dictionaries by their cell, so the
                // entries also go into one.
                std::vector<std::string_view> entries;
                entries.reserve(k);
                for (const View& e : v.dictionary.views) entries.push_back(e.bytes());
                CellRef cell = try_sym8_block(entries, NO_MASK);
                if (!cell) cell = views_block(entries, NO_MASK);
                Vector dict;
                dict.kind = kind;
                dict.lanes.v = vec::Lanes::Str{std::move(v.dictionary)};
                out.lanes.v =
                    vec::Lanes::DictText{{}, std::move(cell), VectorRc::make(std::move(dict)), std::move(v.codes)};
                out.validity = validity_with_nulls(std::move(v.validity));
            } else {
                if constexpr (std::is_same_v<T, ChunkValues::Int>)
                    out.lanes.v = vec::Lanes::I64{LaneValues<int64_t>(std::move(v.values))};
                else if constexpr (std::is_same_v<T, ChunkValues::IntCodes>)
                    out.lanes.v = vec::Lanes::For{v.base, ForCodes{std::move(v.codes)}};
                else if constexpr (std::is_same_v<T, ChunkValues::Float>)
                    out.lanes.v = vec::Lanes::F64{LaneValues<double>(std::move(v.values))};
                else
                    out.lanes.v = vec::Lanes::Bool{std::move(v.values)};
                out.validity = validity_with_nulls(std::move(v.validity));
            }
        },
        values.v);
    return out;
}

Result<ConditionBytes> chunk_cmp_mask(const ColumnSchema& column, const ChunkPages& pages,
                                      std::span<const Condition> conditions) {
    if (column.kind == Kind::Str || !pages.dictionary) return ConditionBytes{};
    for (const DataPage& p : pages.pages)
        if (p.encoding != 2 && p.encoding != 8) return ConditionBytes{};
    const DictValues dict = DV_TRY(decode_dictionary(*pages.dictionary, column));
    std::optional<std::vector<uint8_t>> table;
    if (const auto* i = std::get_if<std::vector<int64_t>>(&dict.v)) table = match_table(*i, conditions);
    else if (const auto* f = std::get_if<std::vector<double>>(&dict.v)) table = match_table(*f, conditions);
    if (!table) return ConditionBytes{};
    const std::vector<uint8_t>& match = *table;
    const uint64_t e = match.size();
    const uint64_t first_match = uint64_t(std::find(match.begin(), match.end(), 1) - match.begin());
    const bool all_match = std::find(match.begin(), match.end(), 0) == match.end();

    uint64_t rows = 0;
    for (const DataPage& p : pages.pages) rows += p.num_values;
    std::vector<uint8_t> mask;
    if (first_match == e) {
        mask.assign(rows, 0);
        return ConditionBytes{std::move(mask)};
    }
    mask.reserve(rows);
    for (const DataPage& page : pages.pages) {
        const uint64_t n = page.num_values;
        const PageRows r = DV_TRY(page_rows(page, column.nullable));
        if (all_match && r.present == n) {
            mask.insert(mask.end(), n, 1);
            continue;
        }
        if (n == 0) continue;
        if (r.present > 0 && r.values.empty()) return fail(EngineError::format("value data truncated"));
        if (!r.levels) {
            DV_TRY_VOID(expand_required(r.values.subspan(1), r.values[0], n, match, mask));
            continue;
        }
        std::vector<uint32_t> idx;
        if (r.present > 0) {
            idx = DV_TRY(decode_dict_indexes(r.values, r.present));
            if (!idx.empty() && greatest_index(idx) >= e) return fail(EngineError::shape());
        }
        uint64_t at = 0;
        for (uint64_t row = 0; row < n; ++row) {
            if (!r.valid_at(row)) mask.push_back(0);
            else if (at < idx.size()) mask.push_back(match[idx[at++]]);
            else return fail(EngineError::format("value data truncated"));
        }
    }
    return ConditionBytes{std::move(mask)};
}

}  // namespace dravik
