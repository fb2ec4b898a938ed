"""Global aggregates and top-k on seeded rows generated here (default 10^7):
sum, mean, min, max, std and n_unique of an Int column (frame-of-reference
packable) and of a Float column, and the top 10 rows by an Int and by a Float
key with three other columns, each collected at one and at all workers,
against DuckDB (same data, same run, one and all threads) and numpy
(argpartition for the top-k). Prints `name: value unit` lines: seconds per
engine, Dravik's ratios to the peers and its scaling from one to all
workers."""

import os
import sys

import duckdb
import numpy as np
import pyarrow as pa

import dravik as dv
from dravik import DataFrame, Series, col
from benchutil import best

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ALL = os.cpu_count() or 1


rng = np.random.default_rng(7)
data = {
    "i": rng.integers(0, 100_000, N, dtype=np.int64),
    "f": rng.normal(0.0, 1000.0, N),
    "a": rng.integers(0, 1 << 40, N, dtype=np.int64),
    "b": rng.uniform(0, 1, N),
    "c": rng.integers(-50, 50, N, dtype=np.int64),
}
df = DataFrame([Series.float(k, v.tolist()) if v.dtype == np.float64 else Series.int(k, v.tolist())
                for k, v in data.items()])

con = duckdb.connect()
con.register("src", pa.table(data))
con.execute("CREATE TABLE t AS SELECT * FROM src")

NUMPY = {
    "sum": np.sum, "mean": np.mean, "min": np.min, "max": np.max,
    "std": lambda v: np.std(v, ddof=1), "n_unique": lambda v: len(np.unique(v)),
}
SQL = {"sum": "sum", "mean": "avg", "min": "min", "max": "max", "std": "stddev_samp", "n_unique": "count(DISTINCT"}


def dravik_time(query, workers):
    dv.set_workers(workers)
    return best(lambda: query.collect())


def duck_time(sql, threads):
    con.execute(f"SET threads={threads}")
    return best(lambda: con.execute(sql).fetchall())


def report(name, d1, dn, k1, kn, np_t):
    print(f"{name}_dravik_1: {d1:.4f} s")
    print(f"{name}_dravik_all: {dn:.4f} s")
    print(f"{name}_duckdb_1: {k1:.4f} s")
    print(f"{name}_duckdb_all: {kn:.4f} s")
    print(f"{name}_numpy: {np_t:.4f} s")
    print(f"{name}_ratio_duckdb_1: {d1 / k1:.2f} x")
    print(f"{name}_ratio_duckdb_all: {dn / kn:.2f} x")
    print(f"{name}_ratio_numpy_1: {d1 / np_t:.2f} x")
    print(f"{name}_ratio_numpy_all: {dn / np_t:.2f} x")
    print(f"{name}_scaling_dravik: {d1 / dn:.2f} x")


print(f"rows: {N} rows")
print(f"workers: {ALL} workers")
for column in ("i", "f"):
    for fn in ("sum", "mean", "min", "max", "std", "n_unique"):
        q = df.lazy().select([getattr(col(column), fn)().alias("r")])
        sql_fn = SQL[fn]
        sql = (f"SELECT count(DISTINCT {column}) FROM t" if fn == "n_unique"
               else f"SELECT {sql_fn}({column}) FROM t")
        values = data[column]
        report(f"agg_{column}_{fn}", dravik_time(q, 1), dravik_time(q, 0), duck_time(sql, 1), duck_time(sql, ALL),
               best(lambda: NUMPY[fn](values)))

for key in ("i", "f"):
    q = df.lazy().select([col(key), col("a"), col("b"), col("c")]).sort(key, descending=True).head(10)
    sql = f"SELECT {key}, a, b, c FROM t ORDER BY {key} DESC LIMIT 10"
    values = data[key]

    def numpy_top():
        idx = np.argpartition(values, -10)[-10:]
        idx = idx[np.argsort(-values[idx], kind="stable")]
        return [data[c][idx] for c in (key, "a", "b", "c")]

    report(f"top10_{key}", dravik_time(q, 1), dravik_time(q, 0), duck_time(sql, 1), duck_time(sql, ALL),
           best(numpy_top))
dv.set_workers(0)
