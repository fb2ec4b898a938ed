"""Holistic and distinct-count group-bys at one and at all workers, against
DuckDB and polars on the same data in the same run:

- q6: median and std of v3 by id4, id5 of the group-by table (default 10^7
  rows);
- one per-order `n_unique` of supplier over order lines (four lines per
  order on average: 6 * 10^6 lines, 1.5 * 10^6 orders at the default);
- the plan of two per-order `n_unique` group-bys joined back to the lines
  (the same plan as bench_partitioned.py);
- one per-order `n_unique` of the supplier's name (text of 14 bytes).

Arguments: the row count, then the names of the questions to run (all when
none). Prints `name: value unit` lines (seconds, best of 3) and Dravik's
ratio to the faster peer. polars fixes its thread count at import, so its
figures come from child processes started with one and with all threads."""

import json
import os
import subprocess
import sys

import numpy as np

from benchutil import best, groupby_columns

N = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 10_000_000
ALL = len(os.sched_getaffinity(0))
ORDERS = max(N * 3 // 20, 1)
LINES = ORDERS * 4
ONLY = [a for a in sys.argv[1:] if not a.isdigit() and not a.startswith("--")]


def line_data():
    rng = np.random.default_rng(47)
    return {"order": rng.integers(0, ORDERS, LINES, dtype=np.int64),
            "supplier": rng.integers(0, 10_000, LINES, dtype=np.int64),
            "part": rng.integers(0, 200_000, LINES, dtype=np.int64)}


def supplier_names(data):
    names = np.array([f"supplier {i:05d}" for i in range(10_000)], dtype=object)
    return names[data["supplier"]]


def wanted(tag):
    return not ONLY or tag in ONLY


def polars_child():
    import polars as pl

    out = {}
    if wanted("q6"):
        g = pl.DataFrame({k: v for k, v in groupby_columns(N).items() if k in ("id4", "id5", "v3")})
        out["q6"] = best(lambda: g.lazy().group_by(["id4", "id5"]).agg(
            pl.col("v3").median().alias("m"), pl.col("v3").std().alias("s")).collect())
    lines = pl.DataFrame(line_data()).lazy()
    if wanted("n_unique"):
        out["n_unique"] = best(lambda: lines.group_by("order").agg(pl.col("supplier").n_unique()).collect())
    if wanted("n_unique_plan"):
        plan = lines.join(lines.group_by("order").agg(pl.col("supplier").n_unique().alias("ns")), on="order").join(
            lines.group_by("order").agg(pl.col("part").n_unique().alias("np")), on="order")
        out["n_unique_plan"] = best(lambda: plan.collect())
    if wanted("n_unique_str"):
        data = line_data()
        named = pl.DataFrame({"order": data["order"], "name": supplier_names(data).tolist()}).lazy()
        out["n_unique_str"] = best(lambda: named.group_by("order").agg(pl.col("name").n_unique()).collect())
    print(json.dumps(out))


def polars_times(threads):
    env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
    res = subprocess.run([sys.executable, __file__, *sys.argv[1:], "--polars"], env=env, capture_output=True,
                         text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    import duckdb
    import pyarrow as pa

    import dravik as dv
    from dravik import DataFrame, Series, col

    polars = {w: polars_times(w) for w in (1, ALL)}
    con = duckdb.connect()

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
            print(f"{tag}_ratio_faster_peer_w{w}: {d[w] / min(k[w], p):.2f} x")
        print(f"{tag}_dravik_scaling: {d[1] / d[ALL]:.2f} x")
        sys.stdout.flush()

    print(f"rows: {N} rows")
    print(f"workers: {ALL} workers")
    if wanted("q6"):
        data = groupby_columns(N)
        con.register("src", pa.table({k: data[k] for k in ("id4", "id5", "v3")}))
        con.execute("CREATE OR REPLACE TABLE x AS SELECT * FROM src")
        con.unregister("src")
        g = DataFrame([Series.int(k, data[k].tolist()) for k in ("id4", "id5")] +
                      [Series.float("v3", data["v3"].tolist())])
        del data
        q6 = g.lazy().group_by(["id4", "id5"]).agg([col("v3").median().alias("m"), col("v3").std().alias("s")])
        report("q6", dravik_times(q6),
               duck_times("SELECT count(*) FROM (SELECT id4, id5, median(v3), stddev(v3) FROM x GROUP BY id4, id5)"))
        del g

    data = line_data()
    lines = DataFrame([Series.int(k, v.tolist()) for k, v in data.items()]).lazy()
    con.register("src", pa.table(data))
    con.execute("CREATE OR REPLACE TABLE l AS SELECT * FROM src")
    con.unregister("src")
    if wanted("n_unique"):
        one = lines.group_by("order").agg([col("supplier").n_unique().alias("ns")])
        report("n_unique", dravik_times(one), duck_times(
            "SELECT count(*) FROM (SELECT \"order\", count(DISTINCT supplier) FROM l GROUP BY \"order\")"))
    if wanted("n_unique_plan"):
        plan = lines.inner_join(lines.group_by("order").agg([col("supplier").n_unique().alias("ns")]),
                                [("order", "order")]).inner_join(
            lines.group_by("order").agg([col("part").n_unique().alias("np")]), [("order", "order")])
        report("n_unique_plan", dravik_times(plan), duck_times(
            "SELECT count(*) FROM l JOIN (SELECT \"order\", count(DISTINCT supplier) AS ns FROM l GROUP BY \"order\")"
            " a USING (\"order\") JOIN (SELECT \"order\", count(DISTINCT part) AS np FROM l GROUP BY \"order\") b "
            "USING (\"order\")"))
    if wanted("n_unique_str"):
        names = supplier_names(data).tolist()
        named = DataFrame([Series.int("order", data["order"].tolist()), Series.string("name", names)]).lazy()
        con.register("src", pa.table({"order": data["order"], "name": pa.array(names)}))
        con.execute("CREATE OR REPLACE TABLE n AS SELECT * FROM src")
        con.unregister("src")
        report("n_unique_str", dravik_times(named.group_by("order").agg([col("name").n_unique().alias("nn")])),
               duck_times("SELECT count(*) FROM (SELECT \"order\", count(DISTINCT name) FROM n GROUP BY \"order\")"))


if __name__ == "__main__":
    if "--polars" in sys.argv:
        polars_child()
    else:
        main()
