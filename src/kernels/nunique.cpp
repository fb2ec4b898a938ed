// The distinct count: the serial path with one set per column, the
// partitioned path on scoped threads, and the distinct sets themselves.
#include "kernels/nunique.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "blocks/layout.h"
#include "encode/encode.h"
#include "exec/parallel.h"
#include "kernels/agg_walk.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "scratch/leaf_str_visit.h"
#include "scratch/scratch.h"

namespace dravik {

// Counts distinct values by feeding the valid lanes of a column's leaves into open-addressing
// sets. Where the encoding allows, it works on runs, deltas, narrow codes or packed symbols
// instead of decoded lanes. Large columns are counted by several workers: each scans the whole
// column but keeps only the values of its own hash partition. As equal values fall into the same
// partition, the partial counts add up without a merge. The two set types here, one for 64-bit
// words and one for strings, also answer membership queries.
DV_DISTINCT_SYM8_WALKS(DV_DEFINE_SYM8_WALK)

// ---- Sets ----------------------------------------------------------------------

namespace {
// Capacities are powers of two starting at 16, which lets the probes use size - 1 as a mask.
// Doubling is refused above 2^62, since 2^63 * 2 would wrap to 0.
uint64_t grown_capacity(uint64_t cap) {
    if (cap == 0) return 16;
    if (cap > (uint64_t(1) << 62)) stop("Hash table capacity overflow");
    return cap * 2;
}
}  // namespace

// Slots hold the values themselves and 0 marks an empty one, so the value 0 lives in has_zero_
// instead. The old values are already distinct, so each just takes the first free slot from its
// hash position and count_ does not change.
void DistinctU64Set::grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(grown_capacity(old.size()), 0);
    uint64_t mask = slots_.size() - 1;
    for (uint64_t v : old) {
        if (v == 0) continue;
        uint64_t i = word_hash(v) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = v;
    }
}

// Room for all k values is made before any slot is computed, as if none were duplicates. The mask
// and the prefetched addresses therefore stay valid for the whole batch. For an empty set and k =
// 256, (0 + 256 + 1) * 2 = 514 slots are needed, so the table grows to 1024.
void DistinctU64Set::insert_batch(const uint64_t* v, uint64_t k) {
    if (k == 0) return;
    while ((count_ + k + 1) * 2 > slots_.size()) grow();
    const uint64_t mask = slots_.size() - 1;
    uint64_t at[64];
    while (k > 0) {
        const uint64_t m = k < 64 ? k : 64;
        // Up to 64 start slots are hashed and prefetched before any is probed, so that the cache
        // misses of a group overlap. Only the positions are taken early; the slot contents are
        // read in the next loop, so a duplicate within the group is still found.
        for (uint64_t j = 0; j < m; ++j) {
            at[j] = word_hash(v[j]) & mask;
            __builtin_prefetch(&slots_[at[j]], 1);
        }
        for (uint64_t j = 0; j < m; ++j) {
            const uint64_t x = v[j];
            if (x == 0) {
                has_zero_ = true;
                continue;
            }
            for (uint64_t i = at[j];; i = (i + 1) & mask) {
                if (slots_[i] == x) break;
                if (slots_[i] == 0) {
                    slots_[i] = x;
                    ++count_;
                    break;
                }
            }
        }
        v += m, k -= m;
    }
}

// Probing stops at the value or at the first empty slot. The inserts keep the table at most half
// full, so an empty slot exists and the loop ends.
bool DistinctU64Set::contains(uint64_t v) const {
    if (v == 0) return has_zero_;
    if (slots_.empty()) return false;
    uint64_t mask = slots_.size() - 1;
    for (uint64_t i = word_hash(v) & mask;; i = (i + 1) & mask) {
        if (slots_[i] == v) return true;
        if (slots_[i] == 0) return false;
    }
}

// Stored hashes are reused, so no string is read again. Slots refer to arena_ by offset and can be
// moved as they are.
void DistinctStrSet::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(grown_capacity(old.size()), Slot{0, EMPTY_SLOT, 0});
    uint64_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.off == EMPTY_SLOT) continue;
        uint64_t i = s.hash & mask;
        while (slots_[i].off != EMPTY_SLOT) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

// The hash must be the one str_hash gives for s, because contains starts its probe there; under
// another hash the string could be stored twice or missed. The bytes are copied into arena_, so s
// need not outlive the call.
void DistinctStrSet::insert_hashed(std::string_view s, uint64_t hash) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    uint64_t mask = slots_.size() - 1;
    for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.off == EMPTY_SLOT) {
            slot = Slot{hash, arena_.size(), s.size()};
            arena_.insert(arena_.end(), s.begin(), s.end());
            ++count_;
            return;
        }
        // Hash and length are compared first, so the bytes are read only for a likely match.
        if (slot.hash == hash && slot.len == s.size() && at(slot) == s) return;
    }
}

