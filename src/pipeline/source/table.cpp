// The table source over resident tables: the morsels' blocks, statistics
// answers and pruning by block indexes and block bounds.
#include "pipeline/source/table.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>

#include "blocks/layout.h"
#include "decode/decode.h"
#include "kernels/isin.h"
#include "kernels/slice.h"
#include "kernels/table.h"
#include "pipeline/predicate.h"
#include "pool/shard.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// The morsels every table source handed out, added as each source ends.
ShardedCounters<1> g_morsels_loaded;

bool cell_has_null_mask(const Cell* c) {
    return c->has(attrs::HAS_NULLS) && c->payload && c->payload_len >= MASK_BYTES;
}

// The column's blocks at exactly the morsel lengths: lent by an aligned
// Directory (which `holder` keeps), else rebuilt and owned one by one.
struct ColumnBlocks {
    CellRef holder;
    std::vector<Cell*> lent;
    std::vector<CellRef> owned;
    size_t size() const { return holder ? lent.size() : owned.size(); }
};

ColumnBlocks column_blocks_at(const CellRef& col, const std::vector<uint64_t>& lengths, uint64_t workers) {
    ColumnBlocks out;
    if (col->lanes == 0) return out;
    if (col->enc() == Encoding::Directory) {
        auto kids = col->children();
        bool aligned = kids.size() == lengths.size();
        // Headers asked for a few blocks ahead: the walk waits on memory once, not per block.
        constexpr size_t AHEAD = 16;
        for (size_t i = 0; aligned && i < kids.size(); ++i) {
            if (i + AHEAD < kids.size()) __builtin_prefetch(kids[i + AHEAD]);
            aligned = kids[i]->lanes == lengths[i];
        }
        if (aligned) {
            out.holder = col;
            out.lent.assign(kids.begin(), kids.end());
            return out;
        }
    }
    // A column of the table's rows is re-cut where its blocks straddle the
    // morsel boundaries, sharing the blocks that do not and spreading the
    // rest over the workers; any other is rebuilt whole (and checked there).
    uint64_t rows = 0;
    for (uint64_t n : lengths) rows += n;
    CellRef rebuilt = rows == col->lanes ? align_blocks(col, workers) : rechunk(col, lengths);
    if (rebuilt->enc() == Encoding::Directory) {
        for (Cell* k : rebuilt->children()) out.owned.push_back(CellRef::retain(k));
    } else {
        out.owned.push_back(std::move(rebuilt));
    }
    return out;
}

}  // namespace

Result<std::unique_ptr<TableSource>> table_source_new(std::span<const CellRef> tables,
                                                      const std::vector<std::string>& columns) {
    auto src = std::make_unique<TableSource>();
    src->width_ = columns.size();
    const uint64_t workers = effective_workers();
    bool first_table = true;
    for (const CellRef& table : tables) {
        std::vector<uint64_t> lengths;
        if (!columns.empty()) {
            const Cell* first = table_column(table.get(), columns[0]);
            if (first && first->lanes > 0) {
                for (uint64_t left = first->lanes; left > 0;) {
                    uint64_t n = left < BLOCK_LANES ? left : BLOCK_LANES;
                    lengths.push_back(n);
                    left -= n;
                }
            }
        }
        std::vector<ColumnBlocks> blocks;
        blocks.reserve(columns.size());
        for (const auto& name : columns) {
            Cell* c = table_column(table.get(), name);
            if (!c) return fail(EngineError::type());
            Kind k = kind_from_byte(c->kind);
            (void)encoding_from_byte(c->encoding);
            if (first_table) src->kinds_.push_back(k);
            if (lengths.empty()) {
                blocks.emplace_back();
                continue;
            }
            blocks.push_back(column_blocks_at(CellRef::retain(c), lengths, workers));
        }
        first_table = false;
        if (lengths.empty()) continue;
        for (const auto& col : blocks)
            if (col.size() < lengths.size())
                stop_index(col.size(), col.size());
        src->table_starts_.push_back(src->morsels_);
        src->cells_.reserve(src->cells_.size() + lengths.size() * columns.size());
        for (size_t m = 0; m < lengths.size(); ++m)
            for (auto& col : blocks) {
                Cell* c = col.holder ? col.lent[m] : col.owned[m].into_raw();
                src->cells_.push_back(TableSource::Entry{c, !col.holder, false, c->payload});
            }
        for (auto& col : blocks)
            if (col.holder) src->holders_.push_back(std::move(col.holder));
        src->morsels_ += lengths.size();
    }
    if (src->morsels_ > 0 && src->width_ == 0) stop_assert("a table source with morsels has columns");
    return src;
}

