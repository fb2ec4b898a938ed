// Shared sub-plans. Fingerprints are texts of the sub-plan's fields in their
// structural debug form; counting works on digests built bottom-up, so both
// walks cost one pass over the plan, and the full texts are written only for
// the candidates that the replacement walk compares.
#include "opt/shared.h"

#include <cstdio>
#include <unordered_set>

#include "blocks/hash.h"
#include "opt/detail/rebuild.h"

namespace dravik {

using opt_detail::make_plan;
using opt_detail::take;

namespace {

// Turns plan nodes into text and digests, and uses both to find and replace repeated sub-plans.
// count_fingerprints must run first: it finds the first free shared id, then records a digest for
// each node under the node's address. The Replacer then walks from the root, looks up each input's
// digest before moving that input, and writes the full text only where a digest occurs at least
// twice and the sub-plan is worth sharing. That text selects the id, and the id selects the one
// stored plan that all its occurrences point to. own_text serves both the digests and the full
// texts, so a field left out of it would make different nodes look equal.
void quoted(std::string& out, std::string_view s) { debug_append_str(out, s); }

void u64_text(std::string& out, uint64_t v) { out += std::to_string(v); }

template <class T, class F>
void list_text(std::string& out, const std::vector<T>& items, F&& item) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        item(items[i]);
    }
    out += ']';
}

void pair_text(std::string& out, const std::string& a, const std::string& b) {
    out += '(';
    quoted(out, a);
    out += ", ";
    quoted(out, b);
    out += ')';
}

void pairs_text(std::string& out, const std::vector<NamePair>& pairs) {
    list_text(out, pairs, [&](const NamePair& p) { pair_text(out, p.first, p.second); });
}

void exprs_text(std::string& out, const std::vector<Expr>& exprs) {
    list_text(out, exprs, [&](const Expr& e) { debug_append(out, e); });
}

void csv_options_text(std::string& out, const CsvOptions& o) {
    out += "CsvOptions { kind_overrides: ";
    list_text(out, o.kind_overrides, [&](const std::pair<std::string, Kind>& k) {
        out += '(';
        quoted(out, k.first);
        out += ", ";
        debug_append(out, k.second);
        out += ')';
    });
    out += ", infer_rows: ";
    u64_text(out, o.infer_rows);
    out += o.has_header ? ", has_header: true" : ", has_header: false";
    out += ", delimiter: ";
    u64_text(out, o.delimiter);
    out += " }";
}

void scan_text(std::string& out, const Plan::Scan& n) {
    out += "scan:";
    const ScanSource& src = n.source;
    if (auto* t = src.as<ScanSource::Table>()) {
        char buf[32];
        // A table is identified by its address, so two scans match only when they hold the same
        // table object.
        std::snprintf(buf, sizeof buf, "table@0x%llx", (unsigned long long)(uintptr_t)t->table.get());
        out += buf;
    } else if (auto* c = src.as<ScanSource::Csv>()) {
        out += "csv:";
        out += c->path;
        // Different options read the same file differently.
        csv_options_text(out, c->options);
    } else if (auto* nv = src.as<ScanSource::Native>()) {
        out += "native:";
        out += nv->path;
    } else if (auto* p = src.as<ScanSource::Parquet>()) {
        out += "parquet:";
        out += p->path;
    } else if (auto* d = src.as<ScanSource::Dataset>()) {
        out += "dataset:";
        out += d->path;
        out += '#';
        u64_text(out, d->column_index);
    } else {
        out += "shared#";
        // The id alone stands for a shared source; its plan is not written out.
        u64_text(out, src.as<ScanSource::Shared>()->id);
    }
    out += '(';
    list_text(out, n.schema.entries, [&](const SchemaEntry& e) {
        out += '(';
        quoted(out, e.name);
        out += ", ";
        debug_append(out, e.kind);
        out += ')';
    });
    out += ',';
    // Some and None keep a scan without a column list apart from one whose list is empty. The
    // predicate and the limit below follow the same scheme, so a limit of 5 reads Some(5).
    if (n.columns) {
        out += "Some(";
        list_text(out, *n.columns, [&](const std::string& c) { quoted(out, c); });
        out += ')';
    } else {
        out += "None";
    }
    out += ',';
    if (n.predicate) {
        out += "Some(";
        debug_append(out, *n.predicate);
        out += ')';
    } else {
        out += "None";
    }
    out += ',';
    if (n.limit) {
        out += "Some(";
        u64_text(out, *n.limit);
        out += ')';
    } else {
        out += "None";
    }
    out += ')';
}

