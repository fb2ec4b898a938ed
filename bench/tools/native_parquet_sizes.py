"""Parquet sizes of the native storage bench table (run by bench_native).

Builds the same 10^7-row table as bench/bench_native.cpp from the same seeded
formula, with numpy, writes it with pyarrow as Parquet with zstd and with
snappy, and prints the file sizes and a check sum of the formula's columns.
Usage: native_parquet_sizes.py ROWS OUT_DIR
"""
import os
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

M64 = np.uint64(0xFFFFFFFFFFFFFFFF)


def mix(x):
    with np.errstate(over="ignore"):
        x = x + np.uint64(0x9E3779B97F4A7C15)
        z = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def h(i, salt):
    with np.errstate(over="ignore"):
        return mix(i * np.uint64(8) + np.uint64(salt))


def table(rows):
    i = np.arange(rows, dtype=np.uint64)
    rnd = (h(i, 1) % np.uint64(1000)).astype(np.int64)
    flt = (h(i, 2) >> np.uint64(11)).astype(np.float64) * (2.0 ** -53) * 1000.0
    ts = (np.int64(1_600_000_000_000_000_000) + i.astype(np.int64) * np.int64(1_000_000)
          + (h(i, 3) % np.uint64(1000)).astype(np.int64))
    cat = ["cat-%d" % v for v in (h(i, 4) % np.uint64(1000)).tolist()]
    skey = ["k%d" % v for v in range(rows)]
    h5 = h(i, 5).tolist()
    h6 = (h(i, 6) >> np.uint64(8)).tolist()
    s30 = ["%016x%014x" % (a, b) for a, b in zip(h5, h6)]
    flag_val = (h(i, 7) & np.uint64(1)).astype(bool)
    flag_null = (h(i, 8) % np.uint64(10)) == np.uint64(0)
    t = pa.table({
        "id": pa.array(i.astype(np.int64)),
        "rnd": pa.array(rnd),
        "flt": pa.array(flt),
        "ts": pa.array(ts, type=pa.timestamp("ns")),
        "cat": pa.array(cat),
        "skey": pa.array(skey),
        "s30": pa.array(s30),
        "flag": pa.array(flag_val, mask=flag_null),
    })
    check = int(rnd.sum()) ^ int(ts[-1]) ^ len("".join(s30[:100]))
    return t, check


def main():
    rows, out = int(sys.argv[1]), sys.argv[2]
    t, check = table(rows)
    for codec in ("zstd", "snappy"):
        path = os.path.join(out, "bench.%s.parquet" % codec)
        pq.write_table(t, path, compression=codec)
        print("parquet_%s_bytes: %d" % (codec, os.path.getsize(path)))
        os.remove(path)
    print("formula_check: %d" % check)


if __name__ == "__main__":
    main()
