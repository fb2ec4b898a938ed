"""Window expressions over a collected table (default 10^7 seeded rows): a
random Float column and an Int column read back from a native file (so its
blocks are stored Delta and For): cum_sum, rolling_mean(100),
rolling_std(100), ewm_mean(alpha=0.1) and rank, at one and at all workers,
against pandas (cumsum, rolling, ewm, rank) and DuckDB (SUM/AVG/STDDEV_SAMP
over ROWS frames, RANK() against rank("min")) in the same run, and
rolling_mean(10) against rolling_mean(10**4). Prints `name: value unit`
lines."""

import os
import sys
import tempfile

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa

import dravik as dv
from dravik import DataFrame, Series, col
from benchutil import best

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ALL = os.cpu_count() or 1


rng = np.random.default_rng(11)
f = rng.normal(0.0, 1000.0, N)
i = np.cumsum(rng.integers(0, 8, N, dtype=np.int64))
_tmp = tempfile.TemporaryDirectory()
_path = os.path.join(_tmp.name, "window_bench")
DataFrame([Series.float("f", f.tolist()), Series.int("i", i.tolist())]).write_native(_path)
df = DataFrame.read_native(_path)
pdf = pd.DataFrame({"f": f, "i": i})
con = duckdb.connect()
con.register("src", pa.table({"f": f, "i": i, "r": np.arange(N)}))
con.execute("CREATE TABLE t AS SELECT * FROM src")

CASES = {
    "cum_sum": (lambda c: col(c).cum_sum(), lambda s: s.cumsum(), "SUM({c}) OVER (ORDER BY r ROWS UNBOUNDED PRECEDING)"),
    "rolling_mean_100": (lambda c: col(c).rolling_mean(100), lambda s: s.rolling(100).mean(),
                         "AVG({c}) OVER (ORDER BY r ROWS 99 PRECEDING)"),
    "rolling_std_100": (lambda c: col(c).rolling_std(100), lambda s: s.rolling(100).std(),
                        "STDDEV_SAMP({c}) OVER (ORDER BY r ROWS 99 PRECEDING)"),
    "ewm_mean": (lambda c: col(c).ewm_mean(alpha=0.1), lambda s: s.ewm(alpha=0.1).mean(), None),
    "rank": (lambda c: col(c).rank("min"), lambda s: s.rank(method="min"), "RANK() OVER (ORDER BY {c})"),
}


def dravik_time(expr, workers):
    dv.set_workers(workers)
    q = df.lazy().select(expr.alias("out"))
    t = best(lambda: q.collect())
    dv.set_workers(0)
    return t


def duck_time(sql, threads):
    con.execute(f"SET threads={threads}")
    return best(lambda: con.execute(f"SELECT max(w) FROM (SELECT {sql} AS w FROM t)").fetchall())


print(f"rows: {N} rows")
print(f"workers: {ALL} workers")
for name, (mk, pd_fn, sql) in CASES.items():
    for c in ("f", "i"):
        tag = f"{name}_{c}"
        d1 = dravik_time(mk(c), 1)
        dn = dravik_time(mk(c), ALL)
        p = best(lambda: pd_fn(pdf[c]))
        print(f"{tag}_dravik_1: {d1:.4f} s")
        print(f"{tag}_dravik_all: {dn:.4f} s")
        print(f"{tag}_pandas: {p:.4f} s")
        print(f"{tag}_ratio_pandas_1: {d1 / p:.2f} x")
        print(f"{tag}_ratio_pandas_all: {dn / p:.2f} x")
        if sql:
            k1 = duck_time(sql.format(c=c), 1)
            kn = duck_time(sql.format(c=c), ALL)
            print(f"{tag}_duckdb_1: {k1:.4f} s")
            print(f"{tag}_duckdb_all: {kn:.4f} s")
            print(f"{tag}_ratio_duckdb_1: {d1 / k1:.2f} x")
            print(f"{tag}_ratio_duckdb_all: {dn / kn:.2f} x")
small = dravik_time(col("f").rolling_mean(10), 1)
large = dravik_time(col("f").rolling_mean(10**4), 1)
print(f"rolling_mean_10_vs_10000: {small / large:.2f} x")
