"""A native stream join against the materialised hash join on the same data
in the same run (default 10^7 probe rows against 10^6 unique build keys, half
of the probe rows matching): the joined rows, and a global aggregate and a
group-by over the join (the fused route, which never materialises the joined
rows). The materialised side joins the same tables read into memory first.
At one and at all workers; prints `name: value unit` lines: seconds per
route, the stream join's time over the hash join's, and its scaling from one
to all workers."""

import os
import sys
import tempfile

import numpy as np
import pyarrow as pa

import dravik as dv
from dravik import col
from benchutil import best

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
B = max(N // 10, 1)
ALL = os.cpu_count() or 1

rng = np.random.default_rng(2026)
tmp = tempfile.mkdtemp(prefix="bench_stream_join_")
probe_dir, build_dir = os.path.join(tmp, "probe"), os.path.join(tmp, "build")
dv.from_arrow(pa.table({"k": rng.integers(0, 2 * B, N, dtype=np.int64),
                        "g": rng.integers(0, 1000, N, dtype=np.int64),
                        "v": np.round(rng.uniform(0, 100, N), 6)})).write_native(probe_dir)
dv.from_arrow(pa.table({"k": rng.permutation(np.arange(B, dtype=np.int64)),
                        "y": rng.integers(0, 1_000_000, B, dtype=np.int64)})).write_native(build_dir)

on = [("k", "k")]
probe_mem = dv.scan_native(probe_dir).collect()
build_mem = dv.scan_native(build_dir).collect()
streamed = dv.scan_native(probe_dir).inner_join(dv.scan_native(build_dir), on)
materialised = probe_mem.lazy().inner_join(build_mem.lazy(), on)


def total(lf):
    return lf.select([col("v").sum().alias("s"), col("y").count().alias("c")])


def grouped(lf):
    return lf.group_by("g").agg([col("v").sum().alias("s"), col("y").mean().alias("m")])


QUESTIONS = [("join", lambda lf: lf), ("global_agg", total), ("group_by", grouped)]

assert streamed.collect().shape == materialised.collect().shape
times = {}
for workers in (1, ALL):
    dv.set_workers(workers)
    for name, shape in QUESTIONS:
        s = best(lambda: shape(streamed).collect())
        m = best(lambda: shape(materialised).collect())
        times[(name, workers)] = s
        print(f"{name}_stream_w{workers}: {s:.3f} s")
        print(f"{name}_hash_w{workers}: {m:.3f} s")
        print(f"{name}_stream_over_hash_w{workers}: {s / m:.2f} x")
for name, _ in QUESTIONS:
    print(f"{name}_stream_scaling_1_to_{ALL}: {times[(name, 1)] / times[(name, ALL)]:.2f} x")
dv.set_workers(0)
