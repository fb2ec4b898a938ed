// The byte primitives of the plan wire form and its plan-node grammar: framing,
// plan nodes, scan sources and schemas. Expressions are in wire_expr.cpp, the
// checked rebuild of a decoded plan in wire_check.cpp.
#include "dist/wire.h"

#include <cstring>

#include "blocks/leb128.h"
#include "blocks/utf8.h"

namespace dravik {

namespace {

// Shared by the readers, the encoder's refusals and make_node, so a caller sees the same error
// whichever check refused the input.
std::unexpected<KernelError> bad() { return fail(KernelError::type()); }

// Plan node tags on the wire (not the in-memory variant order).
enum WirePlan : uint8_t {
    // These numbers are the format itself, so changing one changes the meaning of plans already
    // encoded. decode_plan_node uses W_ASOF_FULL as its upper bound, so a tag above 10 needs that
    // bound raised as well as a case in read_plan_body.
    W_SCAN = 0,
    W_SELECT = 1,
    W_WITH_COLUMNS = 2,
    W_FILTER = 3,
    W_GROUP_BY = 4,
    W_SORT = 5,
    W_SLICE = 6,
    W_JOIN = 7,
    W_ASOF = 8,
    W_UNION = 9,
    W_ASOF_FULL = 10,
};

// Scan source tags on the wire.
enum WireSource : uint8_t { S_CSV = 1, S_NATIVE = 2, S_PARQUET = 3, S_SHARED = 4, S_DATASET = 5 };

}  // namespace

// ---------------------------------------------------------------- writers

void write_varint(WireBuf& out, uint64_t v) {
    // Seven bits go out per byte, lowest first, and a set high bit means another byte follows. 300
    // gives 0xAC (0x2C with the high bit set) and then 300 >> 7 = 2, so two bytes; 127 fits in
    // one, and the largest 64-bit value takes ten.
    while (v >= 0x80) {
        out.push_back(uint8_t(v) | 0x80);
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

// The prefix counts bytes, not characters. The content is written without a check, while
// read_string accepts it back only as valid UTF-8.
void write_bytes(WireBuf& out, std::string_view bytes) {
    write_varint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

namespace {
// Shifting instead of copying memory puts the lowest byte first whatever the byte order of the
// host.
void write_u64le(WireBuf& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

// A present value takes a fixed eight bytes after the flag, so it pairs with read_opt_u64.
// Optional values written as a flag and a varint, such as a scan limit, need read_opt_varint
// instead.
void write_opt_u64(WireBuf& out, std::optional<uint64_t> v) {
    out.push_back(v ? 1 : 0);
    if (v) write_u64le(out, *v);
}

// The cast keeps the two's complement bits, so -1 is written as eight 0xFF bytes and read_i64
// casts it back to -1.
void write_i64(WireBuf& out, int64_t v) { write_u64le(out, uint64_t(v)); }

// The raw bits are sent rather than a decimal text, so negative zero, infinities and NaN keep
// their bit patterns through read_f64.
void write_f64(WireBuf& out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    write_u64le(out, bits);
}

// ---------------------------------------------------------------- readers

KernelResult<uint8_t> read_byte(PlanReader& r) {
    // The position moves only after the bound check, so a failed read leaves the cursor where it
    // was.
    if (r.pos >= r.length) return bad();
    return r.bytes[r.pos++];
}

KernelResult<bool> read_flag(PlanReader& r) {
    uint8_t b = DV_TRY(read_byte(r));
    // Values from 2 to 255 are refused instead of being taken as true, so each flag has a single
    // accepted encoding per value.
    if (b > 1) return bad();
    return b == 1;
}

namespace {
KernelResult<uint64_t> read_u64le(PlanReader& r) {
    // The loop below indexes the buffer directly, without read_byte's bound check, so all eight
    // bytes must be known to be there first.
    if (r.remaining() < 8) return bad();
    uint64_t v = 0;
    // The byte is widened before the shift: left as a promoted int, it could not be shifted by 32
    // or more.
    for (int i = 0; i < 8; ++i) v |= uint64_t(r.bytes[r.pos + i]) << (8 * i);
    r.pos += 8;
    return v;
}
}  // namespace

KernelResult<int64_t> read_i64(PlanReader& r) { return int64_t(DV_TRY(read_u64le(r))); }

KernelResult<double> read_f64(PlanReader& r) {
    uint64_t bits = DV_TRY(read_u64le(r));
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

KernelResult<uint64_t> read_varint(PlanReader& r) {
    // There are two ways to fail here: the input runs out inside read_byte, which DV_TRY passes
    // on, or read_leb128 returns an empty optional, which the next line turns into the same error.
    const std::optional<uint64_t> v = DV_TRY(read_leb128([&] { return read_byte(r); }));
    if (!v) return bad();
    return *v;
}

KernelResult<uint64_t> read_len(PlanReader& r) {
    uint64_t n = DV_TRY(read_varint(r));
    // An encoded string, name pair, sort key or plan node takes at least one byte, so a count
    // above the unread bytes cannot be met. With 3 bytes left, a count of 1000 is refused here,
    // before a caller reserves room for 1000 elements.
    if (n > r.remaining()) return bad();
    return n;
}

KernelResult<std::string> read_string(PlanReader& r) {
    uint64_t n = DV_TRY(read_len(r));
    // read_len has already shown that n bytes are left, so the range from p to p + n lies inside
    // the input. The position moves past them only once the text is accepted.
    const uint8_t* p = r.bytes + r.pos;
    if (!utf8_valid(p, n)) return bad();
    r.pos += n;
    return std::string(reinterpret_cast<const char*>(p), size_t(n));
}

KernelResult<Kind> read_kind(PlanReader& r) {
    uint8_t b = DV_TRY(read_byte(r));
    // The mask 0x7001f has bits 0 to 4 and 16 to 18 set, and those are the accepted kind bytes. 17
    // passes because the mask shifted right by 17 is 3, which is odd; 5 fails because bit 5 is
    // clear. The test against 18 comes first and keeps the shift below the 32-bit width. A new
    // Kind value needs its bit added here.
    if (b > 18 || !((uint32_t(0x7001f) >> b) & 1)) return bad();
    return Kind(b);
}

KernelResult<std::optional<uint64_t>> read_opt_varint(PlanReader& r) {
    // An absent value is a success holding an empty optional; a failed read is the error side of
    // the result. Callers must keep the two apart.
    if (!DV_TRY(read_flag(r))) return std::optional<uint64_t>();
    return std::optional<uint64_t>(DV_TRY(read_varint(r)));
}

KernelResult<std::optional<uint64_t>> read_opt_u64(PlanReader& r) {
    if (!DV_TRY(read_flag(r))) return std::optional<uint64_t>();
    return std::optional<uint64_t>(DV_TRY(read_u64le(r)));
}

KernelResult<std::optional<std::vector<std::string>>> read_opt_strings(PlanReader& r) {
    using Out = std::optional<std::vector<std::string>>;
    // Flag 0 gives no list at all, while flag 1 with a count of 0 gives an empty list. For scan
    // columns the two stay distinct through the round trip.
    if (!DV_TRY(read_flag(r))) return Out();
    uint64_t n = DV_TRY(read_len(r));
    std::vector<std::string> names;
    names.reserve(n);
    for (uint64_t i = 0; i < n; ++i) names.push_back(DV_TRY(read_string(r)));
    return Out(std::move(names));
}

// ---------------------------------------------------------------- schemas

void write_schema(WireBuf& out, const Schema& s) {
    // Entry order is part of what is sent: read_schema pushes the entries back in the same order.
    write_varint(out, s.size());
    for (const auto& e : s.entries) {
        write_bytes(out, e.name);
        // The in-memory value of Kind is the wire value, so renumbering that enum changes the
        // format and must be matched by the mask in read_kind.
        out.push_back(uint8_t(e.kind));
    }
}

KernelResult<Schema> read_schema(PlanReader& r) {
    uint64_t n = DV_TRY(read_len(r));
    Schema s;
    s.entries.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        std::string name = DV_TRY(read_string(r));
        Kind k = DV_TRY(read_kind(r));
        s.push(std::move(name), k);
    }
    return s;
}

// ---------------------------------------------------------------- encoder

namespace {

// The count comes first because the expressions carry no end marker; read_exprs relies on it to
// know where the next field starts.
void write_exprs(WireBuf& out, const std::vector<Expr>& exprs) {
    write_varint(out, exprs.size());
    for (const Expr& e : exprs) encode_expr(out, e);
}

void write_pairs(WireBuf& out, const std::vector<NamePair>& pairs) {
    write_varint(out, pairs.size());
    for (const auto& [l, rn] : pairs) {
        write_bytes(out, l);
        write_bytes(out, rn);
    }
}

// Writes the source tag and then its fields in the order decode_scan_source reads them. On failure
// the bytes already appended stay in the buffer, so a caller must drop the buffer, as encode_plan
// does by returning the error instead.
KernelResult<void> encode_source(WireBuf& out, const ScanSource& src) {
    if (const auto* c = src.as<ScanSource::Csv>()) {
        out.push_back(S_CSV);
        write_bytes(out, c->path);
        out.push_back(c->options.delimiter);
        out.push_back(c->options.has_header ? 1 : 0);
        write_varint(out, c->options.infer_rows);
        write_varint(out, c->options.kind_overrides.size());
        for (const auto& [name, kind] : c->options.kind_overrides) {
            write_bytes(out, name);
            out.push_back(uint8_t(kind));
        }
        write_schema(out, c->schema);
    } else if (const auto* n = src.as<ScanSource::Native>()) {
        // Native and Parquet sources have the same layout after the tag, so the tag alone tells
        // them apart when decoding.
        out.push_back(S_NATIVE);
        write_bytes(out, n->path);
        write_schema(out, n->schema);
    } else if (const auto* p = src.as<ScanSource::Parquet>()) {
        out.push_back(S_PARQUET);
        write_bytes(out, p->path);
        write_schema(out, p->schema);
    } else if (const auto* s = src.as<ScanSource::Shared>()) {
        out.push_back(S_SHARED);
        write_varint(out, s->id);
        // The sub-plan is written in full at each place it is used, not just the first time. The
        // id lets check_decoded_plan compare the copies and refuse two different plans under one
        // id.
        DV_TRY_VOID(encode_plan_node(out, *s->plan));
    } else if (const auto* d = src.as<ScanSource::Dataset>()) {
        out.push_back(S_DATASET);
        write_bytes(out, d->path);
        write_varint(out, d->column_index);
        write_schema(out, d->schema);
    } else {
        return bad();  // an in-memory table has no wire form
    }
    return {};
}

KernelResult<void> encode_asof(WireBuf& out, const Plan::JoinAsof& n) {
    // A backward join without tolerance leaves out its last two fields under the tag W_ASOF, and
    // read_asof fills in those same defaults. Any other strategy, or any tolerance, takes the full
    // tag, so nothing is lost by the choice.
    bool short_form = n.strategy == AsofStrategy::Backward && !n.tolerance;
    out.push_back(short_form ? W_ASOF : W_ASOF_FULL);
    DV_TRY_VOID(encode_plan_node(out, *n.left));
    DV_TRY_VOID(encode_plan_node(out, *n.right));
    write_bytes(out, n.left_on);
    write_bytes(out, n.right_on);
    write_pairs(out, n.by);
    if (!short_form) {
        out.push_back(uint8_t(n.strategy));
        // The signed tolerance travels as its unsigned bit pattern, and read_asof casts it back to
        // the same signed value.
        write_opt_u64(out, n.tolerance ? std::optional<uint64_t>(uint64_t(*n.tolerance)) : std::nullopt);
    }
    return {};
}

}  // namespace

// Writes a node as its tag, its input plans and then its own fields, recursing for the inputs; a
// scan has a source in their place. The field order must match the read function for the same tag,
// since nothing in the bytes marks a field. A failure below stops the whole encoding and leaves a
// partial buffer.
KernelResult<void> encode_plan_node(WireBuf& out, const Plan& plan) {
    switch (plan.tag()) {
        case PlanTag::Scan: {
            const auto& n = *plan.as<Plan::Scan>();
            out.push_back(W_SCAN);
            DV_TRY_VOID(encode_source(out, n.source));
            // This schema is sent in addition to the one inside the source. The later check
            // compares the two and refuses the plan when they differ.
            write_schema(out, n.schema);
            // The flag, count and names are written by hand in the layout read_opt_strings
            // expects. The predicate and the limit below follow the same pattern of a flag and
            // then the value.
            out.push_back(n.columns ? 1 : 0);
            if (n.columns) {
                write_varint(out, n.columns->size());
                for (const auto& c : *n.columns) write_bytes(out, c);
            }
            out.push_back(n.predicate ? 1 : 0);
            if (n.predicate) encode_expr(out, *n.predicate);
            out.push_back(n.limit ? 1 : 0);
            // This is a varint, unlike the fixed eight bytes of write_opt_u64, because read_scan
            // fetches it with read_opt_varint.
            if (n.limit) write_varint(out, *n.limit);
            return {};
        }
        case PlanTag::Select: {
            const auto& n = *plan.as<Plan::Select>();
            out.push_back(W_SELECT);
            DV_TRY_VOID(encode_plan_node(out, *n.input));
            write_exprs(out, n.exprs);
            return {};
        }
        case PlanTag::WithColumns: {
            const auto& n = *plan.as<Plan::WithColumns>();
            out.push_back(W_WITH_COLUMNS);
            DV_TRY_VOID(encode_plan_node(out, *n.input));
            write_exprs(out, n.exprs);
            return {};
        }
        case PlanTag::Filter: {
            const auto& n = *plan.as<Plan::Filter>();
            out.push_back(W_FILTER);
            DV_TRY_VOID(encode_plan_node(out, *n.input));
            encode_expr(out, n.predicate);
            return {};
        }
        case PlanTag::GroupBy: {
            const auto& n = *plan.as<Plan::GroupBy>();
            out.push_back(W_GROUP_BY);
            DV_TRY_VOID(encode_plan_node(out, *n.input));
            write_exprs(out, n.keys);
            write_exprs(out, n.aggs);
            return {};
        }
        case PlanTag::Sort: {
            const auto& n = *plan.as<Plan::Sort>();
            out.push_back(W_SORT);
            DV_TRY_VOID(encode_plan_node(out, *n.input));
            write_varint(out, n.keys.size());
            for (const SortKey& k : n.keys) {
                write_bytes(out, k.name);
                out.push_back(k.descending ? 1 : 0);
            }
            return {};
        }
        case PlanTag::Slice: {
            const auto& n = *plan.as<Plan::Slice>();
            out.push_back(W_SLICE);
            DV_TRY_VOID(encode_plan_node(out, *n.input));
            write_varint(out, n.offset);
            write_varint(out, n.len);
            return {};
        }
        case PlanTag::Join: {
            const auto& n = *plan.as<Plan::Join>();
            out.push_back(W_JOIN);
            DV_TRY_VOID(encode_plan_node(out, *n.left));
            DV_TRY_VOID(encode_plan_node(out, *n.right));
            write_pairs(out, n.on);
            // The enum's own number is sent, and read_join accepts 0 to 3. A new or reordered
            // JoinKind therefore affects the format and that limit.
            out.push_back(uint8_t(n.kind));
            return {};
        }
        case PlanTag::JoinAsof: return encode_asof(out, *plan.as<Plan::JoinAsof>());
        case PlanTag::Union: {
            const auto& n = *plan.as<Plan::Union>();
            out.push_back(W_UNION);
            // The count has to precede the inputs here, since the number of child plans varies;
            // the other nodes have a number of inputs fixed by their tag.
            write_varint(out, n.inputs.size());
            for (const Plan& in : n.inputs) DV_TRY_VOID(encode_plan_node(out, in));
            return {};
        }
    }
    // Reached only if the tag matches none of the cases, as each of them returns.
    return bad();
}

KernelResult<WireBuf> encode_plan(const Plan& plan) {
    WireBuf out;
    out.reserve(256);
    // The magic is four characters without a terminating zero. With the version byte it makes a
    // five-byte header, so the root node starts at offset 5, where deserialize_plan places its
    // reader.
    out.insert(out.end(), PLAN_WIRE_MAGIC, PLAN_WIRE_MAGIC + 4);
    out.push_back(PLAN_WIRE_VERSION);
    DV_TRY_VOID(encode_plan_node(out, plan));
    return out;
}

// ---------------------------------------------------------------- decoder

namespace {

// Wraps a decoded node; a depth refusal of the node builder is malformed
// input like every other.
KernelResult<Plan> make_node(Plan::Node node) {
    auto p = Plan::make(std::move(node));
    if (!p) return bad();
    return std::move(*p);
}

KernelResult<std::vector<Expr>> read_exprs(PlanReader& r) {
    uint64_t n = DV_TRY(read_len(r));
    std::vector<Expr> out;
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) out.push_back(DV_TRY(decode_expr(r)));
    return out;
}

KernelResult<std::vector<NamePair>> read_pairs(PlanReader& r) {
    uint64_t n = DV_TRY(read_len(r));
    std::vector<NamePair> out;
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        std::string l = DV_TRY(read_string(r));
        std::string rn = DV_TRY(read_string(r));
        out.emplace_back(std::move(l), std::move(rn));
    }
    return out;
}

// Going back through decode_plan_node makes each nested input count towards the depth limit.
KernelResult<PlanBox> read_input(PlanReader& r) { return PlanBox(DV_TRY(decode_plan_node(r))); }

// Each field is read in its own statement, in wire order. The members of Plan::Scan are declared
// in another order, limit first, so reading inside the braces would consume the bytes in the wrong
// order. Keeping the readers out of line gives each node kind its own stack frame, so a nesting
// level does not pay for the locals of every kind.
[[gnu::noinline]] KernelResult<Plan> read_scan(PlanReader& r) {
    ScanSource source = DV_TRY(decode_scan_source(r));
    Schema schema = DV_TRY(read_schema(r));
    auto columns = DV_TRY(read_opt_strings(r));
    std::optional<Expr> predicate = DV_TRY(read_opt_expr(r));
    std::optional<uint64_t> limit = DV_TRY(read_opt_varint(r));
    return make_node(Plan::Scan{limit, std::move(schema), std::move(columns), std::move(source), std::move(predicate)});
}

// Serves both Select and WithColumns, which have the same wire layout and the same members, so the
// template argument decides which node is built.
template <class Node>
[[gnu::noinline]] KernelResult<Plan> read_projection(PlanReader& r) {
    PlanBox input = DV_TRY(read_input(r));
    std::vector<Expr> exprs = DV_TRY(read_exprs(r));
    return make_node(Node{std::move(exprs), std::move(input)});
}

[[gnu::noinline]] KernelResult<Plan> read_filter(PlanReader& r) {
    PlanBox input = DV_TRY(read_input(r));
    Expr pred = DV_TRY(decode_expr(r));
    return make_node(Plan::Filter{std::move(pred), std::move(input)});
}

[[gnu::noinline]] KernelResult<Plan> read_group_by(PlanReader& r) {
    PlanBox input = DV_TRY(read_input(r));
    // Keys and aggregates are two lists back to back, each with its own count. Swapping these two
    // reads would still parse but exchange their roles.
    std::vector<Expr> keys = DV_TRY(read_exprs(r));
    std::vector<Expr> aggs = DV_TRY(read_exprs(r));
    return make_node(Plan::GroupBy{std::move(keys), std::move(aggs), std::move(input)});
}

[[gnu::noinline]] KernelResult<Plan> read_sort(PlanReader& r) {
    PlanBox input = DV_TRY(read_input(r));
    uint64_t n = DV_TRY(read_len(r));
    std::vector<SortKey> keys;
    keys.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        std::string name = DV_TRY(read_string(r));
        bool desc = DV_TRY(read_flag(r));
        keys.push_back(SortKey{std::move(name), desc});
    }
    return make_node(Plan::Sort{std::move(keys), std::move(input)});
}

// Offset and length may be any value a varint can carry; they are not compared with a row count
// here.
[[gnu::noinline]] KernelResult<Plan> read_slice(PlanReader& r) {
    PlanBox input = DV_TRY(read_input(r));
    uint64_t offset = DV_TRY(read_varint(r));
    uint64_t len = DV_TRY(read_varint(r));
    return make_node(Plan::Slice{std::move(input), offset, len});
}

[[gnu::noinline]] KernelResult<Plan> read_join(PlanReader& r) {
    PlanBox left = DV_TRY(read_input(r));
    PlanBox right = DV_TRY(read_input(r));
    std::vector<NamePair> on = DV_TRY(read_pairs(r));
    uint8_t kind = DV_TRY(read_byte(r));
    // The range is tested on the raw byte before the cast, so no JoinKind outside 0 to 3 is built
    // from the input.
    if (kind > 3) return bad();
    return make_node(Plan::Join{std::move(on), std::move(left), std::move(right), JoinKind(kind)});
}

[[gnu::noinline]] KernelResult<Plan> read_asof(PlanReader& r, bool full) {
    PlanBox left = DV_TRY(read_input(r));
    PlanBox right = DV_TRY(read_input(r));
    std::string left_on = DV_TRY(read_string(r));
    std::string right_on = DV_TRY(read_string(r));
    std::vector<NamePair> by = DV_TRY(read_pairs(r));
    AsofStrategy strategy = AsofStrategy::Backward;
    std::optional<int64_t> tolerance;
    // For the short form nothing more is read, and the defaults above stand. Reading these fields
    // regardless would take bytes that belong to the enclosing node.
    if (full) {
        uint8_t s = DV_TRY(read_byte(r));
        if (s > 2) return bad();
        strategy = AsofStrategy(s);
        // The tolerance is set only when its flag was 1, so a missing one stays empty and does not
        // turn into 0.
        if (auto t = DV_TRY(read_opt_u64(r))) tolerance = int64_t(*t);
    }
    return make_node(Plan::JoinAsof{tolerance, std::move(left_on), std::move(right_on), std::move(by),
                                    std::move(left), std::move(right), strategy});
}

[[gnu::noinline]] KernelResult<Plan> read_union(PlanReader& r) {
    uint64_t n = DV_TRY(read_len(r));
    std::vector<Plan> inputs;
    inputs.reserve(n);
    // The inputs are siblings: each starts at the same depth, because decode_plan_node restores
    // the counter when it returns. A wide union does not use up the depth limit.
    for (uint64_t i = 0; i < n; ++i) inputs.push_back(DV_TRY(decode_plan_node(r)));
    return make_node(Plan::Union{std::move(inputs)});
}

KernelResult<Plan> read_plan_body(PlanReader& r, uint8_t tag) {
    switch (tag) {
        case W_SCAN: return read_scan(r);
        case W_SELECT: return read_projection<Plan::Select>(r);
        case W_WITH_COLUMNS: return read_projection<Plan::WithColumns>(r);
        case W_FILTER: return read_filter(r);
        case W_GROUP_BY: return read_group_by(r);
        case W_SORT: return read_sort(r);
        case W_SLICE: return read_slice(r);
        case W_JOIN: return read_join(r);
        case W_ASOF: return read_asof(r, false);
        case W_UNION: return read_union(r);
        case W_ASOF_FULL: return read_asof(r, true);
        default: return bad();
    }
}

}  // namespace

KernelResult<Plan> decode_plan_node(PlanReader& r) {
    uint8_t tag = DV_TRY(read_byte(r));
    // The depth is tested before it is raised, so exactly MAX_PLAN_DEPTH nested nodes are accepted
    // and one more is refused. This bounds the recursion before any deeper stack frame is entered.
    if (tag > W_ASOF_FULL || r.plan_depth >= MAX_PLAN_DEPTH) return bad();
    ++r.plan_depth;
    // The result is held instead of being unwrapped with DV_TRY, which would return early on an
    // error and skip the decrement below.
    KernelResult<Plan> out = read_plan_body(r, tag);
    --r.plan_depth;
    return out;
}

// Source tags start at 1, so a 0 byte falls to the default case and is refused like any unknown
// tag.
KernelResult<ScanSource> decode_scan_source(PlanReader& r) {
    uint8_t tag = DV_TRY(read_byte(r));
    switch (tag) {
        case S_CSV: {
            ScanSource::Csv c;
            c.path = DV_TRY(read_string(r));
            c.options.delimiter = DV_TRY(read_byte(r));
            c.options.has_header = DV_TRY(read_flag(r));
            c.options.infer_rows = DV_TRY(read_varint(r));
            // The overrides are a counted list of name and kind, and the file's schema follows
            // directly after them.
            uint64_t n = DV_TRY(read_len(r));
            c.options.kind_overrides.reserve(n);
            for (uint64_t i = 0; i < n; ++i) {
                std::string name = DV_TRY(read_string(r));
                Kind k = DV_TRY(read_kind(r));
                c.options.kind_overrides.emplace_back(std::move(name), k);
            }
            c.schema = DV_TRY(read_schema(r));
            return ScanSource{std::move(c)};
        }
        case S_NATIVE: {
            std::string path = DV_TRY(read_string(r));
            Schema schema = DV_TRY(read_schema(r));
            return ScanSource{ScanSource::Native{std::move(path), std::move(schema)}};
        }
        case S_PARQUET: {
            std::string path = DV_TRY(read_string(r));
            Schema schema = DV_TRY(read_schema(r));
            return ScanSource{ScanSource::Parquet{std::move(path), std::move(schema)}};
        }
        case S_SHARED: {
            uint64_t id = DV_TRY(read_varint(r));
            // The nested plan uses the same reader, so its levels add to those already open around
            // it. Each occurrence becomes a separate Plan object, even when two carry the same id.
            Plan sub = DV_TRY(decode_plan_node(r));
            return ScanSource{ScanSource::Shared{std::make_shared<const Plan>(std::move(sub)), id}};
        }
        case S_DATASET: {
            std::string path = DV_TRY(read_string(r));
            uint32_t index = uint32_t(DV_TRY(read_varint(r)));
            Schema schema = DV_TRY(read_schema(r));
            return ScanSource{ScanSource::Dataset{std::move(path), std::move(schema), index}};
        }
        default: return bad();
    }
}

// ---------------------------------------------------------------- framing

Result<Plan> deserialize_plan(std::span<const uint8_t> bytes) {
    // The size test runs first, so memcmp has four bytes to compare and bytes[4] below exists. An
    // input of just the four magic bytes is refused here; one with only the version added passes
    // both tests and fails when the root tag is read.
    if (bytes.size() <= 4 || std::memcmp(bytes.data(), PLAN_WIRE_MAGIC, 4) != 0) return fail(EngineError::type());
    if (bytes[4] != PLAN_WIRE_VERSION) return fail(EngineError::type());
    PlanReader r(bytes, 5);
    auto raw = decode_plan_node(r);
    // The success test comes first, then the position must have reached the exact end, so a valid
    // plan followed by even one extra byte is refused.
    if (!raw || r.pos != r.length) return fail(EngineError::type());
    // The builders' refusals (missing columns, nested aggregates, depth) all
    // come out as the one decoding error.
    auto checked = check_decoded_plan(*raw);
    if (!checked) return fail(EngineError::type());
    return std::move(*checked);
}

}  // namespace dravik
