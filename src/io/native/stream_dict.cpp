// The streaming writer's intern and coding passes, their Sym8For walker
// instances and the code-record writer of the scratch file.
#include "io/native/stream_dict.h"

#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "encode/encode.h"
#include "io/native/fileio.h"
#include "io/native/record.h"
#include "io/sketch.h"
#include "mask.h"
#include "runtime/stop.h"
#include "scratch/leaf_str_visit.h"

namespace dravik {

void dict_intern_visit(DictPass& pass, std::optional<std::string_view> s) {
    if (!s || pass.overflow) return;
    if (dict_intern(pass.map, pass.distinct, *s, GDICT_MAX_DISTINCT) == UINT32_MAX) pass.overflow = true;
}

Result<void> flush_code_block_to_file(CodeBlockTarget& target, std::vector<uint32_t>& codes,
                                      std::vector<uint8_t>& validity) {
    if (codes.empty()) return {};
    std::optional<BlockMask> mask = validity_to_mask(validity);
    CellRef cell = global_dict_cell(codes, mask ? MaskIn(*mask) : NO_MASK, target.d);
    std::vector<uint8_t> buf;
    serialize_record(cell.get(), buf);
    target.records.push_back({target.offset, codes.size()});
    if (target.bytes)
        target.bytes->insert(target.bytes->end(), buf.begin(), buf.end());
    else
        DV_TRY_VOID(write_all_fd(target.fd, buf));
    target.offset += buf.size();
    codes.clear();
    validity.clear();
    return {};
}

namespace {

void push_code(CodePass& pass, uint32_t code, uint8_t valid) {
    pass.codes.push_back(code);
    pass.validity.push_back(valid);
    if (pass.codes.size() == BLOCK_LANES) pass.result = flush_code_block_to_file(pass.target, pass.codes, pass.validity);
}

}  // namespace

void dict_code_push_file(CodePass& pass, std::optional<std::string_view> s) {
    if (!pass.result) return;
    if (!s) {
        push_code(pass, 0, 0);
        return;
    }
    const uint32_t code = dict_find_entry(pass.dict->map, pass.dict->distinct, *s, dict_string_hash(*s));
    if (code == UINT32_MAX) stop("the dictionary pass interned every valid value");
    push_code(pass, code, 1);
}

// ---- Sym8For walker instances ----

void dict_intern_sym8_value(NativeDictSym8State& s, uint64_t lane, uint64_t symbol) {
    if (!s.validity.valid(lane)) return;
    uint8_t b[8];
    const uint32_t len = sym8_bytes(symbol, b);
    dict_intern_visit(*s.pass, std::string_view(reinterpret_cast<const char*>(b), len));
}

void dict_pass_sym8_value(DictPassSym8State& s, uint64_t lane, uint64_t symbol) {
    if (!s.validity.valid(lane)) {
        if (s.pass->result) push_code(*s.pass, 0, 0);
        return;
    }
    uint8_t b[8];
    const uint32_t len = sym8_bytes(symbol, b);
    dict_code_push_file(*s.pass, std::string_view(reinterpret_cast<const char*>(b), len));
}

DV_NATIVE_DICT_SYM8_WALKS(DV_DEFINE_SYM8_WALK)

// ---- the passes over a column ----

namespace {

// Lanes looked up together: their hashes first, each one's first slot
// prefetched, then the lookups in lane order, so that the slot misses of a
// large dictionary overlap instead of following one another.
constexpr uint32_t LOOKUP_BATCH = 16;

// The intern pass over a batch: the strings' bytes are copied (a visitor may
// be handed a stack copy that lasts one call), then interned in lane order.
struct InternVisitor {
    explicit InternVisitor(DictPass* p) : pass(p) {}
    DictPass* pass;
    uint32_t pending = 0;
    uint64_t hashes[LOOKUP_BATCH];
    uint32_t ends[LOOKUP_BATCH];
    std::string bytes;
    void on_str(uint64_t, const uint8_t* p, uint32_t n) {
        if (pass->overflow) return;
        const std::string_view s(reinterpret_cast<const char*>(p), n);
        const uint64_t h = dict_string_hash(s);
        pass->map.prefetch(h);
        bytes.append(s);
        hashes[pending] = h;
        ends[pending] = uint32_t(bytes.size());
        if (++pending == LOOKUP_BATCH) resolve();
    }
    void on_null(uint64_t) {}
    void resolve() {
        // A string met before is compared with the entry under its hash:
        // that entry's start, then its bytes, are loaded for all the batch
        // before the first comparison.
        uint32_t first[LOOKUP_BATCH];
        prefetch_first_entries(pass->map, pass->distinct, hashes, pending, first);
        uint32_t at = 0;
        for (uint32_t i = 0; i < pending && !pass->overflow; ++i) {
            const std::string_view s(bytes.data() + at, ends[i] - at);
            at = ends[i];
            if (dict_intern_hashed(pass->map, pass->distinct, s, hashes[i], GDICT_MAX_DISTINCT) == UINT32_MAX)
                pass->overflow = true;
        }
        pending = 0;
        bytes.clear();
    }
};

// The coding pass over a batch when every entry has a hash of its own: a
// lane's code is then the one filed under its hash, and only the hashes are
// kept. With shared hashes each lane is looked up as it comes.
struct CodeVisitor {
    explicit CodeVisitor(CodePass* p) : pass(p), by_hash(!p->dict->map.shared_hash) {}
    CodePass* pass;
    bool by_hash;
    uint32_t pending = 0;
    uint64_t hashes[LOOKUP_BATCH];
    uint8_t valid[LOOKUP_BATCH];
    void on_str(uint64_t, const uint8_t* p, uint32_t n) {
        const std::string_view s(reinterpret_cast<const char*>(p), n);
        if (!by_hash) return dict_code_push_file(*pass, s);
        const uint64_t h = dict_string_hash(s);
        pass->dict->map.prefetch(h);
        hashes[pending] = h;
        valid[pending] = 1;
        if (++pending == LOOKUP_BATCH) resolve();
    }
    void on_null(uint64_t) {
        if (!by_hash) return dict_code_push_file(*pass, std::nullopt);
        valid[pending] = 0;
        if (++pending == LOOKUP_BATCH) resolve();
    }
    void resolve() {
        const DictPass& d = *pass->dict;
        for (uint32_t i = 0; i < pending && pass->result; ++i) {
            if (!valid[i]) {
                push_code(*pass, 0, 0);
                continue;
            }
            const uint32_t code = dict_find_entry(d.map, d.distinct, {}, hashes[i]);
            if (code == UINT32_MAX) stop("the dictionary pass interned every valid value");
            push_code(*pass, code, 1);
        }
        pending = 0;
    }
};

// A leaf that is a whole Sym8For block goes through the pass's walker instance.
bool is_sym8for_cell(const Leaf& l) {
    return l.tag == LeafTag::Cell && l.cell()->enc() == Encoding::Sym8For && l.lanes == l.cell()->lanes;
}

bool is_dict_cell(const Leaf& l) {
    return l.tag == LeafTag::Cell && l.cell()->enc() == Encoding::Dict && l.lanes == l.cell()->lanes;
}

// A Dict block's strings and codes, every code checked against its
// dictionary, and its validity in `mask`: each lane's string is one of few,
// so the passes look up each block entry once instead of hashing every lane.
struct DictBlock {
    std::vector<std::string> entries;
    const uint8_t* codes = nullptr;
    uint32_t width = 0;
    bool masked = false;
    DictBlock(const Cell* c, std::vector<uint8_t>& mask)
        : entries(dict_str_entries(c)), codes(c->payload), width(dict_code_width(c->child_cell()->lanes)) {
        masked = mask_from_cell(c, mask);
        if (c->payload_len < c->lanes * width) [[unlikely]]
            stop_index(c->payload_len, c->lanes * width);
    }
    uint32_t code(uint64_t i) const {
        const uint32_t k = load_code(codes, width, i);
        if (k >= entries.size()) [[unlikely]]
            stop_index(entries.size(), k);
        return k;
    }
    bool valid(const std::vector<uint8_t>& mask, uint64_t i) const { return !masked || ((mask[i >> 3] >> (i & 7)) & 1); }
};

// The block's strings interned in the order its valid lanes first show them,
// as the lane-by-lane walk interns them.
void intern_dict_block(DictPass& pass, const Cell* c, std::vector<uint8_t>& mask) {
    DictBlock b(c, mask);
    std::vector<uint8_t> seen(b.entries.size(), 0);
    for (uint64_t i = 0; i < c->lanes; ++i) {
        const uint32_t k = b.code(i);
        if (!b.valid(mask, i) || seen[k]) continue;
        seen[k] = 1;
        dict_intern_visit(pass, b.entries[k]);
    }
}

// Each lane takes the code of its block entry, found once per entry a valid
// lane uses.
void code_dict_block(CodePass& pass, const Cell* c, std::vector<uint8_t>& mask) {
    DictBlock b(c, mask);
    constexpr uint32_t UNKNOWN = UINT32_MAX;
    std::vector<uint32_t> global(b.entries.size(), UNKNOWN);
    const DictPass& d = *pass.dict;
    for (uint64_t i = 0; i < c->lanes && pass.result; ++i) {
        const uint32_t k = b.code(i);
        if (!b.valid(mask, i)) {
            push_code(pass, 0, 0);
            continue;
        }
        if (global[k] == UNKNOWN) {
            const std::string_view s = b.entries[k];
            global[k] = dict_find_entry(d.map, d.distinct, s, dict_string_hash(s));
            if (global[k] == UNKNOWN) stop("the dictionary pass interned every valid value");
        }
        push_code(pass, global[k], 1);
    }
}

}  // namespace

void dict_intern_leaves(DictPass& pass, std::span<const Leaf> leaves) {
    std::vector<uint8_t> mask(MASK_BYTES);
    InternVisitor v(&pass);
    for (const Leaf& l : leaves) {
        if (is_dict_cell(l)) {
            intern_dict_block(pass, l.cell(), mask);
        } else if (is_sym8for_cell(l)) {
            NativeDictSym8State st{{}, &pass};
            run_sym8for_walk(l.cell(), st, &unpack_each_native_dict_sym8, &dict_intern_sym8_value);
        } else {
            leaf_str_visit(l, l.lanes, mask, v);
            v.resolve();
        }
    }
}

void dict_code_leaves(CodePass& pass, std::span<const Leaf> leaves) {
    std::vector<uint8_t> mask(MASK_BYTES);
    CodeVisitor v(&pass);
    for (const Leaf& l : leaves) {
        if (is_dict_cell(l)) {
            code_dict_block(pass, l.cell(), mask);
        } else if (is_sym8for_cell(l)) {
            DictPassSym8State st{{}, &pass};
            run_sym8for_walk(l.cell(), st, &unpack_each_native_str_visit, &dict_pass_sym8_value);
        } else {
            leaf_str_visit(l, l.lanes, mask, v);
            v.resolve();
        }
    }
}

void dict_intern_column(DictPass& pass, const Cell* column) {
    std::vector<Leaf> leaves;
    vector_leaves(column, leaves);
    dict_intern_leaves(pass, leaves);
}

void dict_code_column(CodePass& pass, const Cell* column) {
    std::vector<Leaf> leaves;
    vector_leaves(column, leaves);
    dict_code_leaves(pass, leaves);
}

}  // namespace dravik
