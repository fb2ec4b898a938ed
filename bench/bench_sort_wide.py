"""Sorts of the group-by table (default 10^7 rows, all nine columns carried)
whose keys pass one 64-bit code, a text key, and top-10, at one and at all
workers, against DuckDB ORDER BY (into a table, LIMIT for top-10) and polars
on the same data in the same run. polars fixes its thread count at import, so
its figures come from a child process per thread count. With BENCH_BASE set
to another build's python directory, that build's Dravik is timed in a child
process of the same run too (before/after figures).
Prints `name: value unit` lines: seconds per engine and the ratios
`peer_over_dravik_*` (the peer's time over Dravik's: above 1, Dravik is faster)."""

import json
import os
import subprocess
import sys

from benchutil import best, duckdb_table, frame_of, groupby_columns

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ALL = os.cpu_count() or 1

# (name, keys, descending, ORDER BY, top-k column or None)
CASES = [
    ("int_float", ["id6", "v3"], [False, False], "id6, v3", None),
    ("str", ["id3"], [False], "id3", None),
    ("str_int", ["id3", "id6"], [False, True], "id3, id6 DESC", None),
    ("top10_v3", None, None, "v3 DESC", "v3"),
]


def polars_child(threads):
    """polars timings in a process whose pool has `threads` threads."""
    env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, str(N), "--polars"], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def polars_main():
    import polars as pl

    df = pl.DataFrame(groupby_columns(N))
    times = {}
    for name, keys, desc, _, top in CASES:
        if top:
            times[name] = best(lambda: df.top_k(10, by=top))
        else:
            times[name] = best(lambda: df.sort(keys, descending=desc))
    print(json.dumps(times))


def dravik_lazy(df, keys, desc, top):
    return df.lazy().top_k(10, top) if top else df.lazy().sort(keys, descending=desc)


def base_child():
    """The base build's Dravik timings at 1 and all workers, from a child
    process whose import path starts at BENCH_BASE."""
    env = dict(os.environ, PYTHONPATH=os.environ["BENCH_BASE"])
    out = subprocess.run([sys.executable, __file__, str(N), "--dravik"], env=env, check=True,
                         capture_output=True, text=True).stdout
    return {int(w): t for w, t in json.loads(out.strip().splitlines()[-1]).items()}


def dravik_main():
    import dravik as dv

    df = frame_of(groupby_columns(N))
    times = {}
    for w in (1, ALL):
        dv.set_workers(w)
        times[w] = {name: best(lambda: dravik_lazy(df, keys, desc, top).collect())
                    for name, keys, desc, _, top in CASES}
    print(json.dumps(times))


def main():
    import dravik as dv

    data = groupby_columns(N)
    df = frame_of(data)
    con = duckdb_table(data)
    del data
    peers = {w: polars_child(w) for w in (1, ALL)}
    base = base_child() if os.environ.get("BENCH_BASE") else None
    for name, keys, desc, order_by, top in CASES:
        lf = dravik_lazy(df, keys, desc, top)
        sql = (f"SELECT * FROM x ORDER BY {order_by} LIMIT 10" if top
               else f"CREATE OR REPLACE TEMP TABLE r AS SELECT * FROM x ORDER BY {order_by}")
        own = {}
        for w in (1, ALL):
            dv.set_workers(w)
            t_dv = own[w] = best(lambda: lf.collect())
            con.execute(f"SET threads = {w}")
            t_dk = best(lambda: con.execute(sql).fetchall() if top else con.execute(sql))
            t_pl = peers[w][name]
            print(f"dravik_{name}_w{w}: {t_dv:.3f} s")
            if base:
                print(f"dravik_base_{name}_w{w}: {base[w][name]:.3f} s")
            print(f"duckdb_{name}_w{w}: {t_dk:.3f} s")
            print(f"polars_{name}_w{w}: {t_pl:.3f} s")
            print(f"peer_over_dravik_duckdb_{name}_w{w}: {t_dk / t_dv:.2f} x")
            print(f"peer_over_dravik_polars_{name}_w{w}: {t_pl / t_dv:.2f} x")
        print(f"dravik_{name}_speedup_w{ALL}: {own[1] / own[ALL]:.2f} x")
    dv.set_workers(0)


if __name__ == "__main__":
    if "--polars" in sys.argv:
        polars_main()
    elif "--dravik" in sys.argv:
        dravik_main()
    else:
        main()