// The node's own part of its fingerprint: everything before its inputs.
void own_text(const Plan& plan, std::string& out) {
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Plan::Scan>) {
                scan_text(out, n);
            } else if constexpr (std::is_same_v<T, Plan::Select>) {
                out += "select";
                exprs_text(out, n.exprs);
            } else if constexpr (std::is_same_v<T, Plan::WithColumns>) {
                out += "with";
                exprs_text(out, n.exprs);
            } else if constexpr (std::is_same_v<T, Plan::Filter>) {
                out += "filter";
                debug_append(out, n.predicate);
            } else if constexpr (std::is_same_v<T, Plan::GroupBy>) {
                out += "group";
                exprs_text(out, n.keys);
                exprs_text(out, n.aggs);
            } else if constexpr (std::is_same_v<T, Plan::Sort>) {
                out += "sort";
                list_text(out, n.keys, [&](const SortKey& k) { debug_append(out, k); });
            } else if constexpr (std::is_same_v<T, Plan::Slice>) {
                out += "slice";
                u64_text(out, n.offset);
                out += ',';
                u64_text(out, n.len);
            } else if constexpr (std::is_same_v<T, Plan::Join>) {
                out += "join";
                pairs_text(out, n.on);
                out += join_kind_name(n.kind);
            } else if constexpr (std::is_same_v<T, Plan::JoinAsof>) {
                out += "asof";
                pair_text(out, n.left_on, n.right_on);
                pairs_text(out, n.by);
                out += asof_strategy_name(n.strategy);
                if (n.tolerance) {
                    out += "Some(";
                    out += std::to_string(*n.tolerance);
                    out += ')';
                } else {
                    out += "None";
                }
            } else {
                // A union has no fields of its own; only its inputs tell two unions apart.
                out += "union";
            }
            // Opens the input list that plan_fingerprint closes after the last input. Scans have
            // no inputs and get neither bracket.
            if constexpr (!std::is_same_v<T, Plan::Scan>) out += '[';
        },
        plan.node());
}

// Calls f(const Plan&) on each input in order.
template <class F>
void for_each_input(const Plan& plan, F&& f) {
    std::visit(
        [&](const auto& n) {
            // A Scan matches none of these branches, so f is not called and the walks end there.
            if constexpr (requires { n.input; }) {
                f(*n.input);
            } else if constexpr (requires { n.left; }) {
                f(*n.left);
                f(*n.right);
            } else if constexpr (requires { n.inputs; }) {
                for (const Plan& p : n.inputs) f(p);
            }
        },
        plan.node());
}

// Hashes eight bytes at a time, then the zero-padded tail, then the length. A text of 11 bytes
// gives one full word, a tail of 3 bytes and the number 11. The length separates texts that differ
// only in trailing zero bytes, which the padding would otherwise make equal.
uint64_t seeded_bytes_hash(uint64_t seed, std::string_view s) {
    uint64_t h = seed;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size();
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = hash_chunk(h, w);
        p += 8, n -= 8;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    return hash_chunk(hash_chunk(h, w), s.size());
}

