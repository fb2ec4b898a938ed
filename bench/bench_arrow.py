"""Arrow interchange on one thread: export (`pa.table(df)`) and import
(`from_arrow(t)`) of a mixed table against a numpy copy of the same buffers,
pyarrow's own take, pandas' Arrow conversions and a DuckDB scan of our frame
against one of the pyarrow table. Fixed-width columns are copied both ways,
never shared. Prints `name: value unit` lines; ratios > 1 favour dravik."""

import os
import sys

import numpy as np
import pyarrow as pa

import dravik as dv
from benchutil import best

N = int(os.environ.get("DV_BENCH_ROWS", 10**7))


def main():
    rng = np.random.default_rng(1)
    nulls = rng.random(N) < 0.01
    t = pa.table(
        {
            "i": pa.array(rng.integers(0, 10**9, N), mask=nulls),
            "f": pa.array(rng.random(N), mask=nulls),
            "b": pa.array(rng.random(N) < 0.5, mask=nulls),
            "s": pa.array(np.char.add("k", (np.arange(N) % 1000).astype(str)), mask=nulls),
        }
    )
    nbytes = t.nbytes
    df = dv.from_arrow(t)

    t_import = best(lambda: dv.from_arrow(t))
    t_export = best(lambda: pa.table(df))
    bufs = [np.frombuffer(b, np.uint8) for c in t.columns for ch in c.chunks for b in ch.buffers() if b is not None]
    t_copy = best(lambda: [b.copy() for b in bufs])
    idx = np.arange(N)
    t_take = best(lambda: t.take(idx))
    print(f"import_rows: {N / t_import:.3g} rows/s")
    print(f"import_bandwidth: {nbytes / t_import / 1e9:.3g} GB/s")
    print(f"export_rows: {N / t_export:.3g} rows/s")
    print(f"export_bandwidth: {nbytes / t_export / 1e9:.3g} GB/s")
    print(f"import_vs_numpy_copy: {t_copy / t_import:.3g} ratio")
    print(f"export_vs_numpy_copy: {t_copy / t_export:.3g} ratio")
    print(f"import_vs_pyarrow_take: {t_take / t_import:.3g} ratio")
    print(f"export_vs_pyarrow_take: {t_take / t_export:.3g} ratio")
    try:
        import pandas as pd

        t_pd_from = best(lambda: pd.DataFrame.from_arrow(t))
        pdf = t.to_pandas()
        t_pd_to = best(lambda: pa.Table.from_pandas(pdf))
        print(f"import_vs_pandas_from_arrow: {t_pd_from / t_import:.3g} ratio")
        print(f"export_vs_pyarrow_from_pandas: {t_pd_to / t_export:.3g} ratio")
    except ImportError:
        print("pandas: not installed", file=sys.stderr)
    try:
        import duckdb

        con = duckdb.connect()
        con.execute("SET threads TO 1")
        con.register("ours", df)
        con.register("theirs", t)
        t_duck_ours = best(lambda: con.execute("select sum(i) from ours").fetchall())
        t_duck_pa = best(lambda: con.execute("select sum(i) from theirs").fetchall())
        print(f"duckdb_sum_over_frame_vs_pyarrow_table: {t_duck_pa / t_duck_ours:.3g} ratio")
    except ImportError:
        print("duckdb: not installed", file=sys.stderr)


if __name__ == "__main__":
    main()
