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
its one-thread figures. BENCH_QUESTIONS picks questions (e.g. "j1,j4").
BENCH_ENGINES picks engines (e.g. "dravik", default all three), so that runs
too large for three engines' copies at once can take one engine per process;
BENCH_WORKERS picks the worker counts (e.g. "all"; default "1,all").
BENCH_DIR keeps the Parquet files in that directory and reuses them when the
same size is asked again, instead of a temporary directory."""

import os
import shutil
import sys
import tempfile

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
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

ENGINES = set(os.environ.get("BENCH_ENGINES", "dravik,duckdb,polars").split(","))
WORKERS = [ALL if w == "all" else int(w) for w in os.environ.get("BENCH_WORKERS", "1,all").split(",")]
if "polars" not in ENGINES:
    pl = None


def id_text(keys):
    """ "id" followed by each key's decimal digits."""
    return pc.binary_join_element_wise("id", pc.cast(pa.array(keys), pa.string()), "")


def make_tables():
    rng = np.random.default_rng(2026)
    id1 = rng.permutation(N).astype(np.int64) + 1
    x = pa.table({"id1": id1, "id4": id_text(id1), "v1": rng.uniform(0, 100, N)})
    small_keys = np.array(list(range(1, 10)) + [N + 5], dtype=np.int64)
    small = pa.table({"id1": small_keys, "v2": rng.uniform(0, 100, len(small_keys))})
    mk = np.concatenate([rng.choice(N, 9000, replace=False) + 1, np.arange(N + 1, N + 1001)]).astype(np.int64)
    medium = pa.table({"id1": mk, "id4": id_text(mk), "v2": rng.uniform(0, 100, len(mk))})
    nb = N * 9 // 10
    bk = np.concatenate([rng.choice(N, nb, replace=False) + 1, np.arange(N + 1, N + 1 + (N - nb))]).astype(np.int64)
    rng.shuffle(bk)
    del id1
    big = pa.table({"id1": bk, "id4": id_text(bk), "v2": rng.uniform(0, 100, N)})
    return x, small, medium, big


WANT = set(os.environ.get("BENCH_QUESTIONS", "j1,j2,j3,j4,j5").split(","))
# name, right table, columns kept, key, how
QUESTIONS = [
    ("j1_small_inner_int", "small", ["id1", "v2"], "id1", "inner"),
    ("j2_medium_inner_int", "medium", ["id1", "v2"], "id1", "inner"),
    ("j3_medium_left_int", "medium", ["id1", "v2"], "id1", "left"),
    ("j4_medium_inner_text", "medium", ["id4", "v2"], "id4", "inner"),
    ("j5_big_inner_int", "big", ["id1", "id4", "v2"], "id1", "inner"),
]
QUESTIONS = [q for q in QUESTIONS if q[0][:2] in WANT]

keep = os.environ.get("BENCH_DIR")
tmp = os.path.join(keep, f"n{N}") if keep else tempfile.mkdtemp(prefix="bench_join_")
os.makedirs(tmp, exist_ok=True)
def path_of(name):
    return os.path.join(tmp, name + ".parquet")

if not all(os.path.exists(path_of(t)) for t in ("x", "small", "medium", "big")):
    for name, table in zip(("x", "small", "medium", "big"), make_tables()):
        pq.write_table(table, path_of(name))
        del table
xpath = path_of("x")
X = dv.scan_parquet(xpath).collect() if "dravik" in ENGINES else None
con = duckdb.connect() if "duckdb" in ENGINES else None
if con:
    con.execute(f"CREATE TABLE x AS SELECT * FROM read_parquet('{xpath}')")
px = pl.read_parquet(xpath) if pl else None

for name, right, cols, key, how in QUESTIONS:
    rpath = os.path.join(tmp, f"{right}_{'_'.join(cols)}.parquet")
    if not os.path.exists(rpath):
        pq.write_table(pq.read_table(path_of(right), columns=cols), rpath)
    sql_join = "JOIN" if how == "inner" else "LEFT JOIN"
    if X is not None:
        R = dv.scan_parquet(rpath).collect()
        if how == "inner":
            plan = X.lazy().inner_join(R.lazy(), [(key, key)])
        else:
            plan = X.lazy().left_join(R.lazy(), [(key, key)])
        print(f"{name}_rows: {plan.collect().shape[0]} rows")
    if con:
        con.execute(f"CREATE OR REPLACE TABLE r AS SELECT * FROM read_parquet('{rpath}')")
    pr = pl.read_parquet(rpath) if pl else None
    for workers in WORKERS:
        d = None
        peers = []
        if X is not None:
            dv.set_workers(workers)
            d = best(lambda: plan.collect(), RUNS)
            print(f"{name}_dravik_w{workers}: {d:.4f} s")
        if con:
            con.execute(f"SET threads = {workers}")
            k = best(lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE ans AS SELECT * FROM x {sql_join} r USING ({key})"), RUNS)
            con.execute("DROP TABLE IF EXISTS ans")
            peers.append(k)
            print(f"{name}_duckdb_w{workers}: {k:.4f} s")
        if pl and (workers == ALL) == (pl.thread_pool_size() > 1):
            p = best(lambda: px.lazy().join(pr.lazy(), on=key, how=how).collect(), RUNS)
            peers.append(p)
            print(f"{name}_polars_w{workers}: {p:.4f} s")
        if d is not None and peers:
            print(f"{name}_ratio_vs_faster_peer_w{workers}: {d / min(peers):.2f} x")
    if X is not None:
        del R, plan
    del pr
dv.set_workers(0)
if not keep:
    shutil.rmtree(tmp, ignore_errors=True)
if pl:
    print(f"polars_threads: {pl.thread_pool_size()}")