TableSource::~TableSource() {
    for (Entry& e : cells_)
        if (e.owned && e.cell) CellRef::adopt(e.cell);
    // The morsels handed out, added once: a count per load would look up the
    // thread's shard at every morsel.
    uint64_t loaded = 0;
    if (width_ > 0)
        for (uint64_t i = 0; i < morsels_; ++i) loaded += taken(i);
    if (loaded) g_morsels_loaded.add(0, loaded);
}

void table_source_set_block_index(TableSource& s, std::vector<std::shared_ptr<const BlockIndex>> idx) {
    s.segments_.clear();
    s.segments_.push_back(BlockIndexSegment{0, std::move(idx)});
}

void table_source_set_block_segments(TableSource& s, std::vector<BlockIndexSegment> segments) {
    s.segments_ = std::move(segments);
}

uint64_t table_source_morsels_loaded() { return g_morsels_loaded.get(0); }

std::optional<std::pair<int64_t, int64_t>> int_block_bounds(const Cell* c) {
    if (c->lanes == 0 || !is_int_laned(kind_from_byte(c->kind))) return std::nullopt;
    if (c->has(attrs::HAS_ZONEMAP)) return std::pair{int64_t(c->min), int64_t(c->max)};
    if (c->has(attrs::HAS_NULLS)) return std::nullopt;
    const int64_t first = int64_t(c->child);
    switch (c->enc()) {
        case Encoding::Constant: return std::pair{first, first};
        case Encoding::Sequence: {
            // The last value in 128 bits: a run whose end leaves the signed
            // 64-bit range has no bounds (it cannot stand in a column).
            const __int128 last = __int128(first) + __int128(int64_t(c->step)) * __int128(c->lanes - 1);
            if (last < std::numeric_limits<int64_t>::min() || last > std::numeric_limits<int64_t>::max())
                return std::nullopt;
            return std::pair{std::min(first, int64_t(last)), std::max(first, int64_t(last))};
        }
        default: return std::nullopt;
    }
}

Result<Block> TableSource::load_morsel(uint64_t i) {
    if (i >= morsels_)
        stop_index(morsels_, i);
    Block b;
    b.columns.reserve(width_);
    {
        // The morsel is marked taken before anything else, so a load that
        // fails part way leaves nothing a later holder of the lock could
        // read: the lock is held without the poisoning guard, which would
        // look up the thread's exceptions in flight twice per morsel.
        PoisonMutex& mu = lock_of(i);
        std::unique_lock<std::mutex> g(mu.native());
        if (mu.poisoned()) {
            g.unlock();
            stop_assert("!lock.poisoned()");
        }
        if (taken(i)) {
            g.unlock();
            stop("each morsel is read exactly once");
        }
        taken(i) = true;
        Entry* row = cells_.data() + i * width_;
        // Each column names its next block's lanes (the next morsel's), for
        // the kernels that stream it to ask for ahead.
        const Entry* after = i + 1 < morsels_ ? row + width_ : nullptr;
        if (width_ > 0) b.rows = row[0].cell->lanes;
        for (uint64_t c = 0; c < width_; ++c) {
            std::atomic_ref<Cell*> at(row[c].cell);
            CellRef cell = row[c].owned ? CellRef::adopt(at.exchange(nullptr, std::memory_order_relaxed))
                                        : CellRef::retain(at.load(std::memory_order_relaxed));
            b.columns.push_back(BlockColumn::of(
                LaneSourceRc::make<CellLaneSource>(std::move(cell), after ? after[c].payload : nullptr)));
        }
    }
    // A lane claims neighbouring morsels, so the next one is most likely its
    // own: its block headers (whose counts the next load bumps) and its lock
    // are fetched now, while this block is evaluated, instead of stalling
    // that load on a cold line per column. The next morsel may be another
    // lane's, loading under its own lock: its cell pointers are read (and
    // cleared there) atomically, and a pointer just cleared or freed is only
    // prefetched, never read through.
    if (i + 1 < morsels_) {
        Entry* next = cells_.data() + (i + 1) * width_;
        for (uint64_t c = 0; c < width_; ++c)
            __builtin_prefetch(std::atomic_ref<Cell*>(next[c].cell).load(std::memory_order_relaxed), 1);
        __builtin_prefetch(&lock_of(i + 1), 1);
    }
    return b;
}

