"""As-of join of trades against quotes: Timestamp on key, one by key of 1,000
symbols, Backward, at one and at all workers, with the rows in time order
(symbols interleaved) and clustered by symbol. Against DuckDB ASOF LEFT JOIN
and pandas merge_asof (time order only, which it requires) on the same data in
the same run. Prints `name: value unit` lines: rows/s and Dravik's ratios.
Arguments: trade count, quote count (default 10^7 and 10^6)."""

import os
import sys

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa

import dravik as dv
from benchutil import best

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
M = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
SYMBOLS = 1000
ALL = os.cpu_count() or 1


rng = np.random.default_rng(7)
start = np.datetime64("2024-03-01T09:30:00", "ns").astype(np.int64)
span = 6 * 3600 * 10**9
names = np.array([f"S{i:04d}" for i in range(SYMBOLS)], dtype=object)


def side(n, extra):
    ts = np.sort(rng.integers(start, start + span, n))
    sym = rng.integers(0, SYMBOLS, n)
    cols = {"ts": ts, "sym": sym, extra: rng.random(n) * 100}
    return cols


def layout(cols, clustered):
    order = np.lexsort((cols["ts"], cols["sym"])) if clustered else np.arange(len(cols["ts"]))
    return pa.table({
        "ts": pa.array(cols["ts"][order], pa.timestamp("ns")),
        "sym": pa.array(names[cols["sym"][order]], pa.string()),
        **{k: pa.array(v[order]) for k, v in cols.items() if k not in ("ts", "sym")},
    })


trades_cols = side(N, "price")
quotes_cols = side(M, "bid")
con = duckdb.connect()

for clustered in (False, True):
    tag = "clustered" if clustered else "time_ordered"
    trades, quotes = layout(trades_cols, clustered), layout(quotes_cols, clustered)
    lf = dv.from_arrow(trades).lazy().join_asof(dv.from_arrow(quotes).lazy(), ("ts", "ts"), [("sym", "sym")])
    con.register("trades_src", trades)
    con.register("quotes_src", quotes)
    con.execute("CREATE OR REPLACE TABLE trades AS SELECT * FROM trades_src")
    con.execute("CREATE OR REPLACE TABLE quotes AS SELECT * FROM quotes_src")
    t_pd = None
    if not clustered:
        tp, qp = trades.to_pandas(), quotes.to_pandas()
        t_pd = best(lambda: pd.merge_asof(tp, qp, on="ts", by="sym"), runs=1)
        print(f"pandas_{tag}: {N / t_pd:.0f} rows/s")
    t_one = None
    for w in sorted({1, ALL}):
        dv.set_workers(w)
        t_dv = best(lambda: lf.collect())
        t_one = t_one or t_dv
        con.execute(f"SET threads = {w}")
        t_dk = best(lambda: con.execute(
            "CREATE OR REPLACE TEMP TABLE r AS SELECT t.*, q.bid FROM trades t "
            "ASOF LEFT JOIN quotes q ON t.sym = q.sym AND t.ts >= q.ts"))
        print(f"dravik_{tag}_w{w}: {N / t_dv:.0f} rows/s")
        print(f"duckdb_{tag}_w{w}: {N / t_dk:.0f} rows/s")
        print(f"ratio_dravik_over_duckdb_{tag}_w{w}: {t_dk / t_dv:.2f} x")
        if t_pd is not None:
            print(f"ratio_dravik_over_pandas_{tag}_w{w}: {t_pd / t_dv:.2f} x")
    print(f"scaling_dravik_{tag}_w1_to_w{ALL}: {t_one / t_dv:.2f} x")
dv.set_workers(0)
