"""The table-then-group drivers (chosen under a query memory budget) on
seeded rows (default 10^7): sum of v1 by id6 with 10^5 and with 10^7
distinct keys (the hash-scatter route) and mean of v3 by the text key id3
(the general route), at one and all workers, against DuckDB on the same
data in the same run. Prints `name: value unit` lines: seconds, the ratio
to DuckDB and the scaling from one to all workers."""

import os
import sys

import numpy as np

import dravik as dv
from dravik import QueryCtx, col
from dravik._dravik import _testing
from benchutil import best, duckdb_table, frame_of

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ALL = os.cpu_count() or 1
BUDGET = 1 << 40  # a budget word routes every grouping to the table-then-group drivers


rng = np.random.default_rng(2024)
lv1e5 = np.array(["id%010d" % i for i in range(1, 100_001)], dtype=object)
data = {
    "id3": lv1e5[rng.integers(0, 100_000, N)],
    "id6": rng.integers(1, 100_001, N, dtype=np.int64),
    "id6w": rng.integers(1, 10_000_001, N, dtype=np.int64),
    "v1": rng.integers(1, 6, N, dtype=np.int64),
    "v3": np.round(rng.uniform(0, 100, N), 6),
}
df = frame_of(data)
con = duckdb_table(data)
del data

CASES = [
    ("sum_v1_by_id6_1e5", "id6", col("v1").sum().alias("v1"), "SELECT id6, sum(v1) FROM x GROUP BY id6"),
    ("sum_v1_by_id6_1e7", "id6w", col("v1").sum().alias("v1"), "SELECT id6w, sum(v1) FROM x GROUP BY id6w"),
    ("mean_v3_by_id3", "id3", col("v3").mean().alias("v3"), "SELECT id3, avg(v3) FROM x GROUP BY id3"),
]


def collect(plan):
    ctx = QueryCtx()
    _testing.set_query_budget(ctx, BUDGET)
    return plan.collect(ctx)


for name, key, agg, sql in CASES:
    plan = df.lazy().group_by(key).agg([agg])
    times = {}
    for workers in (1, ALL):
        dv.set_workers(workers)
        groups = len(collect(plan).to_dict()[key])
        times[("dravik", workers)] = best(lambda: collect(plan))
        con.execute(f"SET threads = {workers}")
        assert con.execute(f"SELECT count(*) FROM ({sql})").fetchone()[0] == groups, name
        times[("duckdb", workers)] = best(lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE ans AS {sql}"))
    for workers in (1, ALL):
        d, k = times[("dravik", workers)], times[("duckdb", workers)]
        print(f"groupby_part_{name}_dravik_w{workers}: {d:.4f} s")
        print(f"groupby_part_{name}_duckdb_w{workers}: {k:.4f} s")
        print(f"groupby_part_{name}_ratio_vs_duckdb_w{workers}: {d / k:.2f} x")
    print(f"groupby_part_{name}_dravik_scaling_1_to_{ALL}: {times[('dravik', 1)] / times[('dravik', ALL)]:.2f} x")
    print(f"groupby_part_{name}_duckdb_scaling_1_to_{ALL}: {times[('duckdb', 1)] / times[('duckdb', ALL)]:.2f} x")
dv.set_workers(0)
print(f"groupby_part_rows: {N} rows")