std::optional<std::vector<CellRef>> TableSource::morsel_columns(uint64_t i) {
    if (i >= morsels_) return std::nullopt;
    auto g = lock_of(i).lock();
    if (taken(i)) return std::nullopt;
    std::vector<CellRef> out;
    out.reserve(width_);
    const Entry* row = morsel_entries(i);
    for (uint64_t c = 0; c < width_; ++c) out.push_back(CellRef::retain(row[c].cell));
    return out;
}

std::optional<double> TableSource::distinct_estimate(uint64_t c) {
    if (c < estimates_.size()) return estimates_[c];
    return std::nullopt;
}

std::optional<MorselColumnRange> TableSource::morsel_column_range(uint64_t i, uint64_t c) {
    if (c >= kinds_.size() || !is_int_laned(kinds_[c]) || i >= morsels_ || c >= width_) return std::nullopt;
    auto g = lock_of(i).lock();
    if (taken(i)) return std::nullopt;
    const Cell* cell = morsel_entries(i)[c].cell;
    if (cell->lanes == 0 || !cell->has(attrs::HAS_ZONEMAP)) return std::nullopt;
    return MorselColumnRange{int64_t(cell->min), int64_t(cell->max), cell_has_null_mask(cell)};
}

std::optional<std::pair<int64_t, int64_t>> TableSource::column_range(uint64_t c) {
    if (morsels_ == 0) return std::nullopt;
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (uint64_t i = 0; i < morsels_; ++i) {
        auto r = morsel_column_range(i, c);
        if (!r) return std::nullopt;
        lo = std::min(lo, r->min);
        hi = std::max(hi, r->max);
    }
    return std::pair{lo, hi};
}

bool TableSource::is_ordered(uint64_t c) {
    if (c >= kinds_.size() || morsels_ == 0) return false;
    Kind k = kinds_[c];
    bool text = k == Kind::Str;
    if (!text && !is_int_laned(k)) return false;
    bool seen = false;
    int64_t prev_int = std::numeric_limits<int64_t>::min();
    uint64_t prev_key = 0;
    for (uint64_t i = 0; i < morsels_; ++i) {
        auto g = lock_of(i).lock();
        if (taken(i) || c >= width_) return false;
        const Cell* cell = morsel_entries(i)[c].cell;
        if (cell->lanes == 0) continue;
        if (!cell->has(attrs::SORTED) || cell->has(attrs::HAS_NULLS)) return false;
        if (text) {
            auto b = str_vector_sym8_bounds(cell);
            if (!b) return false;
            if (seen && b->first < prev_key) return false;
            prev_key = b->second;
        } else {
            if (!cell->has(attrs::HAS_ZONEMAP)) return false;
            if (int64_t(cell->min) < prev_int) return false;
            prev_int = int64_t(cell->max);
        }
        seen = true;
    }
    return seen;
}

namespace {

// The positions of the index keys a conjunct asks for.
using KeyMatch = std::function<std::vector<uint64_t>(const BlockIndex&)>;

KeyMatch match_values(std::vector<int64_t> values) {
    return [values = std::move(values)](const BlockIndex& idx) {
        std::vector<uint64_t> out;
        for (int64_t v : values) {
            auto it = std::lower_bound(idx.keys.begin(), idx.keys.end(), v);
            if (it != idx.keys.end() && *it == v) out.push_back(uint64_t(it - idx.keys.begin()));
        }
        return out;
    };
}

}  // namespace

// Shared by the value-list and the membership-set forms.
static std::optional<std::vector<uint8_t>> prune_with(const std::vector<BlockIndexSegment>& segments,
                                                      const std::vector<uint64_t>& table_starts, uint64_t morsels,
                                                      uint64_t c, const KeyMatch& match, bool& any) {
    std::vector<uint8_t> mask(morsels, 1);
    any = false;
    for (const auto& seg : segments) {
        if (seg.start >= morsels || c >= seg.columns.size() || !seg.columns[c]) continue;
        const BlockIndex& idx = *seg.columns[c];
        uint64_t end = morsels;
        auto ts = std::find(table_starts.begin(), table_starts.end(), seg.start);
        if (ts != table_starts.end() && ts + 1 != table_starts.end()) end = *(ts + 1);
        std::fill(mask.begin() + int64_t(seg.start), mask.begin() + int64_t(end), 0);
        if (idx.offsets.size() != idx.keys.size() + 1) return std::nullopt;
        for (uint64_t t : match(idx)) {
            uint64_t lo = idx.offsets[t], hi = idx.offsets[t + 1];
            if (lo > hi || hi > idx.postings.size()) return std::nullopt;
            for (uint64_t j = lo; j < hi; ++j) {
                uint64_t b = idx.postings[j];
                if (b >= end - seg.start) return std::nullopt;
                mask[seg.start + b] = 1;
            }
        }
        any = true;
    }
    return mask;
}

