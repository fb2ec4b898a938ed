// Building string views: zero-copy from cells (views point into payloads and
// the views hold the cell), copying from leaves through the string-leaf walk,
// in parallel for large Directory columns, and through the per-thread cache
// of dictionary views.
#include "strviews/strviews.h"

#include <algorithm>

#include "blocks/layout.h"
#include "exec/parallel.h"
#include "pool/pool.h"
#include "runtime/host.h"
#include "scratch/leaf_str_visit.h"

namespace dravik {

// Flattens string cells and leaves of many encodings into one form: a view and a validity byte per
// lane, plus owners that keep the viewed bytes alive. push_cell picks the work by encoding and
// mostly borrows payload bytes or packs short strings into the view itself; what it has no arm for
// goes to views_push_leaf, which stages copied bytes and then makes views of them. build_str_views
// chooses the route for a whole cell and may spread a large Directory over workers.
// cached_str_views keeps recent results per cache, with the cache released while a build is
// running.
void leaf_str_visit_failure(const char* what, const Cell* c) {
    if (!c) stop(what);
    stop(std::string(what) + std::string(encoding_name(c->enc())));
}

namespace {

[[noreturn]] void slice_failure(uint64_t end, uint64_t len) {
    stop("range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len));
}

// Inlined: the lane loops call it once a lane.
[[gnu::always_inline]] inline bool cell_lane_valid(const uint8_t* mask, uint64_t lane) {
    // A cell without a mask has no null lanes.
    if (!mask) return true;
    // The mask has a fixed size, so a lane past the block would read beyond it. The stop names the
    // mask byte, lane / 8, rather than the lane.
    if (lane >= BLOCK_LANES) [[unlikely]]
        stop_index(MASK_BYTES, lane >> 3);
    return mask_lane(mask, lane);
}

View sym8_view(uint64_t sym) {
    View v;
    uint8_t b[8];
    v.len = sym8_bytes(sym, b);
    // The string is copied into the view itself, which is why the Sym8 encodings register no
    // owner.
    std::memcpy(v.data, b, 8);
    // Bytes past the string's length are the symbol's zero fill.
    return v;
}

// Grows both arrays by n lanes and returns where the new lanes start.
std::pair<View*, uint8_t*> grow(StrViews& out, uint64_t n) {
    // The returned pointers hold only until either array grows again, so a caller fills its lanes
    // before anything else is pushed to out.
    size_t at = out.views.size();
    out.views.resize(at + n);
    out.validity.resize(at + n);
    return {out.views.data() + at, out.validity.data() + at};
}

void push_constant(StrViews& out, Cell* c) {
    // For a constant, the child field is used as the byte length of the string at the start of the
    // payload.
    if (c->payload_len < c->child) [[unlikely]]
        slice_failure(c->child, c->payload_len);
    View v = View::of(c->payload, uint32_t(c->child));
    const uint8_t* mask = block_mask(c);
    // All lanes share one view of the same bytes. Null lanes get it as well, unlike in the other
    // arms, so only the validity tells them apart.
    out.views.insert(out.views.end(), c->lanes, v);
    if (!mask) {
        out.validity.insert(out.validity.end(), c->lanes, 1);
    } else {
        for (uint64_t i = 0; i < c->lanes; ++i) out.validity.push_back(cell_lane_valid(mask, i));
    }
    // The views may point into the payload of c, so out has to hold a reference to the cell for as
    // long as it lives.
    out.owners.push_back(ViewOwner::of_cell(CellRef::retain(c)));
}

void push_cell(StrViews& out, Cell* c);

// Copies the dictionary's view for each lane's code. Those views still point at the dictionary's
// bytes, and nothing is added to the owners here; that is left to the caller.
void push_coded(StrViews& out, const Cell* c, const StrViews& dict, uint32_t cw) {
    const uint64_t n = c->lanes;
    if (c->payload_len < n * cw) [[unlikely]]
        slice_failure(n * cw, c->payload_len);
    const uint8_t* mask = block_mask(c);
    // Taking the smaller size lets one comparison per lane guard both array reads below.
    const uint64_t limit = std::min(dict.views.size(), dict.validity.size());
    auto [vw, vd] = grow(out, n);
    // The loop is written once and takes its loader as a parameter, so the code width is decided
    // once per cell and not once per lane.
    auto body = [&](auto load) {
        for (uint64_t i = 0; i < n; ++i) {
            if (!cell_lane_valid(mask, i)) continue;  // the grown lane is already a zero view, validity 0
            uint32_t code = load(i);
            if (code >= limit) [[unlikely]]
                stop_index(limit, code);
            vw[i] = dict.views[code];
            // A valid lane whose code names a null entry becomes null here, so nulls can come from
            // the cell's mask or from the dictionary.
            vd[i] = dict.validity[code];
        }
    };
    const uint8_t* p = c->payload;
    if (cw == 1) body([p](uint64_t i) { return uint32_t(p[i]); });
    else if (cw == 2) body([p](uint64_t i) { return uint32_t(load_le<uint16_t>(p + 2 * i)); });
    else body([p](uint64_t i) { return load_le<uint32_t>(p + 4 * i); });
}

void push_cell(StrViews& out, Cell* c) {
    const uint64_t n = c->lanes;
    switch (c->enc()) {
        case Encoding::Constant:
            push_constant(out, c);
            return;
        case Encoding::Dict: {
            Cell* dict = c->child_cell();
            DV_ASSERT_MSG(dict != nullptr, "a Dict cell has its dictionary");
            StrViews d = str_views_with_capacity(dict->lanes);
            // The dictionary is itself a cell of some encoding, so it is expanded by the same
            // function into a temporary.
            push_cell(d, dict);
            push_coded(out, c, d, dict_code_width(dict->lanes));
            // The temporary d ends with this case, but the views copied from it may point at bytes
            // its owners hold, so they move over to out.
            for (auto& o : d.owners) out.owners.push_back(std::move(o));
            return;
        }
        case Encoding::Sym8: {
            // One check covers all n eight-byte symbols, so the loop can load them without testing
            // each.
            if (c->payload_len < 8 * n) [[unlikely]]
                slice_failure(8 * n, c->payload_len);
            const uint8_t* mask = block_mask(c);
            auto [vw, vd] = grow(out, n);
            for (uint64_t i = 0; i < n; ++i) {
                if (!cell_lane_valid(mask, i)) continue;
                vw[i] = sym8_view(load_le<uint64_t>(c->payload + 8 * i));
                vd[i] = 1;
            }
            return;
        }
        case Encoding::Views: {
            // The payload is n records of VIEW_BYTES followed by a heap; the offset at byte 8 of a
            // long string's record counts from the start of that heap.
            const uint64_t heap_at = VIEW_BYTES * n;
            if (c->payload_len < heap_at) [[unlikely]]
                slice_failure(heap_at, c->payload_len);
            const uint8_t* mask = block_mask(c);
            auto [vw, vd] = grow(out, n);
            auto lane = [&](uint64_t j) __attribute__((always_inline)) {
                const uint8_t* sv = c->payload + VIEW_BYTES * j;
                const uint32_t len = load_le<uint32_t>(sv);
                if (len <= VIEW_INLINE) {
                    // The stored inline view is ours byte for byte, minus any
                    // stray padding.
                    vw[j] = View::stored_inline(sv, len);
                } else {
                    uint64_t start = heap_at + load_le<uint64_t>(sv + 8);
                    // The first test catches a stored offset so large that the addition wrapped.
                    // The last one subtracts rather than adds so that it cannot overflow: start
                    // 190 in a payload of 200 leaves 10 bytes, and a len of 20 stops.
                    if (start < heap_at || start > c->payload_len || len > c->payload_len - start) [[unlikely]]
                        slice_failure(start + len, c->payload_len);
                    vw[j] = View::of(c->payload + start, len);
                }
                vd[j] = 1;
            };
            if (!mask) {
                for (uint64_t j = 0; j < n; ++j) lane(j);
            } else {
                // Checked once up front, since the loop below calls mask_lane without a bounds
                // test of its own.
                if (n > BLOCK_LANES) [[unlikely]]
                    stop_index(MASK_BYTES, BLOCK_LANES >> 3);
                for (uint64_t j = 0; j < n; ++j)
                    if (mask_lane(mask, j)) lane(j);
            }
            // One reference to the cell serves every long view of this block.
            out.owners.push_back(ViewOwner::of_cell(CellRef::retain(c)));
            return;
        }
        case Encoding::GlobalDict: {
            Cell* dict = c->child_cell();
            if (!dict) stop("a loaded GlobalDict cell has its child");
            // Taken from the cache so that blocks sharing a dictionary need not each expand it
            // again.
            StrViewsRc d = cached_str_views(dict);
            // The width is read from the block's own cell here, whereas a Dict cell derives it
            // from the size of its dictionary.
            uint32_t cw = global_dict_block_code_width(c);
            push_coded(out, c, *d, cw);
            out.owners.push_back(ViewOwner::of_cell(CellRef::retain(dict)));
            return;
        }
        case Encoding::Sym8For: {
            if (c->payload_len < FOR_HEADER) [[unlikely]]
                slice_failure(FOR_HEADER, c->payload_len);
            ForView h = for_view(c);
            uint64_t code_bytes = packed_len(n, h.width);
            if (c->payload_len < FOR_HEADER + code_bytes) [[unlikely]]
                slice_failure(FOR_HEADER + code_bytes, c->payload_len);
            ViewsSym8State st{block_mask(c), &out.views, &out.validity, 0, h.base};
            // With width 0 there are no code bits to unpack and every lane holds the base symbol.
            if (h.width == 0) {
                for (uint64_t i = 0; i < n; ++i) str_views_push_sym8_value(st, i, h.base);
            } else {
                unpack_each_views_sym8(h.codes, code_bytes, h.width, n, st);
            }
            return;
        }
        default: {
            std::vector<Leaf> leaves;
            // The remaining encodings are split into leaves and copied; the one scratch buffer is
            // reused from leaf to leaf.
            vector_leaves(c, leaves);
            std::vector<uint8_t> scratch;
            for (const Leaf& l : leaves) views_push_leaf(out, l, l.lanes, scratch);
            return;
        }
    }
}

// The copying visitor of views_push_leaf.
struct CopyVisitor {
    std::vector<uint8_t>* bytes;
    std::vector<StagedItem>* items;
    void on_str(uint64_t, const uint8_t* p, uint32_t len) {
        // The item stores an offset because the byte buffer may move while it grows. It is taken
        // before the append, when the size is still the string's start.
        items->push_back({uint32_t(bytes->size()), len, 1});
        bytes->insert(bytes->end(), p, p + len);
    }
    void on_null(uint64_t) { items->push_back({0, 0, 0}); }
};

void finish_staged(StrViews& out, std::vector<uint8_t>&& staged, const std::vector<StagedItem>& items) {
    // The buffer gets its final home before base is taken. It does not grow after this, so the
    // views made below stay valid for as long as the owner pushed at the end.
    auto buf = std::make_shared<std::vector<uint8_t>>(std::move(staged));
    const uint8_t* base = buf->data();
    for (const StagedItem& it : items) {
        if (!it.valid) {
            out.views.push_back(View{});
            out.validity.push_back(0);
            continue;
        }
        // Widened to 64 bits so that the sum of two 32-bit values cannot wrap past the check.
        uint64_t end = uint64_t(it.offset) + it.len;
        if (end > buf->size()) [[unlikely]]
            slice_failure(end, buf->size());
        out.views.push_back(View::of(base + it.offset, it.len));
        out.validity.push_back(1);
    }
    out.owners.push_back(ViewOwner::of_buffer(std::move(buf)));
}

// Expects an empty out: the parts are written from lane 0 on, not behind existing lanes. Each
// worker job first builds a private part from a run of neighbouring children, then the parts are
// copied into place in order, so the lanes come out as in a sequential build.
void build_parallel(StrViews& out, const Cell* dir, std::span<Cell* const> children, uint64_t workers) {
    const uint64_t k = std::min<uint64_t>(children.size(), workers);
    std::vector<uint64_t> sizes = split_balanced(children.size(), k);
    std::vector<uint64_t> first(sizes.size());
    // Turns run lengths into start positions: sizes 3, 3, 2 give first children 0, 3, 6.
    for (size_t i = 1; i < sizes.size(); ++i) first[i] = first[i - 1] + sizes[i - 1];

    struct Slot {
        PoisonMutex lock;
        std::optional<StrViews> value;
    };
    std::vector<Slot> slots(sizes.size());
    parallel_for(sizes.size(), [&](uint64_t i) {
        uint64_t lanes = 0;
        for (uint64_t j = 0; j < sizes[i]; ++j) lanes += children[first[i] + j]->lanes;
        StrViews part = str_views_with_capacity(lanes);
        for (uint64_t j = 0; j < sizes[i]; ++j) push_cell(part, children[first[i] + j]);
        auto g = slots[i].lock.lock();
        slots[i].value = std::move(part);
    });
    std::vector<StrViews> parts;
    parts.reserve(slots.size());
    for (Slot& s : slots) {
        auto g = s.lock.lock();
        if (!s.value) stop("slot built");
        parts.push_back(std::move(*s.value));
    }
    std::vector<uint64_t> at(parts.size());
    uint64_t total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        // The running total gives each part its own target range, so the parallel copy below
        // writes disjoint lanes and needs no lock.
        at[i] = total;
        total += parts[i].views.size();
    }
    DV_ASSERT_EQ(total, dir->lanes);
    // Sized before the jobs start, because growing the arrays during the copy would move them
    // under the other writers.
    out.views.resize(total);
    out.validity.resize(total);
    parallel_for(parts.size(), [&](uint64_t i) {
        std::copy(parts[i].views.begin(), parts[i].views.end(), out.views.begin() + at[i]);
        std::copy(parts[i].validity.begin(), parts[i].validity.end(), out.validity.begin() + at[i]);
    });
    // The copied views still point at bytes the parts' owners hold, so the owners must move over
    // before the parts are destroyed.
    for (StrViews& p : parts)
        for (auto& o : p.owners) out.owners.push_back(std::move(o));
}

// ---- the thread's cache ----

struct CacheHolder {
    StrViewsCache cache;
    ~CacheHolder();
};
// Kept outside the holder as a plain byte without a destructor, so it can still be read after the
// holder has been destroyed.
thread_local uint8_t tl_cache_state = 0;  // 0 unused, 1 live, 2 torn down
thread_local CacheHolder tl_cache;
CacheHolder::~CacheHolder() {
    // Set before the entries are released, so a cache access caused by their destruction stops
    // rather than touching a half-destroyed cache.
    tl_cache_state = 2;
    cache.entries.clear();
}

// Exclusive use of the cache's entries for one short, non-reentrant section.
struct CacheUse {
    StrViewsCache& c;
    explicit CacheUse(StrViewsCache& cache) : c(cache) {
        // The flag is tested before it is set, so a nested use stops and does not release the
        // outer use's claim.
        if (c.in_use) stop("already borrowed: the string-view cache is in use on this thread");
        c.in_use = true;
    }
    ~CacheUse() { c.in_use = false; }
};

// Moves the entry for key to the end (most recently used); its views or null.
StrViewsRc touch(StrViewsCache& c, const Cell* key) {
    for (size_t i = 0; i < c.entries.size(); ++i) {
        if (c.entries[i].key == key) {
            // Entries A, B, C with A touched become B, C, A. The front is thus the least recently
            // used entry, the one cached_str_views evicts.
            std::rotate(c.entries.begin() + i, c.entries.begin() + i + 1, c.entries.end());
            return c.entries.back().views;
        }
    }
    return nullptr;
}

}  // namespace

StrViews str_views_with_capacity(uint64_t n) {
    StrViews v;
    v.views.reserve(n);
    v.validity.reserve(n);
    return v;
}

std::optional<std::string_view> str_views_get(const StrViews& v, uint64_t i) {
    if (i >= v.validity.size()) [[unlikely]]
        stop_index(v.validity.size(), i);
    if (i >= v.views.size()) [[unlikely]]
        stop_index(v.views.size(), i);
    if (!(v.validity[i] & 1)) return std::nullopt;
    const View& view = v.views[i];
    // A long view without an address has no bytes to read, so it is reported as null even though
    // its validity bit is set.
    if (!view.is_inline() && !view.address()) return std::nullopt;
    return view.bytes();
}

StrViews str_views_take_u32(const StrViews& src, std::span<const uint32_t> indexes) {
    StrViews out = str_views_with_capacity(indexes.size());
    for (uint32_t i : indexes) {
        if (i >= src.views.size() || i >= src.validity.size()) [[unlikely]]
            stop_index(std::min(src.views.size(), src.validity.size()), i);
        out.views.push_back(src.views[i]);
        out.validity.push_back(src.validity[i]);
    }
    // Views do not record which owner they depend on, so all owners are kept, even if the chosen
    // lanes need only some of them.
    out.owners = src.owners;
    return out;
}

void str_views_add_owner(StrViews& v, ViewOwner owner) { v.owners.push_back(std::move(owner)); }

void views_push_cell(StrViews& v, const CellRef& cell) { push_cell(v, cell.get()); }

void views_push_leaf(StrViews& v, const Leaf& leaf, uint64_t lanes, std::vector<uint8_t>& scratch) {
    std::vector<uint8_t> staged;
    std::vector<StagedItem> items;
    items.reserve(lanes);
    if (leaf.tag == LeafTag::Cell && leaf.cell()->enc() == Encoding::Sym8For) {
        // The staging instance of the Sym8For arm.
        const Cell* c = leaf.cell();
        // The mask is produced first because scratch is handed over to be filled; its data pointer
        // is taken only afterwards, when the state is set up.
        uint8_t has_nulls = mask_from_cell(c, scratch) ? 1 : 0;
        ForView h = for_view(c);
        StageSym8State st{has_nulls, scratch.data(), &staged, &items, 0, h.base};
        if (h.width == 0) {
            for (uint64_t i = 0; i < c->lanes; ++i) stage_sym8_value(st, i, h.base);
        } else {
            unpack_each_stage_sym8(h.codes, packed_len(c->lanes, h.width), h.width, c->lanes, st);
        }
    } else {
        CopyVisitor vis{&staged, &items};
        leaf_str_visit(leaf, lanes, scratch, vis);
    }
    finish_staged(v, std::move(staged), items);
}

StrViews leaf_into_str_views(const Leaf& leaf, uint64_t lanes) {
    StrViews v = str_views_with_capacity(lanes);
    if (leaf.tag == LeafTag::Cell) {
        // A cell leaf can be retained, so its bytes may be borrowed; the other leaf kinds are
        // copied.
        push_cell(v, leaf.cell());
    } else {
        std::vector<uint8_t> scratch;
        views_push_leaf(v, leaf, lanes, scratch);
    }
    return v;
}

StrViews build_str_views(const CellRef& cell) {
    Cell* c = cell.get();
    StrViews out = str_views_with_capacity(c->lanes);
    if (c->lanes == 0) return out;
    Encoding e = c->enc();
    if (e == Encoding::Directory) {
        auto children = c->children();
        uint64_t w = effective_worker_count(host_resources());
        // Splitting needs at least two children, two workers and enough lanes; otherwise the
        // children are pushed one after another on this thread.
        if (children.size() >= 2 && w >= 2 && c->lanes >= VIEWS_PARALLEL_MIN_LANES) {
            build_parallel(out, c, children, w);
        } else {
            for (Cell* child : children) push_cell(out, child);
        }
        return out;
    }
    // Tested ahead of the size check below, so a constant longer than a block stays one repeated
    // view and is not split into leaves.
    if (e == Encoding::Constant) {
        push_constant(out, c);
        return out;
    }
    // The masks read by push_cell cover a single block, so a longer cell goes through its leaves
    // and is copied.
    if (c->lanes > BLOCK_LANES) {
        std::vector<Leaf> leaves;
        vector_leaves(c, leaves);
        std::vector<uint8_t> scratch;
        for (const Leaf& l : leaves) views_push_leaf(out, l, l.lanes, scratch);
        return out;
    }
    push_cell(out, c);
    return out;
}

StrViewsCache& str_views_cache() {
    // Once the thread's holder is destroyed, returning its cache would hand out a dead object.
    if (tl_cache_state == 2) stop("the string-view cache is used while its thread is torn down");
    tl_cache_state = 1;
    return tl_cache.cache;
}

StrViewsRc cached_str_views(const Cell* key, const CellRef& cell, StrViewsCache& cache) {
    {
        CacheUse use(cache);
        // A hit returns from inside this block, which also ends the exclusive use; a miss ends it
        // at the closing brace, before the build.
        if (StrViewsRc hit = touch(cache, key)) return hit;
    }
    // Built without the cache in use: a large dictionary is built on the pool,
    // and a job this thread runs while it waits may consult the same cache.
    auto built = std::make_shared<const StrViews>(build_str_views(cell));
    CacheUse use(cache);
    if (StrViewsRc hit = touch(cache, key)) return hit;  // inserted meanwhile on this thread
    // Drops the least recently used entry. Callers that still hold its views keep them through
    // their own shared pointer.
    if (cache.entries.size() >= VIEWS_CACHE_SLOTS) cache.entries.erase(cache.entries.begin());
    // The entry keeps a reference to the cell beside the raw key, so while it is cached that
    // cell's address cannot be reused for a different one and give a false hit.
    cache.entries.push_back({cell, key, built});
    return built;
}

// ---- walker instances ----

void str_views_push_sym8_value(ViewsSym8State& st, uint64_t lane, uint64_t symbol) {
    if (st.mask && !cell_lane_valid(st.mask, lane)) {
        // A null lane still takes a slot, otherwise all later strings would shift to the wrong
        // lane.
        st.views->push_back(View{});
        st.validity->push_back(0);
        return;
    }
    st.views->push_back(sym8_view(symbol));
    st.validity->push_back(1);
}

void unpack_each_views_sym8(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n, ViewsSym8State& st) {
    const uint64_t base = st.base;
    unpack_each(codes, byte_len, w, n, [&](uint64_t code) {
        // Each code is an offset from the base: base 100 with codes 0 and 5 gives symbols 100 and
        // 105. The lane counter advances for null lanes too, which keeps the mask lookup in step
        // with the codes.
        str_views_push_sym8_value(st, st.lane, base + code);
        ++st.lane;
    });
}

void stage_sym8_value(StageSym8State& st, uint64_t lane, uint64_t symbol) {
    // Without nulls the mask pointer is not read at all, so it need not point at a filled mask.
    if ((st.has_nulls & 1) && !cell_lane_valid(st.mask, lane)) {
        st.items->push_back({0, 0, 0});
        return;
    }
    uint8_t b[8];
    uint32_t len = sym8_bytes(symbol, b);
    // Unlike the view variant above, the string goes to the shared byte buffer and is found again
    // by offset; finish_staged makes the view later.
    st.items->push_back({uint32_t(st.bytes->size()), len, 1});
    st.bytes->insert(st.bytes->end(), b, b + len);
}

void unpack_each_stage_sym8(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n, StageSym8State& st) {
    const uint64_t base = st.base;
    unpack_each(codes, byte_len, w, n, [&](uint64_t code) {
        stage_sym8_value(st, st.lane, base + code);
        ++st.lane;
    });
}

}  // namespace dravik