bool DistinctStrSet::contains(std::string_view s) const {
    if (slots_.empty()) return false;
    uint64_t hash = str_hash(s);
    uint64_t mask = slots_.size() - 1;
    for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.off == EMPTY_SLOT) return false;
        if (slot.hash == hash && slot.len == s.size() && at(slot) == s) return true;
    }
}

// One pass over the bytes serves two hashes: finishing the chunk state picks the partition, and
// mixing in 0xff before finishing gives the hash for the set. Strings of other partitions return
// before the second hash is computed.
void partition_str_insert(NUniquePart& part, std::string_view s) {
    uint64_t chunks = bytes_chunk_hash(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    if (partition_of(hash_finish(chunks), part.parts) != part.index) return;
    part.set.insert_hashed(s, hash_finish(hash_chunk(chunks, 0xff)));
}

// ---- Counting ---------------------------------------------------------------------

namespace {

// Which values a count keeps: all of them (serial), or one partition's.
struct PartSpec {
    uint64_t parts;
    uint64_t part;
};

[[noreturn]] void payload_too_short(uint64_t need, uint64_t have) {
    stop("range end index " + std::to_string(need) + " out of range for slice of length " + std::to_string(have));
}
// Called before reading a payload directly. A null payload passes only when zero bytes are needed.
inline void need_payload(const Cell* c, uint64_t bytes) {
    if (c->payload_len < bytes || (bytes && c->payload == nullptr)) [[unlikely]]
        payload_too_short(bytes, c->payload_len);
}

// Integer values (and Float bit patterns) into a set, all or by partition.
struct U64Sink {
    DistinctU64Set& set;
    const PartSpec* part;
    // Without a part the partitioner is built for one partition and is not consulted, as offer
    // tests part first.
    Partitioner partitioner{part ? part->parts : 1};
    void offer(uint64_t v) {
        if (!part || partitioner.of(v) == part->part) set.insert(v);
    }
};

// Offers base + code for the valid lanes of narrow codes. One-byte codes are
// first reduced to the distinct codes of the leaf; wider ones go to the set in
// batches whose slots are fetched ahead.
template <class T>
void offer_narrow(const T* codes, uint64_t n, int64_t base, const uint8_t* mask, bool masked, U64Sink& sink) {
    if constexpr (sizeof(T) == 1) {
        // A 256-bit map with one bit per possible code. Code 70 sets bit 6 of word 1, and the loop
        // below recovers it as 1 * 64 + 6. With base 1000 it offers 1070 once, however many lanes
        // hold it.
        std::array<uint64_t, 4> seen{};
        if (!masked) {
            for (uint64_t i = 0; i < n; ++i) seen[codes[i] >> 6] |= uint64_t(1) << (codes[i] & 63);
        } else {
            for (uint64_t i = 0; i < n; ++i)
                if (mask_lane(mask, i)) seen[codes[i] >> 6] |= uint64_t(1) << (codes[i] & 63);
        }
        for (uint64_t w = 0; w < 4; ++w)
            for (uint64_t bits = seen[w]; bits; bits &= bits - 1)
                sink.offer(uint64_t(base) + (w * 64 + uint64_t(std::countr_zero(bits))));
    } else {
        uint64_t batch[256];
        uint64_t k = 0;
        for (uint64_t i = 0; i < n; ++i) {
            if (masked && !mask_lane(mask, i)) continue;
            const uint64_t v = uint64_t(base) + uint64_t(codes[i]);
            // The partition filter has to run here because insert_batch goes straight to the set
            // and bypasses offer.
            if (sink.part && sink.partitioner.of(v) != sink.part->part) continue;
            batch[k++] = v;
            if (k == 256) {
                sink.set.insert_batch(batch, k);
                k = 0;
            }
        }
        // Flushes the last partial batch; with k = 0 the call returns at once.
        sink.set.insert_batch(batch, k);
    }
}

// One set serves all leaves, so a value that occurs in several blocks, even under different
// encodings, counts once.
uint64_t count_int_laned(const std::vector<Leaf>& leaves, const PartSpec* part) {
    DistinctU64Set set;
    U64Sink sink{set, part};
    NarrowInts narrow;
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        if (leaf.tag == LeafTag::Cell) {
            const Cell* c = leaf.cell();
            Encoding e = encoding_from_byte(c->encoding);
            if (e == Encoding::Rle) {
                // The header is checked before the run count is read from it, and then the runs it
                // announces are checked. The product is taken in 64 bits so that a large count
                // cannot wrap.
                need_payload(c, RLE_HEADER);
                const uint32_t runs = rle_run_count(c);
                need_payload(c, RLE_HEADER + RLE_RUN_BYTES * uint64_t(runs));
                const uint8_t* m = block_mask(c);
                uint64_t lane = 0;
                for (uint32_t r = 0; r < runs && lane < leaf.lanes; ++r) {
                    // Clips the run to the lanes left in the leaf, so runs adding up to more than
                    // leaf.lanes cannot push the mask lookup past them.
                    uint64_t len = std::min(rle_run_len(c, r), leaf.lanes - lane);
                    // A run contributes its value once, and only if at least one of its lanes is
                    // valid. A run of 3 starting at lane 5 looks at mask lanes 5 to 7 and stops at
                    // the first valid one.
                    bool any = m == nullptr && len > 0;
                    for (uint64_t k = 0; k < len && !any; ++k) any = mask_lane(m, lane + k);
                    if (any) sink.offer(uint64_t(rle_run_value(c, r)));
                    lane += len;
                }
                continue;
            }
            // Delta blocks are walked on their codes; one carrying a mask (a
            // stored record) is decoded instead so its null lanes stay out.
            if (e == Encoding::Delta && block_mask(c) == nullptr) {
                need_payload(c, DELTA_HEADER);
                DeltaView v = delta_view(c);
                int64_t running = v.first;
                if (part) {
                    NUniquePartition np{part->parts, part->part, set};
                    // The first value is stored outside the codes, so it is offered separately and
                    // the walk covers the other leaf.lanes - 1 lanes. The leaf must have at least
                    // one lane, or that count would wrap.
                    np.offer(uint64_t(v.first));
                    unpack_chunks_distinct_part_delta(v.codes, v.codes_len, v.width, leaf.lanes - 1,
                                                      {running, v.min_delta, np});
                } else {
                    set.insert(uint64_t(v.first));
                    unpack_chunks_distinct_delta(v.codes, v.codes_len, v.width, leaf.lanes - 1,
                                                 {running, v.min_delta, set});
                }
                continue;
            }
        }
        auto [width, masked] = leaf_into_int_narrow(leaf, leaf.lanes, narrow, mask);
        switch (width) {
            case NarrowWidth::U8:
                offer_narrow(narrow.codes8.data(), leaf.lanes, narrow.base, mask.data(), masked, sink);
                break;
            case NarrowWidth::U16:
                offer_narrow(narrow.codes16.data(), leaf.lanes, narrow.base, mask.data(), masked, sink);
                break;
            case NarrowWidth::U32:
                offer_narrow(narrow.codes32.data(), leaf.lanes, narrow.base, mask.data(), masked, sink);
                break;
            case NarrowWidth::I64:
                // These are full values rather than offsets, hence the base of 0.
                offer_narrow(narrow.values64.data(), leaf.lanes, 0, mask.data(), masked, sink);
                break;
        }
    }
    return set.size();
}

// Values are compared by bit pattern, so 0.0 and -0.0 count as two, as do NaNs with different
// payloads.
uint64_t count_float(const std::vector<Leaf>& leaves, const PartSpec* part) {
    DistinctU64Set set;
    U64Sink sink{set, part};
    std::vector<double> values;
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        bool masked = leaf_into_float(leaf, leaf.lanes, values, mask);
        if (!masked) {
            for (uint64_t i = 0; i < leaf.lanes; ++i) sink.offer(std::bit_cast<uint64_t>(values[i]));
        } else {
            for (uint64_t i = 0; i < leaf.lanes; ++i)
                if (mask_lane(mask.data(), i)) sink.offer(std::bit_cast<uint64_t>(values[i]));
        }
    }
    return set.size();
}

