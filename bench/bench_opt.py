"""The optimizer from Python: select([a, b, (c * 2).alias("d")]).filter(a < t)
at 1% selectivity over 10^7 rows of 8 Int columns, collected with the optimizer
on and off (the test switch) at one and at all workers, and DuckDB on the same
query for reference. bench_opt.cpp measures the optimisation time itself.

Run by hand: PYTHONPATH=build/python .venv/bin/python bench/bench_opt.py [rows]
Prints one `name: value unit` line per figure.
"""

import sys

import dravik as dv
from dravik import DataFrame, Series, col
from dravik._dravik import _testing
from benchutil import best

try:
    import numpy as np
except ImportError:
    np = None
try:
    import duckdb
except ImportError:  # the peer is optional; its lines are skipped
    duckdb = None


def report(name, value, unit):
    print(f"{name}: {value:.4g} {unit}")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    names = "abcdefgh"
    if np is not None:
        rng = np.random.default_rng(7)
        data = {n: rng.integers(0, 10_000, rows) for n in names}
        lists = {n: v.tolist() for n, v in data.items()}
    else:
        lists = {n: [(i * 7919 + k * 104729) % 10_000 for i in range(rows)] for k, n in enumerate(names)}
    df = DataFrame([Series.int(n, lists[n]) for n in names])
    lf = df.lazy().select([col("a"), col("b"), (col("c") * 2).alias("d")]).filter(col("a") < 100)
    timings = {}
    for workers, label in ((1, "1_worker"), (0, "all_workers")):
        dv.set_workers(workers)
        for on in (False, True):
            _testing.set_optimizer(on)
            timings[(label, on)] = best(lf.collect)
        _testing.set_optimizer(True)
        plain, opt = timings[(label, False)], timings[(label, True)]
        report(f"select_filter_as_built_{label}", rows / plain, "rows/s")
        report(f"select_filter_optimised_{label}", rows / opt, "rows/s")
        report(f"select_filter_optimised_vs_as_built_{label}", plain / opt, "x")
    dv.set_workers(0)
    if duckdb is None or np is None:
        return
    import pandas as pd
    con = duckdb.connect()
    con.register("t", pd.DataFrame(data))
    query = "SELECT a, b, c * 2 AS d FROM t WHERE a < 100"
    for threads, label in ((1, "1_worker"), (0, "all_workers")):
        con.execute(f"SET threads = {threads if threads else dv.effective_workers()}")
        t_db = best(lambda: con.execute(query).fetchall())
        report(f"select_filter_duckdb_{label}", rows / t_db, "rows/s")
        report(f"select_filter_optimised_{label}_vs_duckdb", t_db / timings[(label, True)], "x")


if __name__ == "__main__":
    main()
