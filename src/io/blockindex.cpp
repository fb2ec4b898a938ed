// Block-index builder, encoder, validating parser and the cached reader.
#include "io/blockindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>

#include "decode/decode.h"
#include "io/native/fileio.h"
#include "io/native/manifest.h"
#include "io/native/manifest_index.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// The column file's identity (device, inode, size, full modification and
// change times) and the extent's place in it.
// The file identity, the extent, and the number of records the index must fit.
using CacheKey = std::array<uint64_t, 10>;

struct BlockIndexCache {
    PoisonMutex mu;
    std::list<std::pair<CacheKey, BlockIndexRc>> lru;  // least recently used first
};

BlockIndexCache& cache() {
    static BlockIndexCache* c = new BlockIndexCache();
    return *c;
}

template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Values spanning fewer than this are put in order through a bitmap of the
// span (32 KiB at most) instead of a sort.
constexpr uint64_t BITMAP_SPAN = uint64_t(1) << 18;

// The values' distinct ones in ascending order, in place. A block's values
// mostly span a narrow range: each sets its bit above the least, and the
// bitmap read from the bottom gives them in order with no comparison sort.
// `bits` stays all zero between calls.
void distinct_ascending(std::vector<int64_t>& v, std::vector<uint64_t>& bits) {
    int64_t lo = v[0], hi = v[0];
    for (int64_t x : v) lo = std::min(lo, x), hi = std::max(hi, x);
    const uint64_t span = uint64_t(hi) - uint64_t(lo);  // exact: hi >= lo
    if (v.size() < 64 || span >= BITMAP_SPAN) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return;
    }
    const uint64_t words = span / 64 + 1;
    if (bits.size() < words) bits.resize(words);
    for (int64_t x : v) {
        const uint64_t o = uint64_t(x) - uint64_t(lo);
        bits[o / 64] |= uint64_t(1) << (o % 64);
    }
    uint64_t n = 0;
    for (uint64_t w = 0; w < words; ++w) {
        uint64_t m = bits[w];
        if (!m) continue;
        bits[w] = 0;
        for (; m; m &= m - 1) v[n++] = int64_t(uint64_t(lo) + 64 * w + uint64_t(__builtin_ctzll(m)));
    }
    v.resize(n);
}

}  // namespace

std::span<const uint32_t> BlockIndex::blocks_of(int64_t value) const {
    auto it = std::lower_bound(keys.begin(), keys.end(), value);
    if (it == keys.end() || *it != value) return {};
    size_t i = size_t(it - keys.begin());
    return {postings.data() + offsets[i], size_t(offsets[i + 1] - offsets[i])};
}

bool block_distinct_values(const Cell* block, std::vector<int64_t>& out, std::vector<uint64_t>& bits) {
    out.clear();
    if (!is_int_laned(kind_from_byte(block->kind))) return false;
    Lanes<int64_t> l = vector_into_int(block);
    size_t m = std::min(l.values.size(), l.validity.size());
    for (size_t i = 0; i < m; ++i)
        if (l.validity[i] == 1) out.push_back(l.values[i]);
    if (!out.empty()) distinct_ascending(out, bits);
    return true;
}

bool block_index_add_distinct(BlockIndexBuilder& b, bool int_laned, std::span<const int64_t> distinct) {
    return block_index_add_distinct(b, int_laned, std::vector<int64_t>(distinct.begin(), distinct.end()));
}

bool block_index_add_distinct(BlockIndexBuilder& b, bool int_laned, std::vector<int64_t>&& distinct) {
    uint32_t n = b.blocks++;
    if (b.disabled) return false;
    if (n == 0) {
        b.running_max = INT64_MIN;
        b.ascending = 1;
    }
    auto let_go = [&b] {
        decltype(b.held)().swap(b.held);
        b.pairs = 0;
    };
    if (!int_laned) {
        b.disabled = 1;
        let_go();
        return false;
    }
    if (b.overflowed) return false;
    if (distinct.empty()) return true;
    if (distinct.front() < b.running_max) b.ascending = 0;
    b.running_max = std::max(b.running_max, distinct.back());
    if (b.pairs + distinct.size() > BLOCK_INDEX_MAX_PAIRS) {
        b.overflowed = 1;
        let_go();
        return true;
    }
    b.pairs += distinct.size();
    b.held.emplace_back(n, std::move(distinct));
    distinct.clear();
    return true;
}

