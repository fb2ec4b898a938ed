"""Frames from Python: building a DataFrame from Python lists and exporting it
back with to_dict (against pandas and pyarrow doing the same), printing a large
frame (against a small one), and a filter with computed columns collected from
Python at one and at all workers (against DuckDB and pandas on the same data).

Run by hand: PYTHONPATH=build/python .venv/bin/python bench/bench_frame.py
Prints one `name: value unit` line per figure.
"""

import os

import dravik as dv
from dravik import DataFrame, Series, col
from benchutil import best

try:
    import pandas as pd
except ImportError:  # the peers are optional; their lines are skipped
    pd = None
try:
    import pyarrow as pa
except ImportError:
    pa = None
try:
    import duckdb
except ImportError:
    duckdb = None

N = 1_000_000


def report(name, value, unit):
    print(f"{name}: {value:.4g} {unit}")


def lists(n):
    """One Python list per kind, every tenth value None."""
    ints = [None if i % 10 == 0 else (i * 7919) % 1_000_003 for i in range(n)]
    floats = [None if i % 10 == 0 else (i % 1000) / 7 for i in range(n)]
    strs = [None if i % 10 == 0 else f"s{i % 5000}" for i in range(n)]
    bools = [None if i % 10 == 0 else i % 3 == 0 for i in range(n)]
    return {"int": ints, "float": floats, "str": strs, "bool": bools}


def bench_round_trip():
    data = lists(N)
    ctors = {"int": Series.int, "float": Series.float, "str": Series.string, "bool": Series.bool}
    for kind, values in data.items():
        build = lambda: DataFrame([ctors[kind]("c", values)])
        t_build = best(build)
        df = build()
        t_export = best(df.to_dict)
        report(f"frame_from_lists_{kind}", N / t_build, "rows/s")
        report(f"frame_to_dict_{kind}", N / t_export, "rows/s")
        if pd is not None:
            p_build = best(lambda: pd.DataFrame({"c": values}))
            pdf = pd.DataFrame({"c": values})
            p_export = best(lambda: pdf.to_dict("list"))
            report(f"frame_from_lists_{kind}_vs_pandas", p_build / t_build, "x")
            report(f"frame_to_dict_{kind}_vs_pandas", p_export / t_export, "x")
        if pa is not None:
            a_build = best(lambda: pa.table({"c": pa.array(values)}))
            tbl = pa.table({"c": pa.array(values)})
            a_export = best(tbl.to_pydict)
            report(f"frame_from_lists_{kind}_vs_pyarrow", a_build / t_build, "x")
            report(f"frame_to_dict_{kind}_vs_pyarrow", a_export / t_export, "x")


def bench_printing():
    os.environ.setdefault("COLUMNS", "100")
    os.environ.setdefault("LINES", "24")
    data = lists(N)
    big = DataFrame([Series.int("i", data["int"]), Series.float("f", data["float"]), Series.string("s", data["str"])])
    small = big.head(1000)
    t_big = best(lambda: str(big), runs=5)
    t_small = best(lambda: str(small), runs=5)
    report("print_frame_1e6_rows", t_big * 1e3, "ms")
    report("print_frame_1e3_rows", t_small * 1e3, "ms")
    report("print_frame_1e6_over_1e3", t_big / t_small, "x")


def bench_query():
    n = 2_000_000
    xs = [(i * 7919) % 1_000_003 for i in range(n)]
    fs = [(i % 1000) / 999 for i in range(n)]
    df = DataFrame([Series.int("x", xs), Series.float("f", fs)])
    for _ in range(2):
        df.append(df)  # 8 million rows
    rows = df.shape[0]
    lf = (df.lazy()
          .filter((col("x") % 7 < 3) & (col("f") > 0.5))
          .with_columns([(col("x") * 2 + col("f")).alias("y")])
          .select(["x", "y"]))
    timings = {}
    for label, workers in (("1_worker", 1), ("all_workers", 0)):
        dv.set_workers(workers)
        lf.collect()
        timings[label] = best(lf.collect)
        report(f"filter_project_{label}", rows / timings[label], "rows/s")
    dv.set_workers(0)
    report("filter_project_all_over_1_worker", timings["1_worker"] / timings["all_workers"], "x")
    if pd is None:
        return
    pdf = pd.DataFrame({"x": xs * 4, "f": fs * 4})

    def pandas_query():
        m = pdf[(pdf["x"] % 7 < 3) & (pdf["f"] > 0.5)]
        return pd.DataFrame({"x": m["x"], "y": m["x"] * 2 + m["f"]})

    t_pd = best(pandas_query)
    report("filter_project_pandas", rows / t_pd, "rows/s")
    for label in timings:
        report(f"filter_project_{label}_vs_pandas", t_pd / timings[label], "x")
    if duckdb is None:
        return
    con = duckdb.connect()
    con.register("pdf", pdf)
    for label, threads in (("1_worker", 1), ("all_workers", os.cpu_count() or 1)):
        con.execute(f"SET threads TO {threads}")
        q = "SELECT x, x * 2 + f AS y FROM pdf WHERE x % 7 < 3 AND f > 0.5"
        con.execute(q).fetchnumpy()
        t_db = best(lambda: con.execute(q).fetchnumpy())
        report(f"filter_project_duckdb_{label}", rows / t_db, "rows/s")
        report(f"filter_project_{label}_vs_duckdb", t_db / timings[label], "x")


if __name__ == "__main__":
    bench_round_trip()
    bench_printing()
    bench_query()
