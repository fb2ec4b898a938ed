"""Partitioned work on unclustered keys (default 10^7 seeded rows), at one and
at all workers, against DuckDB and polars on the same data in the same run:

- windows under `over` on keys of 10^2, 10^5 and 10^7 values in random row
  order: rank("min"), cum_sum, rolling_mean(10) and shift(1) of an Int column
  (DuckDB: RANK, SUM ... ROWS UNBOUNDED PRECEDING, AVG ... ROWS 9 PRECEDING,
  LAG);
- q6 (median and std of v3 by id4, id5) and q8 (the two largest v3 per id6,
  `rank(...).over("id6") <= 2`) of the database-like ops group-by table;
- a plan of two per-order `n_unique` group-bys over order lines (four lines
  per order on average) joined back to the lines.

Prints `name: value unit` lines (seconds, best of 3) and Dravik's ratios to
each peer. PARTITIONED_ONLY (comma-separated figure names such as
`rank_100,q8`) runs only those figures. polars fixes its thread count at import, so its figures come from
child processes of this program started with one and with all threads."""

import json
import os
import subprocess
import sys

import numpy as np

from benchutil import best, groupby_columns, window_expr

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ALL = len(os.sched_getaffinity(0))
WINDOW_KEYS = (100, 100_000, 10_000_000)
ORDERS = max(N * 3 // 20, 1)  # 1.5 * 10^6 orders in 6 * 10^6 lines at N = 10^7
LINES = ORDERS * 4
ONLY = {t for t in os.environ.get("PARTITIONED_ONLY", "").split(",") if t}


def wanted(tag):
    return not ONLY or tag in ONLY


def window_data(parts):
    rng = np.random.default_rng(31 + parts)
    return {"k": rng.integers(0, parts, N, dtype=np.int64), "v": rng.integers(-1000, 1000, N, dtype=np.int64)}


def line_data():
    rng = np.random.default_rng(47)
    return {"order": rng.integers(0, ORDERS, LINES, dtype=np.int64),
            "supplier": rng.integers(0, 10_000, LINES, dtype=np.int64),
            "part": rng.integers(0, 200_000, LINES, dtype=np.int64)}


WINDOW_SQL = {
    "rank": "RANK() OVER (PARTITION BY k ORDER BY v)",
    "cum_sum": "SUM(v) OVER (PARTITION BY k ORDER BY r ROWS UNBOUNDED PRECEDING)",
    "rolling_mean": "AVG(v) OVER (PARTITION BY k ORDER BY r ROWS BETWEEN 9 PRECEDING AND CURRENT ROW)",
    "shift": "LAG(v, 1) OVER (PARTITION BY k ORDER BY r)",
}


def polars_child():
    """Prints {figure: seconds} for polars at its configured thread count."""
    import polars as pl

    out = {}
    for parts in WINDOW_KEYS:
        if not any(wanted(f"{name}_{parts}") for name in WINDOW_SQL):
            continue
        df = pl.DataFrame(window_data(parts))
        for name in WINDOW_SQL:
            if wanted(f"{name}_{parts}"):
                e = window_expr(pl, name)
                out[f"{name}_{parts}"] = best(lambda: df.lazy().select(e).collect())
    if wanted("q6") or wanted("q8"):
        g = pl.DataFrame(groupby_columns(N))
        if wanted("q6"):
            out["q6"] = best(lambda: g.lazy().group_by(["id4", "id5"]).agg(
                pl.col("v3").median().alias("m"), pl.col("v3").std().alias("s")).collect())
        if wanted("q8"):
            out["q8"] = best(lambda: g.lazy().filter(
                pl.col("v3").rank("ordinal", descending=True).over("id6") <= 2).select(["id6", "v3"]).collect())
    if wanted("n_unique_plan"):
        lines = pl.DataFrame(line_data()).lazy()
        plan = lines.join(lines.group_by("order").agg(pl.col("supplier").n_unique().alias("ns")), on="order").join(
            lines.group_by("order").agg(pl.col("part").n_unique().alias("np")), on="order")
        out["n_unique_plan"] = best(lambda: plan.collect())
    print(json.dumps(out))


def polars_times(threads):
    env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
    res = subprocess.run([sys.executable, __file__, str(N), "--polars"], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    import duckdb
    import pyarrow as pa

    import dravik as dv
    from dravik import DataFrame, Series, col

    polars = {w: polars_times(w) for w in (1, ALL)}
    con = duckdb.connect()
    results = {}

    def dravik_times(q):
        t = {}
        for w in (1, ALL):
            dv.set_workers(w)
            t[w] = best(lambda: q.collect())
        dv.set_workers(0)
        return t

    def duck_times(sql):
        t = {}
        for w in (1, ALL):
            con.execute(f"SET threads={w}")
            t[w] = best(lambda: con.execute(sql).fetchall())
        return t

    def report(tag, d, k):
        for w in (1, ALL):
            p = polars[w][tag]
            print(f"{tag}_dravik_w{w}: {d[w]:.4f} s")
            print(f"{tag}_duckdb_w{w}: {k[w]:.4f} s")
            print(f"{tag}_polars_w{w}: {p:.4f} s")
            print(f"{tag}_ratio_duckdb_w{w}: {d[w] / k[w]:.2f} x")
            print(f"{tag}_ratio_polars_w{w}: {d[w] / p:.2f} x")
        print(f"{tag}_dravik_scaling: {d[1] / d[ALL]:.2f} x")
        sys.stdout.flush()

    print(f"rows: {N} rows")
    print(f"workers: {ALL} workers")
    for parts in WINDOW_KEYS:
        if not any(wanted(f"{name}_{parts}") for name in WINDOW_SQL):
            continue
        data = window_data(parts)
        df = DataFrame([Series.int("k", data["k"].tolist()), Series.int("v", data["v"].tolist())])
        con.register("src", pa.table({**data, "r": np.arange(N)}))
        con.execute("CREATE OR REPLACE TABLE t AS SELECT * FROM src")
        con.unregister("src")
        for name, sql in WINDOW_SQL.items():
            tag = f"{name}_{parts}"
            if not wanted(tag):
                continue
            d = dravik_times(df.lazy().select(window_expr(dv, name)))
            k = duck_times(f"SELECT max(w) FROM (SELECT {sql} AS w FROM t)")
            report(tag, d, k)
        del df

    if not (wanted("q6") or wanted("q8") or wanted("n_unique_plan")):
        return
    data = groupby_columns(N)
    con.register("src", pa.table({k: (v.astype(str) if v.dtype == object else v) for k, v in data.items()}))
    con.execute("CREATE OR REPLACE TABLE x AS SELECT * FROM src")
    con.unregister("src")
    g = DataFrame([Series.int(k, data[k].tolist()) for k in ("id4", "id5", "id6")] +
                  [Series.float("v3", data["v3"].tolist())])
    del data
    q6 = g.lazy().group_by(["id4", "id5"]).agg([col("v3").median().alias("m"), col("v3").std().alias("s")])
    if wanted("q6"):
        report("q6", dravik_times(q6), duck_times(
            "SELECT count(*) FROM (SELECT id4, id5, median(v3), stddev(v3) FROM x GROUP BY id4, id5)"))
    q8 = g.lazy().filter(col("v3").rank("ordinal", descending=True).over("id6") <= 2).select(["id6", "v3"])
    if wanted("q8"):
        report("q8", dravik_times(q8), duck_times(
            "SELECT count(*) FROM (SELECT id6, v3, row_number() OVER (PARTITION BY id6 ORDER BY v3 DESC) AS r "
            "FROM x) WHERE r <= 2"))
    del g

    if not wanted("n_unique_plan"):
        return
    data = line_data()
    lines = DataFrame([Series.int(k, v.tolist()) for k, v in data.items()]).lazy()
    plan = lines.inner_join(lines.group_by("order").agg([col("supplier").n_unique().alias("ns")]),
                            [("order", "order")]).inner_join(
        lines.group_by("order").agg([col("part").n_unique().alias("np")]), [("order", "order")])
    con.register("src", pa.table(data))
    con.execute("CREATE OR REPLACE TABLE l AS SELECT * FROM src")
    con.unregister("src")
    report("n_unique_plan", dravik_times(plan), duck_times(
        "SELECT count(*) FROM l JOIN (SELECT \"order\", count(DISTINCT supplier) AS ns FROM l GROUP BY \"order\") a "
        "USING (\"order\") JOIN (SELECT \"order\", count(DISTINCT part) AS np FROM l GROUP BY \"order\") b "
        "USING (\"order\")"))


if __name__ == "__main__":
    if "--polars" in sys.argv:
        polars_child()
    else:
        main()
