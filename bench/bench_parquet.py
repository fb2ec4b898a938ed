"""Columnar interchange reader. One thread: footer decoding of a file of
1,000 row groups x 20 columns against pq.read_metadata, and Snappy decoding
of 64 MiB of raw streams (1 MiB pages of mixed text and numbers) against
cramjam.snappy.decompress_raw and pa.Codec("snappy").decompress. Scans: the
group-by benchmark table (N rows, default 10^7; id1..id6, v1..v3, K = 100)
written with snappy and zstd in ten row groups, `scan_parquet(p).collect()` at one and all
workers, and the eager `DataFrame.read_parquet` (the two timed in turns after a
warm call each: best of each, and the medians of their ratio in a turn, elapsed and CPU time), against pq.read_table (threads
off/on), DuckDB read_parquet fetched to Arrow (one thread/all) and polars
read_parquet (a pool of one thread/all, in a child process); and the table sorted by id6 filtered on
id6 < N / 10^4 (about 1%) against the full read and both peers' filtered reads,
with the row groups the scan read. An order-lines table (6 * 10^6 rows at
N = 10^7, 16 columns of Int, Float, Date and text) written with snappy: read
whole, and the sum of its four Float columns, against DuckDB and polars.
All peers run on the same files in the same run. Prints `name: value unit`
lines and Dravik's ratios to the peers (above 1: Dravik is faster)."""

import os
import sys
import tempfile
import time

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import dravik as dv
from dravik import _dravik
import benchutil  # noqa: F401  (keeps BLAS to one thread in this process and its children)

T = _dravik._testing


def best(f, runs=3):
    """The fastest of `runs` calls of `f`, in seconds, each result dropped
    after its timer stops (as the polars child does), so no engine's time
    includes freeing what it made."""
    t = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        r = f()
        t = min(t, time.perf_counter() - t0)
        del r
    return t


def median(xs):
    xs = sorted(xs)
    mid = len(xs) // 2
    return xs[mid] if len(xs) % 2 else (xs[mid - 1] + xs[mid]) / 2


def best_alternating(f, g, runs=3):
    """The fastest of `runs` calls each of `f` and `g`, called in turns (f
    first, then g first), so that neither is timed only after the other
    has freed its result or warmed the caches, the median over the turns
    of f's time over g's in the same turn, and the same median of the
    process's CPU time (all its threads), which a loaded host disturbs less
    than the elapsed time. One untimed call of each comes first: the first
    call after the peers have run finds the memory the engine keeps for
    reuse given back (it goes after a few idle seconds), and would
    otherwise count against whichever is timed first, leaving it one warm
    call fewer than the other."""
    f(), g()
    tf = tg = float("inf")
    ratios, cpu_ratios = [], []
    for i in range(runs):
        turn, cpu = {}, {}
        for h in ((f, g) if i % 2 == 0 else (g, f)):
            c0 = time.process_time()
            t0 = time.perf_counter()
            r = h()
            turn[h] = time.perf_counter() - t0
            cpu[h] = time.process_time() - c0
            del r
        tf, tg = min(tf, turn[f]), min(tg, turn[g])
        ratios.append(turn[f] / turn[g])
        cpu_ratios.append(cpu[f] / cpu[g])
    return tf, tg, median(ratios), median(cpu_ratios)


def footer_bench(tmp):
    path = os.path.join(tmp, "wide.parquet")
    groups, cols = 1000, 20
    table = pa.table({f"c{i}": pa.array(np.arange(groups * 2, dtype=np.int64) + i) for i in range(cols)})
    pq.write_table(table, path, row_group_size=2, compression="none")
    assert T.parquet_open_count(path) == (groups, cols)
    ours = best(lambda: T.parquet_open_count(path), runs=5)
    peer = best(lambda: pq.read_metadata(path).num_row_groups, runs=5)
    print(f"footer_1000x20_dravik: {ours * 1e3:.3f} ms")
    print(f"footer_1000x20_pyarrow: {peer * 1e3:.3f} ms")
    print(f"footer_1000x20_ratio_vs_pyarrow: {peer / ours:.2f} x")


