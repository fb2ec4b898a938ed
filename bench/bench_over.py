"""Partitioned windows (default 10^7 seeded rows): an Int value column over
100 and 10^5 partitions, keys shuffled and sorted, at one and at all workers:
col("v").cum_sum().over("k"), col("v").sum().over("k") and
col("v").rank("min").over("k"), against DuckDB (SUM OVER (PARTITION BY k
ORDER BY rowid), SUM OVER (PARTITION BY k), RANK() OVER (PARTITION BY k ORDER
BY v)) and pandas (groupby cumsum, transform("sum"), rank(method="min")) in the
same run. Prints `name: value unit` lines, with the route that answered."""

import os
import sys

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa

import dravik as dv
from dravik import DataFrame, Series, _dravik, col
from benchutil import best

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ALL = os.cpu_count() or 1


CASES = {
    "cum_sum": (lambda: col("v").cum_sum().over("k"),
                lambda p: p.groupby("k")["v"].cumsum(),
                "SUM(v) OVER (PARTITION BY k ORDER BY r ROWS UNBOUNDED PRECEDING)"),
    "sum": (lambda: col("v").sum().over("k"),
            lambda p: p.groupby("k")["v"].transform("sum"),
            "SUM(v) OVER (PARTITION BY k)"),
    "rank": (lambda: col("v").rank("min").over("k"),
             lambda p: p.groupby("k")["v"].rank(method="min"),
             "RANK() OVER (PARTITION BY k ORDER BY v)"),
}

print(f"rows: {N} rows")
print(f"workers: {ALL} workers")
rng = np.random.default_rng(29)
v = rng.integers(-1000, 1000, N, dtype=np.int64)
con = duckdb.connect()
for parts in (100, 100_000):
    for layout in ("shuffled", "sorted"):
        k = rng.integers(0, parts, N, dtype=np.int64)
        if layout == "sorted":
            k = np.sort(k)
        df = DataFrame([Series.int("k", k.tolist()), Series.int("v", v.tolist())])
        pdf = pd.DataFrame({"k": k, "v": v})
        con.register("src", pa.table({"k": k, "v": v, "r": np.arange(N)}))
        con.execute("CREATE OR REPLACE TABLE t AS SELECT * FROM src")
        for name, (mk, pd_fn, sql) in CASES.items():
            tag = f"{name}_{parts}_{layout}"
            q = df.lazy().select(mk().alias("out"))
            times = {}
            for w in (1, ALL):
                dv.set_workers(w)
                times[w] = best(lambda: q.collect())
            dv.set_workers(0)
            route = _dravik._testing.last_over_route()
            p = best(lambda: pd_fn(pdf))
            duck = {}
            for w in (1, ALL):
                con.execute(f"SET threads={w}")
                duck[w] = best(lambda: con.execute(f"SELECT max(w) FROM (SELECT {sql} AS w FROM t)").fetchall())
            print(f"{tag}_route: {route}")
            print(f"{tag}_dravik_1: {times[1]:.4f} s")
            print(f"{tag}_dravik_all: {times[ALL]:.4f} s")
            print(f"{tag}_scaling: {times[1] / times[ALL]:.2f} x")
            print(f"{tag}_ratio_pandas_1: {times[1] / p:.2f} x")
            print(f"{tag}_ratio_duckdb_1: {times[1] / duck[1]:.2f} x")
            print(f"{tag}_ratio_duckdb_all: {times[ALL] / duck[ALL]:.2f} x")
