// Shared sub-plans: a heavy sub-plan (one holding a group-by or a join) that
// occurs more than once in a query is replaced, at every occurrence, by a scan
// of one shared source, so that the query computes it once. Runs once per
// optimize_plan call, before the rounds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "plan/plan.h"

namespace dravik {

// The canonical text of the sub-plan rooted at `plan`: equal texts mean equal
// sub-plans (same shape, fields and leaves).
void plan_fingerprint(const Plan& plan, std::string& out);

// A 128-bit digest of a node's fingerprint, built bottom-up from the node's
// own text and its inputs' digests. Equal fingerprints give equal digests;
// a sub-plan is shared only after its full text is compared as well.
struct FingerprintKey {
    uint64_t a = 0, b = 0;
    bool operator==(const FingerprintKey&) const = default;
};
struct FingerprintKeyHash {
    size_t operator()(const FingerprintKey& k) const { return size_t(k.a ^ (k.b * 0x9e3779b97f4a7c15ull)); }
};

// How often each fingerprint occurs among the nodes of one plan, and the
// digest of every node (by address) for the replacement walk.
struct FingerprintCounts {
    std::unordered_map<FingerprintKey, uint64_t, FingerprintKeyHash> counts;
    std::unordered_map<const Plan*, FingerprintKey> of_node;
    FingerprintKey root;
    // One past the largest id of a shared source already in the plan (a
    // decoded plan may hold some), so new ids never name another sub-plan;
    // nullopt when no id is left above them.
    std::optional<uint64_t> first_free_id = 0;
    bool any_repeated() const;
};

void count_fingerprints(const Plan& plan, FingerprintCounts& counts);
// Whether the sub-plan holds a group-by or a join on its single-input spine.
bool worth_sharing(const Plan& plan);

using SharedIds = std::unordered_map<std::string, uint64_t>;
using SharedPlans = std::unordered_map<uint64_t, std::shared_ptr<const Plan>>;

// Top-down: the outermost repeated sub-plan worth sharing becomes a scan of a
// shared source; ids are dense from `first_free_id` in pre-order of first
// replacement.
// `plan` must be the plan that `counts` was built from (its nodes unmoved).
Plan replace_shared_subplans(Plan plan, const FingerprintCounts& counts, SharedIds& ids, SharedPlans& plans);

// The whole pass: counting, then replacement when some fingerprint repeats.
Plan share_repeated_subplans(Plan plan);

}  // namespace dravik