def snappy_bench():
    import cramjam

    rng = np.random.default_rng(11)
    page = 1 << 20
    words = np.array([b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"])
    raw = []
    for k in range(64):
        text = b" ".join(words[rng.integers(0, len(words), page // 12)])
        nums = (rng.integers(0, 1000, page // 16, dtype=np.int64) * (k + 1)).tobytes()
        raw.append((text + nums)[:page])
    codec = pa.Codec("snappy")
    streams = [codec.compress(r, asbytes=True) for r in raw]
    total = sum(len(r) for r in raw)
    for s, r in zip(streams, raw):
        assert T.snappy_decompress(s, len(r)) == r
    sizes = [len(r) for r in raw]
    ours = best(lambda: [T.snappy_decompress(s, n) for s, n in zip(streams, sizes)], runs=5)
    cj = best(lambda: [cramjam.snappy.decompress_raw(s) for s in streams], runs=5)
    pa_t = best(lambda: [codec.decompress(s, decompressed_size=n) for s, n in zip(streams, sizes)], runs=5)
    mb = total / 1e6
    print(f"snappy_64MiB_dravik: {mb / ours:.0f} MB/s")
    print(f"snappy_64MiB_cramjam: {mb / cj:.0f} MB/s")
    print(f"snappy_64MiB_pyarrow: {mb / pa_t:.0f} MB/s")
    print(f"snappy_ratio_vs_cramjam: {cj / ours:.2f} x")
    print(f"snappy_ratio_vs_pyarrow: {pa_t / ours:.2f} x")


N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ALL = os.cpu_count() or 1
# Ten row groups, as the writer's default gives at 10^7 rows.
GROUP = max(N // 10, 1)


def groupby_table(n, k=100):
    rng = np.random.default_rng(3)
    def ids(m, width):
        return pa.array([f"id{v:0{width}d}" for v in rng.integers(1, m + 1, n)])
    return pa.table({
        "id1": ids(k, 3), "id2": ids(k, 3), "id3": ids(n // k, 10),
        "id4": pa.array(rng.integers(1, k + 1, n)), "id5": pa.array(rng.integers(1, k + 1, n)),
        "id6": pa.array(rng.integers(1, n // k + 1, n)),
        "v1": pa.array(rng.integers(1, 6, n)), "v2": pa.array(rng.integers(1, 16, n)),
        "v3": pa.array(np.round(rng.uniform(0, 100, n), 6)),
    })


def polars_seconds(code, threads, runs=3):
    """Best of runs of one polars statement in a child process whose pool
    has `threads` threads (polars fixes its pool size at import)."""
    import subprocess
    prog = ("import time, polars as pl\nbest = 1e9\n"
            f"for _ in range({runs}):\n    t = time.perf_counter()\n    r = {code}\n"
            "    best = min(best, time.perf_counter() - t)\n    del r\nprint(best)\n")
    env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
    return float(subprocess.run([sys.executable, "-c", prog], env=env, capture_output=True, text=True,
                                check=True).stdout.split()[-1])


def scan_bench(tmp):
    table = groupby_table(N)
    con = duckdb.connect()
    for codec in ["snappy", "zstd"]:
        path = os.path.join(tmp, f"groupby_{codec}.parquet")
        pq.write_table(table, path, compression=codec, row_group_size=GROUP)
        for label, workers, threads in [("1", 1, False), ("all", 0, True)]:
            dv.set_workers(workers)
            ours, eager, turns, cpu_turns = best_alternating(lambda: dv.scan_parquet(path).collect(),
                                                  lambda: dv.DataFrame.read_parquet(path), runs=8)
            peer = best(lambda: pq.read_table(path, use_threads=threads), runs=3)
            con.execute(f"SET threads = {1 if workers == 1 else ALL}")
            duck = best(lambda: con.sql(f"SELECT * FROM read_parquet('{path}')").to_arrow_table(), runs=3)
            polars = polars_seconds(f"pl.read_parquet({path!r})", 1 if workers == 1 else ALL)
            print(f"scan_{codec}_{label}_dravik: {ours:.3f} s")
            print(f"read_{codec}_{label}_dravik: {eager:.3f} s")
            print(f"scan_{codec}_{label}_pyarrow: {peer:.3f} s")
            print(f"scan_{codec}_{label}_duckdb: {duck:.3f} s")
            print(f"scan_{codec}_{label}_polars: {polars:.3f} s")
            print(f"scan_{codec}_{label}_scan_over_read: {ours / eager:.2f} x")
            print(f"scan_{codec}_{label}_scan_over_read_median_turn: {turns:.2f} x")
            print(f"scan_{codec}_{label}_scan_over_read_cpu_median_turn: {cpu_turns:.2f} x")
            print(f"scan_{codec}_{label}_ratio_vs_pyarrow: {peer / ours:.2f} x")
            print(f"scan_{codec}_{label}_ratio_vs_duckdb: {duck / ours:.2f} x")
            print(f"scan_{codec}_{label}_ratio_vs_polars: {polars / ours:.2f} x")
            print(f"read_{codec}_{label}_ratio_vs_duckdb: {duck / eager:.2f} x")
            print(f"read_{codec}_{label}_ratio_vs_polars: {polars / eager:.2f} x")
            if label == "1":
                one = ours
        print(f"scan_{codec}_scaling_1_to_{ALL}: {one / ours:.2f} x")
    dv.set_workers(0)
    path = os.path.join(tmp, "groupby_sorted.parquet")
    pq.write_table(table.sort_by("id6"), path, compression="snappy", row_group_size=GROUP)
    cut = N // 100 // 100
    full = best(lambda: dv.scan_parquet(path).collect(), runs=3)
    ours = best(lambda: dv.scan_parquet(path).filter(dv.col("id6") < cut).collect(), runs=3)
    peer = best(lambda: pq.read_table(path, filters=[("id6", "<", cut)]), runs=3)
    con.execute(f"SET threads = {ALL}")
    duck = best(lambda: con.sql(f"SELECT * FROM read_parquet('{path}') WHERE id6 < {cut}").to_arrow_table(),
                runs=3)
    md = pq.read_metadata(path)
    ctx = dv.QueryCtx()
    dv.scan_parquet(path).filter(dv.col("id6") < cut).collect(ctx=ctx)
    print(f"filter_1pct_row_groups_read: {ctx.progress()[3]} of {md.num_row_groups}")
    print(f"filter_1pct_dravik: {ours:.3f} s (full read {full:.3f} s)")
    print(f"filter_1pct_ratio_vs_full_read: {full / ours:.2f} x")
    print(f"filter_1pct_ratio_vs_pyarrow: {peer / ours:.2f} x")
    print(f"filter_1pct_ratio_vs_duckdb: {duck / ours:.2f} x")


def orders_table(n):
    """Order lines: keys, quantities and prices, three dates, flags and
    free text, 16 columns, drawn from one seed."""
    rng = np.random.default_rng(5)
    orders = rng.integers(1, n // 4 + 1, n)
    orders.sort()
    day = rng.integers(8000, 10500, n)
    def pick(words):
        return pa.array(np.array(words, dtype=object)[rng.integers(0, len(words), n)])
    words = np.array(["quick", "regular", "deposits", "furious", "ironic", "packages", "sleep", "blithely",
                      "final", "accounts", "pending", "slyly", "express", "requests", "carefully", "bold"],
                     dtype=object)
    comment = [" ".join(words[rng.integers(0, len(words), 4)]) for _ in range(min(n, 1 << 16))]
    comment = pa.array(np.array(comment, dtype=object)[rng.integers(0, len(comment), n)])
    return pa.table({
        "orderkey": pa.array(orders), "partkey": pa.array(rng.integers(1, 200_001, n)),
        "suppkey": pa.array(rng.integers(1, 10_001, n)), "linenumber": pa.array(rng.integers(1, 8, n)),
        "quantity": pa.array(rng.integers(1, 51, n).astype(np.float64)),
        "price": pa.array(np.round(rng.uniform(900, 105_000, n), 2)),
        "discount": pa.array(rng.integers(0, 11, n) / 100.0), "tax": pa.array(rng.integers(0, 9, n) / 100.0),
        "returnflag": pick(["A", "N", "R"]), "linestatus": pick(["F", "O"]),
        "shipdate": pa.array(day.astype("datetime64[D]")),
        "commitdate": pa.array((day + rng.integers(-60, 60, n)).astype("datetime64[D]")),
        "receiptdate": pa.array((day + rng.integers(1, 31, n)).astype("datetime64[D]")),
        "shipinstruct": pick(["DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"]),
        "shipmode": pick(["AIR", "MAIL", "SHIP", "TRUCK", "RAIL", "FOB", "REG AIR"]), "comment": comment,
    })


def orders_bench(tmp):
    n = N * 6 // 10
    path = os.path.join(tmp, "orders_snappy.parquet")
    pq.write_table(orders_table(n), path, compression="snappy")
    floats = ["quantity", "price", "discount", "tax"]
    con = duckdb.connect()
    sums = ", ".join(f"sum({c})" for c in floats)
    want = con.sql(f"SELECT {sums} FROM read_parquet('{path}')").fetchall()[0]
    pl_sums = ", ".join(f"pl.col({c!r}).sum()" for c in floats)
    for label, workers in [("1", 1), ("all", 0)]:
        dv.set_workers(workers)
        threads = 1 if workers == 1 else ALL
        con.execute(f"SET threads = {threads}")
        q = lambda: dv.scan_parquet(path).select([dv.col(c).sum().alias(c) for c in floats]).collect()
        got = q().to_dict()
        for c, w in zip(floats, want):
            assert abs(got[c][0] - w) <= 1e-9 * abs(w), (c, got[c][0], w)
        read = best(lambda: dv.DataFrame.read_parquet(path), runs=3)
        summed = best(q, runs=3)
        duck_read = best(lambda: con.sql(f"SELECT * FROM read_parquet('{path}')").to_arrow_table(), runs=3)
        duck_sum = best(lambda: con.sql(f"SELECT {sums} FROM read_parquet('{path}')").fetchall(), runs=3)
        pol_read = polars_seconds(f"pl.read_parquet({path!r})", threads)
        pol_sum = polars_seconds(f"pl.scan_parquet({path!r}).select({pl_sums}).collect()", threads)
        print(f"orders_read_{label}_dravik: {read * 1e3:.1f} ms")
        print(f"orders_read_{label}_duckdb: {duck_read * 1e3:.1f} ms")
        print(f"orders_read_{label}_polars: {pol_read * 1e3:.1f} ms")
        print(f"orders_read_{label}_ratio_vs_duckdb: {duck_read / read:.2f} x")
        print(f"orders_read_{label}_ratio_vs_polars: {pol_read / read:.2f} x")
        print(f"orders_sum4_{label}_dravik: {summed * 1e3:.1f} ms")
        print(f"orders_sum4_{label}_duckdb: {duck_sum * 1e3:.1f} ms")
        print(f"orders_sum4_{label}_polars: {pol_sum * 1e3:.1f} ms")
        print(f"orders_sum4_{label}_ratio_vs_duckdb: {duck_sum / summed:.2f} x")
        print(f"orders_sum4_{label}_ratio_vs_polars: {pol_sum / summed:.2f} x")
    dv.set_workers(0)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        # A second argument "scan" runs the whole-file and filtered scans
        # only, "orders" the order-lines table only.
        part = sys.argv[2] if len(sys.argv) > 2 else ""
        if part == "":
            footer_bench(tmp)
            snappy_bench()
        if part in ("", "scan"):
            scan_bench(tmp)
        if part in ("", "orders"):
            orders_bench(tmp)
    sys.stdout.flush()
