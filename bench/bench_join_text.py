"""Joins whose outputs carry a text column of distinct strings: a left table
of 10^7 rows (default) with an Int key, a text column of one distinct string
per row and a float, joined on the Int key to 10 and 10^4 right rows (9 and
9,000 matches) and on the text key to the 10^4 rows, at one and at all
workers, beside DuckDB and polars on the same rows in the same run. Prints
`name: value unit` lines: seconds per engine and Dravik's ratio to the faster
peer.

    bench_join_text.py [left rows]

BENCH_RUNS sets the timed runs per measurement (the best counts; default 3)."""

import os
import sys

import duckdb
import numpy as np
import pyarrow as pa

import dravik as dv
from benchutil import best

try:
    import polars as pl
except ImportError:  # polars is optional
    pl = None

N = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10_000_000
ALL = len(os.sched_getaffinity(0))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))

rng = np.random.default_rng(2026)
id1 = rng.permutation(N).astype(np.int64) + 1
text = pa.array([f"id{v}" for v in id1])
x = pa.table({"id1": id1, "id4": text, "v1": rng.uniform(0, 100, N)})
small_keys = np.array(list(range(1, 10)) + [N + 5], dtype=np.int64)
small = pa.table({"id1": small_keys, "v2": rng.uniform(0, 100, len(small_keys))})
mk = np.concatenate([rng.choice(N, 9000, replace=False) + 1, np.arange(N + 1, N + 1001)]).astype(np.int64)
medium = pa.table({"id1": mk, "id4": pa.array([f"id{v}" for v in mk]), "v2": rng.uniform(0, 100, len(mk))})
medium_by_text = medium.select(["id4", "v2"])
medium_by_int = medium.select(["id1", "v2"])

QUESTIONS = [
    ("j1_small_on_int", small, "id1"),
    ("j2_medium_on_int", medium_by_int, "id1"),
    ("j4_medium_on_text", medium_by_text, "id4"),
]

X = dv.from_arrow(x)
con = duckdb.connect()
con.register("xa", x)
con.execute("CREATE TABLE x AS SELECT * FROM xa")
px = pl.from_arrow(x) if pl else None

for name, right, key in QUESTIONS:
    R = dv.from_arrow(right)
    con.register("ra", right)
    con.execute("CREATE OR REPLACE TABLE r AS SELECT * FROM ra")
    pr = pl.from_arrow(right) if pl else None
    plan = X.lazy().inner_join(R.lazy(), [(key, key)])
    rows = plan.collect().shape[0]
    for workers in (1, ALL):
        dv.set_workers(workers)
        d = best(lambda: plan.collect(), RUNS)
        con.execute(f"SET threads = {workers}")
        k = best(lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE ans AS SELECT * FROM x JOIN r USING ({key})"), RUNS)
        peers = [k]
        print(f"{name}_dravik_w{workers}: {d:.4f} s")
        print(f"{name}_duckdb_w{workers}: {k:.4f} s")
        # polars fixes its thread count at import (POLARS_MAX_THREADS): it is
        # compared at one worker only when the bench runs with that set to 1.
        if pl and (workers == ALL) == (pl.thread_pool_size() > 1):
            p = best(lambda: px.lazy().join(pr.lazy(), on=key).collect(), RUNS)
            peers.append(p)
            print(f"{name}_polars_w{workers}: {p:.4f} s")
        print(f"{name}_ratio_vs_faster_peer_w{workers}: {d / min(peers):.2f} x")
    print(f"{name}_rows: {rows} rows")
dv.set_workers(0)
if pl:
    print(f"polars_threads: {pl.thread_pool_size()}")
