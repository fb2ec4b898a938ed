"""Hash-join probes with sparse and dense build keys. The probe side has N
rows (6*10^6 by default) with Int key k = i // 4, so N/4 keys in runs of 4 in
order, and a Float column x. Three build sides, each with an Int payload p
and unique keys: a random 15% of the N/4 keys (in random order), every 7th
key (in order) and all N/4 keys (in order). For each build side, times the
inner join (k, x, p) and the semi join (k, x), at one and at all
workers/threads, best of 3: Dravik's collect() to a DataFrame; DuckDB's
`a JOIN b ON a.k = b.k` and `a SEMI JOIN b ON a.k = b.k` to an Arrow table
(to_arrow_table); polars' eager join (how="inner", how="semi") in a child
process per pool size, since polars fixes its pool at import. Each answer's
row count, sum of x and (inner) sum of p are checked against numpy's. Prints
`name: value unit` lines: seconds per engine, Dravik's ratio to the faster
peer, and each engine's semi join time over its inner join time.

    bench_join_probe.py [probe rows]"""

import json
import os
import resource
import subprocess
import sys

import numpy as np

SIDES = ("random15", "every7", "dense")
KINDS = ("inner", "semi")
RUNS = 3


def tables(n):
    """The probe side and the three build sides as dicts of numpy columns, from seed 2027."""
    rng = np.random.default_rng(2027)
    nk = n // 4
    probe = {"k": np.arange(n, dtype=np.int64) // 4, "x": rng.uniform(0, 100, n)}
    keys = {"random15": rng.choice(nk, int(nk * 0.15), replace=False),
            "every7": np.arange(0, nk, 7),
            "dense": np.arange(nk)}
    builds = {}
    for name in SIDES:
        k = keys[name].astype(np.int64)
        builds[name] = {"k": k, "p": rng.integers(0, 1_000_000, len(k), dtype=np.int64)}
    return probe, builds


def expected(probe, build):
    """(rows, sum of x, sum of p) of the inner join; the semi join has the same rows and sum of x."""
    hit = np.isin(probe["k"], build["k"])
    per_key = np.bincount(probe["k"], minlength=int(build["k"].max(initial=0)) + 1)
    return int(hit.sum()), float(probe["x"][hit].sum()), int((per_key[build["k"]] * build["p"]).sum())


def answer(table, kind):
    """(rows, sum of x, sum of p or None) of an Arrow table."""
    import pyarrow.compute as pc

    sx = pc.sum(table.column("x")).as_py() or 0.0
    sp = (pc.sum(table.column("p")).as_py() or 0) if kind == "inner" else None
    return table.num_rows, sx, sp


def check(label, got, want, kind):
    rows, sx, sp = got
    assert rows == want[0], (label, rows, want[0])
    assert abs(sx - want[1]) <= 1e-9 * max(1.0, abs(want[1])), (label, sx, want[1])
    assert kind != "inner" or sp == want[2], (label, sp, want[2])


def polars_run(n, threads):
    """{(side, kind): (best seconds, rows, sum of x, sum of p)} from a child process with a polars pool of `threads`."""
    prog = f"""
import json, sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import polars as pl
from benchutil import best
from bench_join_probe import tables
probe, builds = tables({n})
a = pl.DataFrame(probe)
res = {{}}
for side, build in builds.items():
    b = pl.DataFrame(build)
    for how in ("inner", "semi"):
        out = a.join(b, on="k", how=how)
        sp = int(out["p"].sum()) if how == "inner" else None
        res[side + "/" + how] = [best(lambda: a.join(b, on="k", how=how), {RUNS}), out.height, float(out["x"].sum()), sp]
print(json.dumps([res, pl.thread_pool_size()]))
"""
    env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", prog], env=env, capture_output=True, text=True, check=True)
    res, pool = json.loads(out.stdout.split("\n")[-2])
    assert pool == threads, (pool, threads)
    return {tuple(key.split("/")): tuple(v) for key, v in res.items()}


def main():
    import duckdb
    import pyarrow as pa

    import dravik as dv
    from benchutil import best, frame_of

    n = int(float(sys.argv[1])) if len(sys.argv) > 1 else 6_000_000
    threads = sorted({1, os.cpu_count() or 1})
    polars = {w: polars_run(n, w) for w in threads}

    probe, builds = tables(n)
    want = {side: expected(probe, builds[side]) for side in SIDES}
    con = duckdb.connect()
    for name, cols in [("a", probe)] + [(f"b_{side}", builds[side]) for side in SIDES]:
        con.register("src", pa.table(cols))
        con.execute(f"CREATE TABLE {name} AS SELECT * FROM src")
        con.unregister("src")
    A = frame_of(probe).lazy()
    B = {side: frame_of(builds[side]).lazy() for side in SIDES}
    del probe

    for side in SIDES:
        print(f"join_probe_{side}_build_rows: {len(builds[side]['k'])} rows")
        print(f"join_probe_{side}_rows_out: {want[side][0]} rows")
        plans = {"inner": A.inner_join(B[side], [("k", "k")]), "semi": A.semi_join(B[side], [("k", "k")])}
        sql = {"inner": f"SELECT a.k, a.x, b.p FROM a JOIN b_{side} AS b ON a.k = b.k",
               "semi": f"SELECT a.k, a.x FROM a SEMI JOIN b_{side} AS b ON a.k = b.k"}
        for workers in threads:
            dv.set_workers(workers)
            con.execute(f"SET threads TO {workers}")
            t = {}
            for kind in KINDS:
                label = f"join_probe_{side}_{kind}"
                check(f"{label}_dravik_w{workers}", answer(pa.table(plans[kind].collect()), kind), want[side], kind)
                check(f"{label}_duckdb_w{workers}", answer(con.sql(sql[kind]).to_arrow_table(), kind), want[side], kind)
                p_time, *p_answer = polars[workers][(side, kind)]
                check(f"{label}_polars_w{workers}", tuple(p_answer), want[side], kind)
                t[("dravik", kind)] = best(lambda: plans[kind].collect(), RUNS)
                t[("duckdb", kind)] = best(lambda: con.sql(sql[kind]).to_arrow_table(), RUNS)
                t[("polars", kind)] = p_time
                for engine in ("dravik", "duckdb", "polars"):
                    print(f"{label}_{engine}_w{workers}: {t[(engine, kind)]:.4f} s")
                peer = min(t[("duckdb", kind)], t[("polars", kind)])
                print(f"{label}_ratio_vs_faster_peer_w{workers}: {t[('dravik', kind)] / peer:.2f} x")
            for engine in ("dravik", "duckdb", "polars"):
                ratio = t[(engine, "semi")] / t[(engine, "inner")]
                print(f"join_probe_{side}_semi_to_inner_{engine}_w{workers}: {ratio:.2f} x")
    dv.set_workers(0)
    print(f"join_probe_probe_rows: {n} rows")
    print(f"join_probe_peak_rss: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