// Raises c.first_free_id above the ids of the shared sources in the plan,
// those inside shared sub-plans included. One walk over every node; each
// shared sub-plan is entered once however often it is referenced.
void note_shared_ids(const Plan& root, FingerprintCounts& c) {
    std::unordered_set<const Plan*> entered;
    std::vector<const Plan*> stack{&root};
    while (!stack.empty()) {
        const Plan* p = stack.back();
        stack.pop_back();
        for_each_input(*p, [&](const Plan& in) { stack.push_back(&in); });
        const auto* scan = p->as<Plan::Scan>();
        const auto* shared = scan ? scan->source.as<ScanSource::Shared>() : nullptr;
        if (!shared) continue;
        // Ids 3, 7 and 5 met in that order give 4, then 8, and 8 stays. Once the largest possible
        // id has been seen the value is nullopt, and the first test keeps it so for the rest of
        // the walk.
        if (c.first_free_id && shared->id >= *c.first_free_id)
            c.first_free_id = shared->id == UINT64_MAX ? std::nullopt : std::optional<uint64_t>(shared->id + 1);
        if (shared->plan && entered.insert(shared->plan.get()).second) stack.push_back(shared->plan.get());
    }
}

// Digests the node and, recursively, everything below it. The scratch string is shared by the
// whole recursion to reuse its storage, so the node's own text must be hashed before the first
// input is visited and overwrites it.
FingerprintKey count_rec(const Plan& plan, FingerprintCounts& c, std::string& scratch) {
    scratch.clear();
    own_text(plan, scratch);
    // Two seeds over the same text give the two halves of the key.
    FingerprintKey k{seeded_bytes_hash(0x243f6a8885a308d3ull, scratch), seeded_bytes_hash(0x13198a2e03707344ull, scratch)};
    uint32_t i = 0;
    for_each_input(plan, [&](const Plan& in) {
        FingerprintKey ck = count_rec(in, c, scratch);
        // The input's position is mixed in, so a join of A with B and a join of B with A get
        // different digests.
        k.a = hash_chunk(hash_chunk(k.a, ck.a ^ i), ck.b);
        k.b = hash_chunk(hash_chunk(k.b, ck.b + i), ck.a);
        ++i;
    });
    k.a = hash_finish(k.a);
    k.b = hash_finish(k.b ^ i);
    c.counts[k] += 1;
    // Keyed by address: the entry is useful only while the node stays where it was counted.
    c.of_node[&plan] = k;
    return k;
}

// Carries the state of one replacement walk. It owns nothing: the counts are only read, while the
// ids and plans belong to the caller and grow as sub-plans are replaced.
struct Replacer {
    const FingerprintCounts& counts;
    SharedIds& ids;
    SharedPlans& plans;

    FingerprintKey key_of(const Plan& p) const {
        auto it = counts.of_node.find(&p);
        DV_ASSERT_MSG(it != counts.of_node.end(), "every node of the plan was counted");
        return it->second;
    }

    // Replaces this sub-plan or descends into its inputs. The key comes in as an argument because
    // the plan is passed by value, and its new address is not in of_node.
    Plan run(Plan plan, FingerprintKey key) {
        auto it = counts.counts.find(key);
        // The id test keeps the addition below from wrapping. With a first free id two below the
        // maximum, replacement goes on while ids holds 0 or 1 entries and stops at 2; the walk
        // then descends as if nothing repeated.
        if (it != counts.counts.end() && it->second >= 2 && counts.first_free_id &&
            UINT64_MAX - *counts.first_free_id > ids.size() && worth_sharing(plan)) {
            auto schema = plan_schema(plan);
            if (!schema) return plan;  // left for the driver's type check
            std::string fp;
            plan_fingerprint(plan, fp);
            // A text seen before yields its existing id. A new one gets the first free id plus the
            // number of texts so far, so starting from 0 the ids run 0, 1, 2. Two sub-plans with
            // equal digests but different texts get separate ids here.
            auto [id_it, fresh] = ids.try_emplace(std::move(fp), *counts.first_free_id + ids.size());
            uint64_t id = id_it->second;
            std::shared_ptr<const Plan>& handle = plans[id];
            // The first occurrence becomes the stored plan and later ones are dropped in favour of
            // it. The schema and the text are taken above because this moves the plan away. The
            // stored plan is not walked further, so repeats inside it stay as they are.
            if (!handle) handle = std::make_shared<const Plan>(std::move(plan));
            return make_plan(Plan::Scan{std::nullopt, std::move(*schema), std::nullopt,
                                        ScanSource{ScanSource::Shared{handle, id}}, std::nullopt});
        }
        if (plan.is<Plan::Scan>()) return plan;
        Plan::Node node = std::move(plan).into_node();
        std::visit(
            [&](auto& n) {
                auto box = [&](PlanBox& b) {
                    // The digest must be read before take moves the input out of the address it
                    // was counted under.
                    FingerprintKey k = key_of(*b);
                    b = PlanBox(run(take(b), k));
                };
                if constexpr (requires { n.input; }) {
                    box(n.input);
                } else if constexpr (requires { n.left; }) {
                    box(n.left);
                    box(n.right);
                } else if constexpr (requires { n.inputs; }) {
                    for (Plan& p : n.inputs) {
                        // The same order as for boxed inputs: look up by address first, then move.
                        FingerprintKey k = key_of(p);
                        p = run(std::move(p), k);
                    }
                }
            },
            node);
        return make_plan(std::move(node));
    }
};

}  // namespace

