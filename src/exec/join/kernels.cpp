// The dense probe kernel; the other kernels are templates in the header.
#include "exec/join/kernels.h"

namespace dravik {

JoinIndices dense_probe_chunk(const DenseProbeCtx& c, uint64_t start, uint64_t end) {
    JoinIndices out;
    out.probe.reserve(end - start), out.build.reserve(end - start);
    const DenseKeyTable& t = *c.dense_table;
    const std::vector<uint64_t>& keys = *c.key_col;
    for (uint64_t r = start; r < end; ++r) {
        if (r >= c.valid.size()) join_table_index_stop();
        uint32_t e = CHAIN_END;
        if (c.valid[r] & 1) {
            if (r >= keys.size()) join_table_index_stop();
            const uint64_t key = keys[r];
            // The key's offset from min is its slot, so no hash is needed: with min 10 and 5
            // heads, key 12 reads heads[2], while 9 and 15 find nothing.
            if (key >= t.min && key - t.min < t.heads.size()) e = t.heads[key - t.min];
        }
        // Invalid rows, out-of-range keys and empty slots all end here.
        if (e == CHAIN_END) {
            if (c.kind == 1) out.emit_absent(r);
            continue;
        }
        // With distinct set, the head is the only build row emitted and next is not read.
        if (t.distinct) out.emit(r, e);
        else
            for (; e != CHAIN_END; e = t.next.at(e)) out.emit(r, e);
    }
    return out;
}

}  // namespace dravik
