// Pieces the partitioned group-by drivers share: fixed-size maps of key-id
// tuples, the block scatter into 64 hash partitions, output assembly.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "exec/group_part.h"
#include "runtime/stop.h"

namespace dravik::part_detail {

// Whether a serial worker of `rows` rows groups by radix partitions: enough
// rows, at most two keys, no pair aggregate and no text or nested input.
bool radix_admits(uint64_t rows, std::span<const GroupKey> keys, std::span<const AggSpec> aggs,
                  std::span<const Kind> input_kinds);

// Key-id tuples to group numbers in order of first insertion, sized once for
// at most n tuples (never grows). `with_len` folds the tuple length first.
class DynIdMap {
public:
    DynIdMap(uint32_t k, uint64_t n, bool with_len) : k_(k), with_len_(with_len) {
        uint64_t cap = 16;
        while (cap < 2 * n) cap *= 2;
        slots_.assign(cap, 0);
        hashes_.reserve(n);
        ids_.reserve(n * k);
        n_ = n;
    }
    uint64_t hash(const KeyId* t) const {
        uint64_t h = with_len_ ? row_mix(0, k_) : 0;
        for (uint32_t j = 0; j < k_; ++j) h = row_mix(row_mix(h, t[j].word), t[j].tag);
        return row_hash_finish(h);
    }
    // (group, inserted)
    std::pair<uint64_t, bool> find_or_insert(const KeyId* t) {
        const uint64_t h = hash(t);
        const uint64_t mask = slots_.size() - 1;
        for (uint64_t s = h & mask;; s = (s + 1) & mask) {
            const uint32_t e = slots_[s];
            if (e == 0) {
                DV_ASSERT_MSG(hashes_.size() < n_, "map sized for its entries");
                const uint64_t g = hashes_.size();
                hashes_.push_back(h);
                ids_.insert(ids_.end(), t, t + k_);
                slots_[s] = uint32_t(g + 1);
                return {g, true};
            }
            const uint64_t g = e - 1;
            if (hashes_[g] == h && std::equal(t, t + k_, ids_.begin() + g * k_)) return {g, false};
        }
    }
    uint64_t size() const { return hashes_.size(); }

private:
    uint32_t k_;
    bool with_len_;
    uint64_t n_ = 0;
    std::vector<uint32_t> slots_;
    std::vector<uint64_t> hashes_;
    std::vector<KeyId> ids_;
};

template <uint32_t K>
class IdMap : public DynIdMap {
public:
    explicit IdMap(uint64_t n) : DynIdMap(K, n, false) {}
};

Result<std::vector<CellRef>> zero_row_output(const std::vector<CellRef>& columns, std::span<const GroupKey> keys,
                                             std::span<const AggSpec> aggs);
// Output column c is column c of every partition (those with lanes), joined.
Result<std::vector<CellRef>> assemble_partitions(std::vector<std::vector<CellRef>> parts,
                                                 const std::vector<CellRef>& columns, std::span<const GroupKey> keys,
                                                 std::span<const AggSpec> aggs);

template <uint32_t K>
KernelResult<void> scatter_block(const std::vector<CellRef>& block, uint64_t rows, std::span<const GroupKey> keys,
                                 std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                 VmScratch& scratch, std::array<KeyIdList, K>& ids, uint64_t first_global_row,
                                 bool keep_rows, std::vector<ScatterPartition<K>>& parts);
template <uint32_t K>
std::vector<ScatterPartition<K>> new_partitions(std::span<const Kind> input_kinds, uint64_t na);
void update_acc_row(Acc& acc, const ValueColumn& vc, uint64_t i);

// The groups form of one worker: key columns with one row per group, the
// groups' accumulators (group-major), the group count and group-key hashes.
struct GroupsForm {
    std::vector<CellRef> key_columns;
    AccTable accs;
    uint64_t groups = 0;
    std::vector<uint64_t> hashes;
};

// The vector-block path of one worker: block by block, keys decoded, hashed
// by `group_key_hashes` rules and probed into the worker's own slot table;
// aggregates updated a block at a time. `max_slots` gets the final slot count.
Result<GroupsForm> vector_block_groups(const ChunkedTable& blocks, std::span<const GroupKey> keys,
                                       std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                       QueryCtx& ctx, MemBudget* budget, uint64_t& max_slots);

// The merge of one partition's entries from vector-block workers: key values
// compared on the decoded key columns, stored hashes first. `lists[w]` holds
// worker w's group numbers of the partition, `accs` their accumulators in
// entry order (stride per entry), `hashes` their group-key hashes.
Result<std::vector<CellRef>> merge_decoded_groups(const std::vector<const std::vector<CellRef>*>& worker_keys,
                                                  const std::vector<std::vector<uint64_t>>& lists,
                                                  std::vector<Acc>& accs, const std::vector<uint64_t>& hashes,
                                                  std::span<const AggSpec> aggs);

}  // namespace dravik::part_detail