bool block_index_add_block(BlockIndexBuilder& b, const Cell* block) {
    // A builder past its use takes the block's count alone.
    const bool int_laned = is_int_laned(kind_from_byte(block->kind));
    if (b.disabled || (int_laned && b.overflowed)) {
        b.scratch.clear();
        return block_index_add_distinct(b, int_laned, std::vector<int64_t>());
    }
    block_distinct_values(block, b.scratch, b.bits);
    return block_index_add_distinct(b, int_laned, b.scratch);
}

std::optional<BlockIndex> block_index_finish(BlockIndexBuilder&& b) {
    BlockIndexBuilder own = std::move(b);
    if (own.disabled || own.ascending || own.overflowed || own.pairs == 0) return std::nullopt;
    std::vector<std::pair<int64_t, uint32_t>> pairs;
    pairs.reserve(own.pairs);
    for (const auto& [blk, values] : own.held)
        for (int64_t v : values) pairs.emplace_back(v, blk);
    decltype(own.held)().swap(own.held);
    std::sort(pairs.begin(), pairs.end());
    BlockIndex ix;
    ix.offsets.push_back(0);
    for (const auto& [v, blk] : pairs) {
        if (ix.keys.empty() || ix.keys.back() != v) {
            ix.keys.push_back(v);
            ix.offsets.push_back(uint32_t(ix.postings.size()));
        }
        ix.postings.push_back(blk);
        ix.offsets.back() = uint32_t(ix.postings.size());
    }
    uint64_t d = std::max<uint64_t>(ix.keys.size(), 1);
    uint64_t per = std::max<uint64_t>(own.blocks / 8, 1);
    if (ix.postings.size() >= d * per) return std::nullopt;
    return ix;
}

std::vector<uint8_t> encode_block_index(const BlockIndex& ix) {
    std::vector<uint8_t> b;
    b.reserve(28 + 12 * ix.keys.size() + 4 * ix.postings.size());
    put_u64(b, BLOCK_INDEX_MAGIC);
    put_u64(b, ix.keys.size());
    put_u64(b, ix.postings.size());
    for (int64_t k : ix.keys) put_u64(b, uint64_t(k));
    for (uint32_t o : ix.offsets) put_u32(b, o);
    for (uint32_t p : ix.postings) put_u32(b, p);
    return b;
}

std::optional<BlockIndex> parse_block_index(std::span<const uint8_t> bytes, uint64_t blocks) {
    const uint64_t n = bytes.size();
    const uint8_t* p = bytes.data();
    if (n < 8 || load<uint64_t>(p) != BLOCK_INDEX_MAGIC) return std::nullopt;
    if (n < 24) return std::nullopt;
    uint64_t k = load<uint64_t>(p + 8);
    // Every count is bounded by the bytes present before any size is formed.
    if (k > (n - 24) / 12) return std::nullopt;
    uint64_t head = 28 + 12 * k;
    if (n < head) return std::nullopt;
    uint64_t np = load<uint64_t>(p + 16);
    if (np > (n - head) / 4) return std::nullopt;
    BlockIndex ix;
    ix.keys.resize(k);
    ix.offsets.resize(k + 1);
    ix.postings.resize(np);
    // An index of no keys or no postings copies nothing: an empty vector's
    // data() may be null, which memcpy must never see.
    if (k) std::memcpy(ix.keys.data(), p + 24, 8 * k);
    std::memcpy(ix.offsets.data(), p + 24 + 8 * k, 4 * (k + 1));
    if (np) std::memcpy(ix.postings.data(), p + head, 4 * np);
    for (uint64_t i = 0; i + 1 < k; ++i)
        if (ix.keys[i] >= ix.keys[i + 1]) return std::nullopt;
    if (ix.offsets[0] != 0 || ix.offsets[k] != uint32_t(np) || np > UINT32_MAX) return std::nullopt;
    // Each key stands for a value some block holds, so it has postings; the
    // postings of a key name distinct blocks of the column in ascending order.
    for (uint64_t i = 0; i < k; ++i) {
        const uint32_t lo = ix.offsets[i], hi = ix.offsets[i + 1];
        if (lo >= hi || hi > np) return std::nullopt;
        if (ix.postings[hi - 1] >= blocks) return std::nullopt;
        for (uint32_t j = lo + 1; j < hi; ++j)
            if (ix.postings[j - 1] >= ix.postings[j]) return std::nullopt;
    }
    return ix;
}