// Appends to the text without clearing it, which lets the recursion write all nodes into one
// string. A single input reads [A], the two inputs of a join [A|B], and a union's inputs [A|B|]
// with a bar after each.
void plan_fingerprint(const Plan& plan, std::string& out) {
    own_text(plan, out);
    if (plan.is<Plan::Scan>()) return;
    bool two = plan.is<Plan::Join>() || plan.is<Plan::JoinAsof>();
    bool many = plan.is<Plan::Union>();
    uint32_t i = 0;
    for_each_input(plan, [&](const Plan& in) {
        if (two && i == 1) out += '|';
        plan_fingerprint(in, out);
        if (many) out += '|';
        ++i;
    });
    out += ']';
}

bool FingerprintCounts::any_repeated() const {
    // Repeated plain scans count too, so true does not yet mean that something will be shared;
    // worth_sharing decides that for each candidate.
    for (const auto& [_, n] : counts)
        if (n >= 2) return true;
    return false;
}

// Adds to whatever the counts already hold, so it needs a fresh object; counting a plan twice into
// one would make every node look repeated.
void count_fingerprints(const Plan& plan, FingerprintCounts& counts) {
    note_shared_ids(plan, counts);
    std::string scratch;
    counts.root = count_rec(plan, counts, scratch);
}

bool worth_sharing(const Plan& plan) {
    const Plan* p = &plan;
    while (true) {
        switch (p->tag()) {
            case PlanTag::Select: p = &*p->as<Plan::Select>()->input; break;
            case PlanTag::WithColumns: p = &*p->as<Plan::WithColumns>()->input; break;
            case PlanTag::Filter: p = &*p->as<Plan::Filter>()->input; break;
            case PlanTag::Sort: p = &*p->as<Plan::Sort>()->input; break;
            case PlanTag::Slice: p = &*p->as<Plan::Slice>()->input; break;
            case PlanTag::GroupBy:
            case PlanTag::Join:
            case PlanTag::JoinAsof: return true;
            case PlanTag::Scan: return false;
            // A union ends the single path, so each input is examined on its own. One heavy input
            // is enough, and a union without inputs is not worth sharing.
            case PlanTag::Union:
                for (const Plan& in : p->as<Plan::Union>()->inputs)
                    if (worth_sharing(in)) return true;
                return false;
        }
    }
}

Plan replace_shared_subplans(Plan plan, const FingerprintCounts& counts, SharedIds& ids, SharedPlans& plans) {
    Replacer r{counts, ids, plans};
    // Moving the plan changes the root's address, so its digest is handed over from the counts;
    // the nodes below are still looked up by address.
    return r.run(std::move(plan), counts.root);
}

Plan share_repeated_subplans(Plan plan) {
    FingerprintCounts counts;
    count_fingerprints(plan, counts);
    // With no digest occurring twice the plan goes back untouched, without the replacement walk.
    if (!counts.any_repeated()) return plan;
    SharedIds ids;
    SharedPlans plans;
    return replace_shared_subplans(std::move(plan), counts, ids, plans);
}

}  // namespace dravik
