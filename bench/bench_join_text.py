"""The database-like ops join questions at 10^7 rows (default): x of N rows
with an Int key, a text column of one distinct string per row and a float;
right sides of 10 (small), 10^4 (medium) and N (big) rows, 90% of whose keys
match. j1 x inner small on id1, j2 x inner medium on id1, j3 x left medium on
id1, j4 x inner medium on id4 (text), j5 x inner big on id1 (text columns on
both sides). Every table is written to Parquet and read back into memory by
each engine before the joins are timed. At one and at all workers, beside
DuckDB and polars in the same run. Prints `name: value unit` lines: seconds
per engine and Dravik's ratio to the faster peer.

    bench_join_text.py [x rows]

BENCH_RUNS sets the timed runs per measurement (the best counts; default 3).
polars fixes its thread count at import: run with POLARS_MAX_THREADS=1 for
its one-thread figures. BENCH_QUESTIONS picks questions (e.g. "j1,j4")."""

import os
import shutil
import sys
import tempfile

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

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
nb = N * 9 // 10
bk = np.concatenate([rng.choice(N, nb, replace=False) + 1, np.arange(N + 1, N + 1 + (N - nb))]).astype(np.int64)
rng.shuffle(bk)
big = pa.table({"id1": bk, "id4": pa.array([f"id{v}" for v in bk]), "v2": rng.uniform(0, 100, N)})

WANT = set(os.environ.get("BENCH_QUESTIONS", "j1,j2,j3,j4,j5").split(","))
# name, right table (columns kept), key, how
QUESTIONS = [
    ("j1_small_inner_int", small, "id1", "inner"),
    ("j2_medium_inner_int", medium.select(["id1", "v2"]), "id1", "inner"),
    ("j3_medium_left_int", medium.select(["id1", "v2"]), "id1", "left"),
    ("j4_medium_inner_text", medium.select(["id4", "v2"]), "id4", "inner"),
    ("j5_big_inner_int", big.select(["id1", "id4", "v2"]), "id1", "inner"),
]
QUESTIONS = [q for q in QUESTIONS if q[0][:2] in WANT]

tmp = tempfile.mkdtemp(prefix="bench_join_")
def parquet_path(name, table):
    path = os.path.join(tmp, name + ".parquet")
    pq.write_table(table, path)
    return path

xpath = parquet_path("x", x)
del x, text
X = dv.scan_parquet(xpath).collect()
con = duckdb.connect()
con.execute(f"CREATE TABLE x AS SELECT * FROM read_parquet('{xpath}')")
px = pl.read_parquet(xpath) if pl else None

for name, right, key, how in QUESTIONS:
    rpath = parquet_path(name, right)
    R = dv.scan_parquet(rpath).collect()
    con.execute(f"CREATE OR REPLACE TABLE r AS SELECT * FROM read_parquet('{rpath}')")
    pr = pl.read_parquet(rpath) if pl else None
    if how == "inner":
        plan = X.lazy().inner_join(R.lazy(), [(key, key)])
    else:
        plan = X.lazy().left_join(R.lazy(), [(key, key)])
    rows = plan.collect().shape[0]
    sql_join = "JOIN" if how == "inner" else "LEFT JOIN"
    for workers in (1, ALL):
        dv.set_workers(workers)
        d = best(lambda: plan.collect(), RUNS)
        con.execute(f"SET threads = {workers}")
        k = best(lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE ans AS SELECT * FROM x {sql_join} r USING ({key})"), RUNS)
        peers = [k]
        print(f"{name}_dravik_w{workers}: {d:.4f} s")
        print(f"{name}_duckdb_w{workers}: {k:.4f} s")
        if pl and (workers == ALL) == (pl.thread_pool_size() > 1):
            p = best(lambda: px.lazy().join(pr.lazy(), on=key, how=how).collect(), RUNS)
            peers.append(p)
            print(f"{name}_polars_w{workers}: {p:.4f} s")
        print(f"{name}_ratio_vs_faster_peer_w{workers}: {d / min(peers):.2f} x")
    print(f"{name}_rows: {rows} rows")
dv.set_workers(0)
shutil.rmtree(tmp, ignore_errors=True)
if pl:
    print(f"polars_threads: {pl.thread_pool_size()}")