// There are at most two values, so two flags replace a set and no partition is taken; count_column
// lets one partition do the whole count.
uint64_t count_bool(const std::vector<Leaf>& leaves) {
    bool seen[2] = {false, false};
    std::vector<uint8_t> values, mask;
    for (const Leaf& leaf : leaves) {
        bool masked = leaf_into_bool(leaf, leaf.lanes, values, mask);
        for (uint64_t i = 0; i < leaf.lanes; ++i)
            if (!masked || mask_lane(mask.data(), i)) seen[values[i] != 0] = true;
    }
    return uint64_t(seen[0]) + uint64_t(seen[1]);
}

// The string leaf walk's visitor: every valid lane's bytes into the set, or
// through the partition filter.
struct StrInsertVisitor {
    DistinctStrSet& set;
    NUniquePart* part;
    void on_str(uint64_t, const uint8_t* bytes, uint32_t len) {
        std::string_view s(reinterpret_cast<const char*>(bytes), len);
        if (part) partition_str_insert(*part, s);
        else set.insert(s);
    }
    void on_null(uint64_t) {}
};

uint64_t count_str(const std::vector<Leaf>& leaves, const PartSpec* spec) {
    DistinctStrSet set;
    std::optional<NUniquePart> part;
    // The part holds the same set as the visitor, so the partitioned and serial routes both end in
    // the one size returned below.
    if (spec) part.emplace(NUniquePart{spec->parts, spec->part, set});
    NUniquePart* part_ptr = part ? &*part : nullptr;
    StrInsertVisitor visitor{set, part_ptr};
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        // Sym8For blocks are walked on their packed symbols, while other leaves present their
        // bytes to the visitor. Both routes feed the same set.
        if (leaf.tag == LeafTag::Cell && encoding_from_byte(leaf.cell()->encoding) == Encoding::Sym8For) {
            const Cell* c = leaf.cell();
            if (part_ptr) {
                NUniquePartSym8State st{{}, part_ptr};
                run_sym8for_walk(c, st, unpack_each_distinct_part_sym8, nunique_part_sym8_value);
            } else {
                NUniqueSym8State st{{}, &set};
                run_sym8for_walk(c, st, unpack_each_distinct_sym8, nunique_insert_sym8_value);
            }
            continue;
        }
        leaf_str_visit(leaf, leaf.lanes, mask, visitor);
    }
    return set.size();
}

