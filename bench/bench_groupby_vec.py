"""Group-by questions 1 to 5 of the database-like ops benchmark (seeded rows,
default 10^7, the generator of bench_groupby.py) at one and all workers: the
route the engine chooses, the row-table sink forced on the same queries, and
DuckDB, in one run. Prints `name: value unit` lines with the ratios of the
chosen route to the row table and to DuckDB and its scaling."""

import os
import sys

import duckdb
import numpy as np
import pyarrow as pa

import dravik as dv
from dravik import DataFrame, Series, col
from dravik._dravik import _testing
from benchutil import best

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ALL = os.cpu_count() or 1
AUTO, ROW_TABLE = 0, 1


rng = np.random.default_rng(2024)
lv100 = np.array(["id%03d" % i for i in range(1, 101)], dtype=object)
lv1e5 = np.array(["id%010d" % i for i in range(1, 100_001)], dtype=object)
data = {
    "id1": lv100[rng.integers(0, 100, N)],
    "id2": lv100[rng.integers(0, 100, N)],
    "id3": lv1e5[rng.integers(0, 100_000, N)],
    "id4": rng.integers(1, 101, N, dtype=np.int64),
    "id5": rng.integers(1, 101, N, dtype=np.int64),
    "id6": rng.integers(1, 100_001, N, dtype=np.int64),
    "v1": rng.integers(1, 6, N, dtype=np.int64),
    "v2": rng.integers(1, 16, N, dtype=np.int64),
    "v3": np.round(rng.uniform(0, 100, N), 6),
}
series = []
for name, values in data.items():
    if values.dtype == object:
        series.append(Series.string(name, values.tolist()))
    elif values.dtype == np.float64:
        series.append(Series.float(name, values.tolist()))
    else:
        series.append(Series.int(name, values.tolist()))
df = DataFrame(series)
del series
con = duckdb.connect()
con.register("src", pa.table({k: (v.astype(str) if v.dtype == object else v) for k, v in data.items()}))
con.execute("CREATE TABLE x AS SELECT * FROM src")
con.unregister("src")
del data

QUESTIONS = [
    ("q1", ["id1"], [col("v1").sum().alias("v1")], "SELECT id1, sum(v1) AS v1 FROM x GROUP BY id1"),
    ("q2", ["id1", "id2"], [col("v1").sum().alias("v1")], "SELECT id1, id2, sum(v1) AS v1 FROM x GROUP BY id1, id2"),
    ("q3", ["id3"], [col("v1").sum().alias("v1"), col("v3").mean().alias("v3")],
     "SELECT id3, sum(v1) AS v1, avg(v3) AS v3 FROM x GROUP BY id3"),
    ("q4", ["id4"], [col("v1").mean().alias("v1"), col("v2").mean().alias("v2"), col("v3").mean().alias("v3")],
     "SELECT id4, avg(v1) AS v1, avg(v2) AS v2, avg(v3) AS v3 FROM x GROUP BY id4"),
    ("q5", ["id6"], [col("v1").sum().alias("v1"), col("v2").sum().alias("v2"), col("v3").sum().alias("v3")],
     "SELECT id6, sum(v1) AS v1, sum(v2) AS v2, sum(v3) AS v3 FROM x GROUP BY id6"),
]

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