std::optional<std::vector<uint8_t>> TableSource::block_index_prune(uint64_t c, std::span<const int64_t> values) const {
    bool any = false;
    return prune_with(segments_, table_starts_, morsels_, c,
                      match_values(std::vector<int64_t>(values.begin(), values.end())), any);
}

static ColumnStats morsel_stats(const Cell* c) {
    ColumnStats s = CellLaneSource::cell_column_stats(c);
    if (s.tag == ColumnStats::Tag::None) {
        if (auto b = int_block_bounds(c)) {
            s.tag = ColumnStats::Tag::IntRange;
            s.int_min = b->first;
            s.int_max = b->second;
        }
    }
    return s;
}

std::optional<std::vector<uint8_t>> TableSource::zone_prune(uint64_t c, CmpOp op, const Literal& lit) const {
    std::vector<uint8_t> mask(morsels_, 1);
    bool any = false;
    if (c >= width_) return std::nullopt;
    // One lock per stripe, held over the stripe's morsels (a lock per morsel
    // costs more than its statistics).
    for (uint64_t s = 0; s < LOCK_STRIPES && s < morsels_; ++s) {
        auto g = stripes_[s].lock.lock();
        for (uint64_t i = s; i < morsels_; i += LOCK_STRIPES) {
            if (taken(i)) continue;
            if (decide_from_stats(morsel_stats(morsel_entries(i)[c].cell), op, lit) == StatsDecision::Fails) {
                mask[i] = 0;
                any = true;
            }
        }
    }
    if (!any) return std::nullopt;
    return mask;
}

std::optional<std::vector<uint8_t>> TableSource::keep_mask(std::span<const Program> conjuncts) {
    std::optional<std::vector<uint8_t>> acc;
    auto combine = [&acc](std::vector<uint8_t> mask) {
        if (!acc) {
            acc = std::move(mask);
        } else {
            for (size_t i = 0; i < acc->size(); ++i) (*acc)[i] &= mask[i];
        }
    };
    // Column-literal conjuncts first: zone maps, and the block index for
    // equality. A conjunct whose index does not fit its table ends all
    // pruning, so the zone masks wait until every index was consulted.
    std::vector<std::vector<uint8_t>> zone_masks;
    for (const Program& p : conjuncts) {
        uint64_t c = 0;
        KeyMatch match;
        if (auto m = match_col_cmp_lit(p)) {
            if (auto z = zone_prune(m->index, m->op, *m->lit)) zone_masks.push_back(std::move(*z));
            if (m->op != CmpOp::Eq || !m->lit->is_int_like()) continue;
            c = m->index;
            match = match_values({m->lit->as_int()});
        } else if (p.instrs.size() == 2) {
            const auto* col = p.instrs[0].as<Instr::Col>();
            const auto* isin = p.instrs[1].as<Instr::IsIn>();
            if (!col || !isin || isin->src != col->dst || isin->dst != p.out || !isin->set) continue;
            // An integer set, or the empty set (which keeps nothing whatever its variant).
            const bool empty = isin->set->variant == IsInSet::Variant::Str && isin->set->str.cache_key == is_in_cache_key({});
            if (isin->set->variant != IsInSet::Variant::Int && !empty) continue;
            c = col->index;
            IsInSetRc set = isin->set;
            match = [set](const BlockIndex& idx) {
                std::vector<uint64_t> out;
                for (uint64_t t = 0; t < idx.keys.size(); ++t)
                    if (set->contains_int(idx.keys[t])) out.push_back(t);
                return out;
            };
        } else {
            continue;
        }
        bool any = false;
        auto mask = prune_with(segments_, table_starts_, morsels_, c, match, any);
        if (!mask) return std::nullopt;
        if (any) combine(std::move(*mask));
    }
    for (auto& z : zone_masks) combine(std::move(z));
    return acc;
}

Result<Schema> lookup_fields(const std::vector<std::string>& names, const Schema& schema) {
    Schema out;
    for (const auto& n : names) {
        const SchemaEntry* e = schema.find(n);
        if (!e) return fail(EngineError::type());
        out.push(n, e->kind);
    }
    return out;
}

}  // namespace dravik