// The distinct count of a column of a leaf kind (kind already checked).
uint64_t count_column(const CellRef& column, Kind kind, const PartSpec* part) {
    if (column->lanes == 0) return 0;
    std::vector<Leaf> leaves;
    vector_leaves(column.get(), leaves);
    switch (kind) {
        case Kind::Bool:
            // Partition 0 reports the full Bool count and the others report 0, so the sum over
            // partitions stays right.
            return part && part->part != 0 ? 0 : count_bool(leaves);
        case Kind::Float:
            return count_float(leaves, part);
        case Kind::Str:
            return count_str(leaves, part);
        default:
            return count_int_laned(leaves, part);
    }
}

}  // namespace

// Each entry pairs a column with the partition to count, and yields a one-lane Int column. A Table
// column fails the whole call, and counts already made are dropped.
KernelResult<std::vector<CellRef>> n_unique_partition_count(std::vector<std::pair<CellRef, uint64_t>> entries,
                                                            uint64_t parts) {
    std::vector<CellRef> out;
    out.reserve(entries.size());
    for (auto& [column, p] : entries) {
        Kind kind = kind_from_byte(column->kind);
        if (kind == Kind::Table) return fail(KernelError::type());
        PartSpec spec{parts, p};
        out.push_back(int_constant_vector(int64_t(count_column(column, kind, &spec)), 1));
        // Gives up this reference as soon as the column is counted, not when the whole list is
        // done.
        column.reset();
    }
    return out;
}

// Below two workers or PARALLEL_MIN_ROWS lanes, a single set counts the column. Otherwise there is
// one partition per worker, and the partition counts are summed: 3, 0, 2 and 1 from four workers
// give 6.
KernelResult<CellRef> agg_n_unique(const CellRef& column) {
    const uint64_t workers = effective_worker_count(host_resources());
    if (workers < 2 || column->lanes < PARALLEL_MIN_ROWS) {
        // An empty column yields 0 before its kind is looked at, so an empty Table is not an error
        // here.
        if (column->lanes == 0) return int_constant_vector(0, 1);
        Kind kind = kind_from_byte(column->kind);
        if (kind == Kind::Table) return fail(KernelError::type());
        return int_constant_vector(int64_t(count_column(column, kind, nullptr)), 1);
    }
    std::vector<std::pair<CellRef, uint64_t>> entries;
    entries.reserve(workers);
    // The entries share one column by reference; only the partition number differs.
    for (uint64_t p = 0; p < workers; ++p) entries.emplace_back(column, p);
    auto per_thread = scoped_map(std::move(entries), workers, [workers](std::pair<CellRef, uint64_t>&& entry) {
        std::vector<std::pair<CellRef, uint64_t>> one;
        one.push_back(std::move(entry));
        return n_unique_partition_count(std::move(one), workers);
    });
    if (!per_thread) return fail(std::move(per_thread).error());
    uint64_t total = 0;
    for (const std::vector<CellRef>& counts : *per_thread)
        for (const CellRef& c : counts) {
            DV_ASSERT_MSG(c->lanes >= 1, "index < len");
            // The count is read from the child field of the one-lane constant that
            // n_unique_partition_count built.
            total += c->child;
        }
    return int_constant_vector(int64_t(total), 1);
}

}  // namespace dravik
