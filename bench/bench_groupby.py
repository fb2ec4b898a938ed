"""The database-like ops benchmark's group-by questions 1 to 5 and 9 (the
correlation of v1 and v2 by id2, id4) on seeded rows generated here (default
10^7), at one and at all workers, against DuckDB on the same data in the same
run and polars on the same rows (a child process per pool size, since polars
fixes its pool at import). Further arguments name the questions to run (all
by default). Prints `name: value unit` lines: seconds per engine, Dravik's
ratios to DuckDB and polars, its scaling from one to all workers, and the
process's peak RSS."""

import json
import os
import resource
import subprocess
import sys

import dravik as dv
from benchutil import best, duckdb_table, frame_of, groupby_columns, groupby_questions

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ALL = os.cpu_count() or 1

data = groupby_columns(N)
df = frame_of(data)
con = duckdb_table(data)
del data
QUESTIONS = groupby_questions()
WANTED = set(sys.argv[2:])
if WANTED:
    QUESTIONS = [q for q in QUESTIONS if q[0] in WANTED]

POLARS = {
    "q1": 'df.group_by("id1").agg(pl.col("v1").sum())',
    "q2": 'df.group_by("id1", "id2").agg(pl.col("v1").sum())',
    "q3": 'df.group_by("id3").agg(pl.col("v1").sum(), pl.col("v3").mean())',
    "q4": 'df.group_by("id4").agg(pl.col("v1").mean(), pl.col("v2").mean(), pl.col("v3").mean())',
    "q5": 'df.group_by("id6").agg(pl.col("v1").sum(), pl.col("v2").sum(), pl.col("v3").sum())',
    "q9": 'df.group_by("id2", "id4").agg(pl.corr("v1", "v2").alias("r2"))',
}


def polars_times(threads):
    """{question: best seconds} from a child process with a polars pool of `threads`."""
    names = [q[0] for q in QUESTIONS]
    prog = f"""
import json, sys, time
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import polars as pl
from benchutil import best, groupby_columns
df = pl.DataFrame(groupby_columns({N}))
plans = {json.dumps({k: POLARS[k] for k in names})}
print(json.dumps({{k: best(lambda: eval(v)) for k, v in plans.items()}}))
"""
    env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", prog], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.split("\n")[-2])


polars = {w: polars_times(w) for w in (1, ALL)}

lazy = df.lazy()
for name, keys, aggs, sql in QUESTIONS:
    plan = lazy.group_by(keys).agg(aggs)
    times = {}
    groups = None
    for workers in (1, ALL):
        dv.set_workers(workers)
        out = plan.collect()
        groups = len(out.to_dict()[keys[0]])
        times[("dravik", workers)] = best(lambda: plan.collect())
        con.execute(f"SET threads = {workers}")
        n_duck = con.execute(f"SELECT count(*) FROM ({sql})").fetchone()[0]
        assert n_duck == groups, (name, n_duck, groups)
        times[("duckdb", workers)] = best(lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE ans AS {sql}"))
    for workers in (1, ALL):
        d, k = times[("dravik", workers)], times[("duckdb", workers)]
        print(f"groupby_{name}_dravik_w{workers}: {d:.4f} s")
        print(f"groupby_{name}_duckdb_w{workers}: {k:.4f} s")
        print(f"groupby_{name}_ratio_vs_duckdb_w{workers}: {d / k:.2f} x")
        p = polars[workers][name]
        print(f"groupby_{name}_polars_w{workers}: {p:.4f} s")
        print(f"groupby_{name}_ratio_vs_polars_w{workers}: {d / p:.2f} x")
    print(f"groupby_{name}_dravik_scaling_1_to_{ALL}: {times[('dravik', 1)] / times[('dravik', ALL)]:.2f} x")
    print(f"groupby_{name}_duckdb_scaling_1_to_{ALL}: {times[('duckdb', 1)] / times[('duckdb', ALL)]:.2f} x")
    print(f"groupby_{name}_groups: {groups} groups")
dv.set_workers(0)
print(f"groupby_rows: {N} rows")
print(f"groupby_peak_rss: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
