"""A filter and projection on the database-like ops benchmark's group-by table
(seeded rows generated here, 10^7 by default, in memory): keep the rows with
v3 > 50 and project id1, id6 and v1 * v2 + v3. Every engine hands back the
whole answer: Dravik's collect() as a DataFrame, DuckDB's query as an Arrow
table (to_arrow_table), polars' lazy plan as a DataFrame. Best of 3, at one
and at all workers/threads: Dravik through set_workers, DuckDB through
`SET threads`, polars in a child process per pool size (it fixes its pool at
import). Each Dravik answer's row count and sum of the computed column are
checked against DuckDB's. Prints `name: value unit` lines: seconds per
engine and Dravik's ratio to the faster peer at each thread count.

    bench_filter.py [rows]"""

import json
import os
import resource
import subprocess
import sys

import pyarrow as pa
import pyarrow.compute as pc

import dravik as dv
from dravik import col
from benchutil import best, duckdb_table, frame_of, groupby_columns

N = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10_000_000
ALL = os.cpu_count() or 1
THREADS = sorted({1, ALL})
SQL = "SELECT id1, id6, v1 * v2 + v3 AS e FROM x WHERE v3 > 50"
POLARS = 'df.lazy().filter(pl.col("v3") > 50).select("id1", "id6", (pl.col("v1") * pl.col("v2") + pl.col("v3")).alias("e")).collect()'


def polars_run(threads):
    """(best seconds, rows, sum of e) from a child process with a polars pool of `threads`."""
    prog = f"""
import json, sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import polars as pl
from benchutil import best, groupby_columns
df = pl.DataFrame(groupby_columns({N}))
out = {POLARS}
print(json.dumps([best(lambda: {POLARS}), out.height, float(out["e"].sum()), pl.thread_pool_size()]))
"""
    env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", prog], env=env, capture_output=True, text=True, check=True)
    t, rows, total, pool = json.loads(out.stdout.split("\n")[-2])
    assert pool == threads, (pool, threads)
    return t, rows, total


polars = {w: polars_run(w) for w in THREADS}

data = groupby_columns(N)
df = frame_of(data)
con = duckdb_table(data)
del data

plan = df.lazy().filter(col("v3") > 50).select(["id1", "id6", (col("v1") * col("v2") + col("v3")).alias("e")])


def answer_of(table):
    """(rows, sum of e) of an Arrow table."""
    return table.num_rows, pc.sum(table.column("e")).as_py() or 0.0


rows = None
for workers in THREADS:
    dv.set_workers(workers)
    con.execute(f"SET threads TO {workers}")
    d_rows, d_sum = answer_of(pa.table(plan.collect()))
    k_rows, k_sum = answer_of(con.sql(SQL).to_arrow_table())
    p_time, p_rows, p_sum = polars[workers]
    assert d_rows == k_rows == p_rows, (workers, d_rows, k_rows, p_rows)
    assert abs(d_sum - k_sum) <= 1e-9 * max(1.0, abs(k_sum)), (workers, d_sum, k_sum)
    assert abs(p_sum - k_sum) <= 1e-9 * max(1.0, abs(k_sum)), (workers, p_sum, k_sum)
    rows = d_rows
    d = best(lambda: plan.collect())
    k = best(lambda: con.sql(SQL).to_arrow_table())
    print(f"filter_project_dravik_w{workers}: {d:.4f} s")
    print(f"filter_project_duckdb_w{workers}: {k:.4f} s")
    print(f"filter_project_polars_w{workers}: {p_time:.4f} s")
    print(f"filter_project_ratio_vs_duckdb_w{workers}: {d / k:.2f} x")
    print(f"filter_project_ratio_vs_polars_w{workers}: {d / p_time:.2f} x")
    print(f"filter_project_ratio_vs_faster_peer_w{workers}: {d / min(k, p_time):.2f} x")
dv.set_workers(0)
print(f"filter_project_rows_out: {rows} rows")
print(f"filter_project_rows_in: {N} rows")
print(f"filter_project_peak_rss: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
