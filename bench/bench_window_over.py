"""Windows under `over` on unclustered keys (default 10^7 seeded rows): rank("min"),
cum_sum, rolling_mean(10) and shift(1) of an Int column partitioned by keys of
10^2, 10^5 and 10^7 values in random row order, at one and at all workers,
against DuckDB (RANK, SUM ... ROWS UNBOUNDED PRECEDING, AVG ... ROWS 9
PRECEDING, LAG) and polars on the same data in the same run.

Usage: bench_window_over.py [rows] [--only-dravik] [--cases rank,cum_sum] [--keys 100,100000]

Prints `name: value unit` lines (seconds, best of 3) and Dravik's time divided
by each peer's (below 1: Dravik faster). polars fixes its thread count at
import, so its figures come from child processes started with one and with
all threads."""

import json
import os
import subprocess
import sys

import numpy as np

from benchutil import best, window_expr

ARGS = [a for a in sys.argv[1:]]


def opt(name, default):
    if name in ARGS:
        return ARGS[ARGS.index(name) + 1]
    return default


N = int(ARGS[0]) if ARGS and ARGS[0].isdigit() else 10_000_000
ALL = len(os.sched_getaffinity(0))
KEYS = tuple(int(k) for k in opt("--keys", "100,100000,10000000").split(","))
SQL = {
    "rank": "RANK() OVER (PARTITION BY k ORDER BY v)",
    "cum_sum": "SUM(v) OVER (PARTITION BY k ORDER BY r ROWS UNBOUNDED PRECEDING)",
    "rolling_mean": "AVG(v) OVER (PARTITION BY k ORDER BY r ROWS BETWEEN 9 PRECEDING AND CURRENT ROW)",
    "shift": "LAG(v, 1) OVER (PARTITION BY k ORDER BY r)",
}
CASES = tuple(opt("--cases", ",".join(SQL)).split(","))
ONLY_DRAVIK = "--only-dravik" in ARGS


def data(parts):
    rng = np.random.default_rng(31 + parts)
    return {"k": rng.integers(0, parts, N, dtype=np.int64), "v": rng.integers(-1000, 1000, N, dtype=np.int64)}


def polars_child():
    import polars as pl

    out = {}
    for parts in KEYS:
        df = pl.DataFrame(data(parts))
        for name in CASES:
            e = window_expr(pl, name)
            out[f"{name}_{parts}"] = best(lambda: df.lazy().select(e).collect())
    print(json.dumps(out))


def polars_times(threads):
    env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
    res = subprocess.run([sys.executable, __file__, *ARGS, "--polars"], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    import dravik as dv
    from dravik import DataFrame, Series

    if not ONLY_DRAVIK:
        import duckdb
        import pyarrow as pa

        polars = {w: polars_times(w) for w in (1, ALL)}
        con = duckdb.connect()
    print(f"rows: {N} rows")
    print(f"workers: {ALL} workers")
    for parts in KEYS:
        d = data(parts)
        df = DataFrame([Series.int("k", d["k"].tolist()), Series.int("v", d["v"].tolist())])
        if not ONLY_DRAVIK:
            con.register("src", pa.table({**d, "r": np.arange(N)}))
            con.execute("CREATE OR REPLACE TABLE t AS SELECT * FROM src")
            con.unregister("src")
        for name in CASES:
            tag = f"{name}_{parts}"
            q = df.lazy().select(window_expr(dv, name))
            dt = {}
            for w in (1, ALL):
                dv.set_workers(w)
                dt[w] = best(lambda: q.collect())
            dv.set_workers(0)
            for w in (1, ALL):
                print(f"{tag}_dravik_w{w}: {dt[w]:.4f} s")
                if ONLY_DRAVIK:
                    continue
                con.execute(f"SET threads={w}")
                k = best(lambda: con.execute(f"SELECT max(w) FROM (SELECT {SQL[name]} AS w FROM t)").fetchall())
                p = polars[w][tag]
                print(f"{tag}_duckdb_w{w}: {k:.4f} s")
                print(f"{tag}_polars_w{w}: {p:.4f} s")
                print(f"{tag}_ratio_faster_peer_w{w}: {dt[w] / min(k, p):.2f} x")
            print(f"{tag}_dravik_scaling: {dt[1] / dt[ALL]:.2f} x")
            sys.stdout.flush()
        del df


if __name__ == "__main__":
    if "--polars" in ARGS:
        polars_child()
    else:
        main()
