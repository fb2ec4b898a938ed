"""Timing and data shared by the benchmark programs: the fastest of a few
runs, the group-by table's seeded columns and their questions, and the same
columns as a Dravik frame and as a DuckDB table."""

import os
import re
import sys
import time

# numpy's BLAS threads spin in every bench process once started, which shows
# up in profiles and takes cores from the engines being timed. Before numpy
# is loaded the environment is enough (and child processes inherit it); where
# a bench loaded numpy first, its BLAS is told directly.
os.environ["OPENBLAS_NUM_THREADS"] = "1"


def _limit_loaded_blas():
    if "numpy" not in sys.modules:
        return
    import ctypes

    try:
        with open("/proc/self/maps") as f:
            libs = set(re.findall(r"/\S*openblas\S*\.so\S*", f.read()))
    except OSError:
        return
    for path in libs:
        try:
            lib = ctypes.CDLL(path)
        except OSError:
            continue
        for name in ("scipy_openblas_set_num_threads64_", "openblas_set_num_threads64_",
                     "openblas_set_num_threads"):
            fn = getattr(lib, name, None)
            if fn is not None:
                fn(ctypes.c_int(1))
                break


_limit_loaded_blas()


def best(f, runs=3):
    """The fastest of `runs` calls of `f`, in seconds."""
    t = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def groupby_columns(n):
    """The database-like ops benchmark's group-by table of n rows as numpy
    arrays, drawn column by column in this order from seed 2024, so every
    bench that uses it reads the same rows."""
    import numpy as np

    rng = np.random.default_rng(2024)
    lv100 = np.array(["id%03d" % i for i in range(1, 101)], dtype=object)
    lv1e5 = np.array(["id%010d" % i for i in range(1, 100_001)], dtype=object)
    return {
        "id1": lv100[rng.integers(0, 100, n)],
        "id2": lv100[rng.integers(0, 100, n)],
        "id3": lv1e5[rng.integers(0, 100_000, n)],
        "id4": rng.integers(1, 101, n, dtype=np.int64),
        "id5": rng.integers(1, 101, n, dtype=np.int64),
        "id6": rng.integers(1, 100_001, n, dtype=np.int64),
        "v1": rng.integers(1, 6, n, dtype=np.int64),
        "v2": rng.integers(1, 16, n, dtype=np.int64),
        "v3": np.round(rng.uniform(0, 100, n), 6),
    }


def groupby_questions():
    """Group-by questions 1 to 5 and 9: (name, keys, Dravik aggregates, DuckDB SQL over table x)."""
    from dravik import col, corr

    return [
        ("q1", ["id1"], [col("v1").sum().alias("v1")], "SELECT id1, sum(v1) AS v1 FROM x GROUP BY id1"),
        ("q2", ["id1", "id2"], [col("v1").sum().alias("v1")],
         "SELECT id1, id2, sum(v1) AS v1 FROM x GROUP BY id1, id2"),
        ("q3", ["id3"], [col("v1").sum().alias("v1"), col("v3").mean().alias("v3")],
         "SELECT id3, sum(v1) AS v1, avg(v3) AS v3 FROM x GROUP BY id3"),
        ("q4", ["id4"], [col("v1").mean().alias("v1"), col("v2").mean().alias("v2"), col("v3").mean().alias("v3")],
         "SELECT id4, avg(v1) AS v1, avg(v2) AS v2, avg(v3) AS v3 FROM x GROUP BY id4"),
        ("q5", ["id6"], [col("v1").sum().alias("v1"), col("v2").sum().alias("v2"), col("v3").sum().alias("v3")],
         "SELECT id6, sum(v1) AS v1, sum(v2) AS v2, sum(v3) AS v3 FROM x GROUP BY id6"),
        ("q9", ["id2", "id4"], [corr(col("v1"), col("v2")).alias("r2")],
         "SELECT id2, id4, corr(v1, v2) AS r2 FROM x GROUP BY id2, id4"),
    ]


def frame_of(data):
    """A DataFrame of numpy columns: object arrays as text, float64 as Float,
    the rest as Int."""
    import numpy as np
    from dravik import DataFrame, Series

    series = []
    for name, values in data.items():
        if values.dtype == object:
            series.append(Series.string(name, values.tolist()))
        elif values.dtype == np.float64:
            series.append(Series.float(name, values.tolist()))
        else:
            series.append(Series.int(name, values.tolist()))
    return DataFrame(series)


def duckdb_table(data):
    """A DuckDB connection holding the numpy columns as table x."""
    import duckdb
    import pyarrow as pa

    con = duckdb.connect()
    con.register("src", pa.table({k: (v.astype(str) if v.dtype == object else v) for k, v in data.items()}))
    con.execute("CREATE TABLE x AS SELECT * FROM src")
    con.unregister("src")
    return con


def window_expr(lib, name):
    """The window question `name` over column v partitioned by k, in dravik's or polars' expressions."""
    c = lib.col("v")
    e = {"rank": lambda: c.rank("min"), "cum_sum": lambda: c.cum_sum(), "rolling_mean": lambda: c.rolling_mean(10),
         "shift": lambda: c.shift(1)}[name]()
    return e.over("k").alias("w")
