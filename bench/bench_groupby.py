"""The database-like ops benchmark's group-by questions 1 to 5 on seeded
rows generated here (default 10^7), at one and at all workers, against
DuckDB on the same data in the same run. Prints `name: value unit` lines:
seconds per engine, Dravik's ratio to DuckDB, its scaling from one to all
workers, and the process's peak RSS."""

import os
import resource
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
    print(f"groupby_{name}_dravik_scaling_1_to_{ALL}: {times[('dravik', 1)] / times[('dravik', ALL)]:.2f} x")
    print(f"groupby_{name}_duckdb_scaling_1_to_{ALL}: {times[('duckdb', 1)] / times[('duckdb', ALL)]:.2f} x")
    print(f"groupby_{name}_groups: {groups} groups")
dv.set_workers(0)
print(f"groupby_rows: {N} rows")
print(f"groupby_peak_rss: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
