"""Group-by questions 1 to 5 of the database-like ops benchmark (seeded rows,
default 10^7, the generator of bench_groupby.py) at one and all workers: the
route the engine chooses, the row-table sink forced on the same queries, and
DuckDB, in one run. Prints `name: value unit` lines with the ratios of the
chosen route to the row table and to DuckDB and its scaling."""

import os
import sys

import dravik as dv
from dravik._dravik import _testing
from benchutil import best, duckdb_table, frame_of, groupby_columns, groupby_questions

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ALL = os.cpu_count() or 1
AUTO, ROW_TABLE = 0, 1

data = groupby_columns(N)
df = frame_of(data)
con = duckdb_table(data)
del data
QUESTIONS = groupby_questions()

print(f"groupby_vec_load_before: {os.getloadavg()[0]:.1f} load")
lazy = df.lazy()
try:
    for name, keys, aggs, sql in QUESTIONS:
        plan = lazy.group_by(keys).agg(aggs)
        times = {}
        for workers in (1, ALL):
            dv.set_workers(workers)
            counts = set()
            for label, route in (("route", AUTO), ("rowtable", ROW_TABLE)):
                _testing.set_group_route(route)
                counts.add(len(plan.collect().to_dict()[keys[0]]))
                times[(label, workers)] = best(lambda: plan.collect())
            _testing.set_group_route(AUTO)
            con.execute(f"SET threads = {workers}")
            counts.add(con.execute(f"SELECT count(*) FROM ({sql})").fetchone()[0])
            assert len(counts) == 1, (name, counts)
            times[("duckdb", workers)] = best(lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE ans AS {sql}"))
        for workers in (1, ALL):
            r, t, k = times[("route", workers)], times[("rowtable", workers)], times[("duckdb", workers)]
            print(f"groupby_vec_{name}_route_w{workers}: {r:.4f} s")
            print(f"groupby_vec_{name}_rowtable_w{workers}: {t:.4f} s")
            print(f"groupby_vec_{name}_duckdb_w{workers}: {k:.4f} s")
            print(f"groupby_vec_{name}_route_vs_rowtable_w{workers}: {r / t:.2f} x")
            print(f"groupby_vec_{name}_route_vs_duckdb_w{workers}: {r / k:.2f} x")
        print(f"groupby_vec_{name}_route_scaling_1_to_{ALL}: {times[('route', 1)] / times[('route', ALL)]:.2f} x")
finally:
    _testing.set_group_route(AUTO)
    dv.set_workers(0)
print(f"groupby_vec_rows: {N} rows")
print(f"groupby_vec_load_after: {os.getloadavg()[0]:.1f} load")