namespace {

// Whether every key lies within the zone map of each block posted for it, as
// far as the blocks' record headers carry one: a posting moved to another
// block would make a scan skip the block that holds the value.
bool postings_fit_zone_maps(int fd, const std::vector<RecordRef>& records, const BlockIndex& ix) {
    struct Zone {
        int64_t min = 0, max = 0;
        bool known = false;
    };
    std::vector<Zone> zones(records.size());
    for (size_t r = 0; r < records.size(); ++r) {
        uint8_t h[64];
        if (!pread_exact(fd, records[r].offset, h, sizeof h)) return false;
        if (h[2] & attrs::HAS_ZONEMAP) zones[r] = {load<int64_t>(h + 40), load<int64_t>(h + 48), true};
    }
    for (size_t i = 0; i < ix.keys.size(); ++i)
        for (uint32_t j = ix.offsets[i]; j < ix.offsets[i + 1]; ++j) {
            const Zone& z = zones[ix.postings[j]];
            if (z.known && (ix.keys[i] < z.min || ix.keys[i] > z.max)) return false;
        }
    return true;
}

}  // namespace

Result<std::vector<BlockIndexRc>> read_block_indexes(std::string_view dir, const std::vector<std::string>& names) {
    Manifest m = DV_TRY(read_manifest(dir, names));
    std::vector<BlockIndexRc> out(names.size());
    if (m.columns.empty()) return out;
    const ManifestIndex index(m);
    for (size_t i = 0; i < names.size(); ++i) {
        const ManifestColumn* col = index.find(names[i]);
        const SideExtent* ext = col ? col->last_extent(ExtentTag::BlockIndex) : nullptr;
        if (!ext) continue;
        // Block ordinals stand for 2048-row morsels only when every record but
        // the last is full.
        bool full = true;
        for (size_t r = 0; r + 1 < col->records.size(); ++r) full &= col->records[r].lanes == 2048;
        if (!full) continue;
        std::string path = join_table_path(dir, col->file);
        if (path.find('\0') != std::string::npos) continue;
        struct stat st;
        Result<int> opened = open_regular_file(path, 0, &st);
        if (!opened) continue;
        const int fd = *opened;
        if (ext->pieces.empty()) {
            ::close(fd);
            continue;
        }
        uint64_t total = 0;
        bool fits = true;
        for (const ExtentPiece& p : ext->pieces) {
            if (p.length > uint64_t(st.st_size) - std::min<uint64_t>(total, uint64_t(st.st_size))) fits = false;
            total += p.length;
        }
        CacheKey key{uint64_t(st.st_dev),         uint64_t(st.st_ino),         ext->pieces[0].offset,
                     total,                       uint64_t(st.st_size),        uint64_t(st.st_mtim.tv_sec),
                     uint64_t(st.st_mtim.tv_nsec), uint64_t(st.st_ctim.tv_sec), uint64_t(st.st_ctim.tv_nsec),
                     uint64_t(col->records.size())};
        bool damaged = false;
        BlockIndexCache& c = cache();
        {
            auto g = c.mu.lock();
            auto hit = std::find_if(c.lru.begin(), c.lru.end(), [&](const auto& e) { return e.first == key; });
            if (hit != c.lru.end()) {
                c.lru.splice(c.lru.end(), c.lru, hit);
                out[i] = hit->second;
            } else if (fits) {
                // The pieces together lie within the file, so the buffer is bounded by its size.
                std::vector<uint8_t> buf;
                bool ok = true;
                for (const ExtentPiece& p : ext->pieces) {
                    size_t at = buf.size();
                    buf.resize(at + p.length);
                    if (!pread_exact(fd, p.offset, buf.data() + at, p.length)) {
                        ok = false;
                        break;
                    }
                }
                std::optional<BlockIndex> ix;
                if (ok) ix = parse_block_index(buf, col->records.size());
                if (ix && !postings_fit_zone_maps(fd, col->records, *ix)) ix.reset();
                if (ix) {
                    auto rc = std::make_shared<const BlockIndex>(std::move(*ix));
                    if (c.lru.size() >= BLOCK_INDEX_CACHE_CAPACITY) c.lru.pop_front();
                    c.lru.emplace_back(key, rc);
                    out[i] = rc;
                } else {
                    damaged = true;
                }
            } else {
                damaged = true;
            }
        }
        ::close(fd);
        if (damaged)
            return fail(EngineError::format("block index of column " + names[i] + " in " + path + " is damaged"));
    }
    return out;
}

uint64_t block_index_cache_size() {
    BlockIndexCache& c = cache();
    auto g = c.mu.lock();
    return c.lru.size();
}

}  // namespace dravik
