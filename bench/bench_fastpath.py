"""Block evaluation against numpy, pyarrow (text) and DuckDB on the same 10^7 rows.

Runs the engine's bench_fastpath program (path as the first argument, else
build/bench_fastpath), builds the same columns from the same formulas in numpy
and DuckDB, times the same operations there and prints one line per figure:
the peers' rows per second and the engine's ratio against each peer (above 1
means the engine is faster). Run by hand, never by the test suite.
"""

import os
import re
import subprocess
import sys
import time

import numpy as np

ROWS = 10_000_000
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
         "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"]
IS_IN = [1, 17, 4242, 99, 500000, 7, 123456, 31, 8, 999999]


def columns():
    i = np.arange(ROWS, dtype=np.uint64)
    x = ((i * np.uint64(2654435761)) % np.uint64(1_000_000)).astype(np.int64)
    y = ((i * np.uint64(40503)) % np.uint64(2_000_000)).astype(np.int64) - 1_000_000
    f = ((i * np.uint64(7919)) % np.uint64(1_000_000)).astype(np.float64) / 1e6
    g = ((i * np.uint64(104729)) % np.uint64(1_000_000)).astype(np.float64) / 1e6
    s = ((i * np.uint64(31) + i // np.uint64(7)) % np.uint64(16)).astype(np.int64)
    return x, y, f, g, s


def more_columns(x):
    """The delta, run-length and dictionary integer columns (xd, xr, xk)."""
    i = np.arange(ROWS, dtype=np.uint64)
    xd = (np.uint64(3) * i + (i * np.uint64(40503)) % np.uint64(5)).astype(np.int64)
    xr = x[(i // np.uint64(64)) * np.uint64(64)]
    xk = ((i * np.uint64(31) + i // np.uint64(7)) % np.uint64(100)).astype(np.int64) * 4242
    return xd, xr, xk


def best(fn, runs=5):
    fn()
    t = min(_timed(fn) for _ in range(runs))
    return ROWS / t


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def numpy_rates(x, y, f, g, s):
    words = np.array(WORDS, dtype=object)[s]
    members = np.array(IS_IN, dtype=np.int64)
    golf = WORDS.index("golf")
    return {
        "int_x_plus_y": best(lambda: x + y),
        "int_x_times_2_plus_y": best(lambda: x * 2 + y),
        "for_x_plus_y": best(lambda: x + y),
        "for_x_times_2_plus_y": best(lambda: x * 2 + y),
        "float_x_plus_y": best(lambda: f + g),
        "float_x_times_2_plus_y": best(lambda: f * 2.0 + g),
        "is_in_10": best(lambda: np.isin(x, members)),
        "filter_3_conjuncts": best(lambda: np.flatnonzero((x >= 100_000) & (y < 500_000) & (f < 0.5))),
        "filter_3_conjuncts_for": best(lambda: np.flatnonzero((x >= 100_000) & (y < 500_000) & (f < 0.5))),
        # numpy has no dictionary strings: the codes compared, the fairest stand-in.
        "filter_str_eq_dict": best(lambda: np.flatnonzero(s == golf)),
        "sum_int": best(lambda: x.sum()),
        "min_max_int": best(lambda: (x.min(), x.max())),
        "sum_float": best(lambda: f.sum()),
        "min_max_float": best(lambda: (f.min(), f.max())),
        # A collected filter returns the kept rows' x, not their indexes.
        "collect_filter_3_conjuncts": best(lambda: x[(x >= 100_000) & (y < 500_000) & (f < 0.5)]),
        "collect_filter_str_eq_dict": best(lambda: x[s == golf]),
        # One condition as a filter: the kept rows' indexes (what a filter makes).
        "filter_gt": best(lambda: np.flatnonzero(x > 500_000)),
        "filter_eq": best(lambda: np.flatnonzero(x == 4242)),
        "filter_is_in_10": best(lambda: np.flatnonzero(np.isin(x, members))),
    } | more_numpy(x, s, members) | {"_words": words}


def more_numpy(x, s, members):
    xd, xr, xk = more_columns(x)
    # Fixed-width text: numpy's fastest form of the words.
    fixed = np.array(WORDS)[s]
    return {
        "is_in_10_for": best(lambda: np.isin(x, members)),
        "is_in_10_delta": best(lambda: np.isin(xd, members)),
        "is_in_10_rle": best(lambda: np.isin(xr, members)),
        "is_in_10_dict": best(lambda: np.isin(xk, members)),
        "str_eq_sym8": best(lambda: fixed == "golf"),
        "str_eq_sym8for": best(lambda: fixed == "golf"),
        "str_eq_views": best(lambda: fixed == "golf"),
        "str_eq_dict": best(lambda: fixed == "golf"),
    }


def permutation():
    """The takes' random permutation: the rows ordered by a mixing bijection
    of their number (as bench_fastpath.cpp orders them)."""
    with np.errstate(over="ignore"):
        z = np.arange(ROWS, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return np.argsort(z, kind="stable")


def numpy_takes(x, f):
    perm = permutation()
    return {"take_perm_int": best(lambda: np.take(x, perm)), "take_perm_float": best(lambda: np.take(f, perm))}


COPIES = ("base", "avx2", "avx512")


def copy_ratios(engine, npr, counts, arrow):
    """Each instruction-set copy's one-lane rate (name_base, name_avx2,
    name_avx512) against the same peer as its row."""
    for key, rate in engine.items():
        stem, _, copy = key.rpartition("_")
        if copy not in COPIES:
            continue
        row = stem.replace("_unzoned", "")
        for label, peers in (("numpy", npr), ("numpy_count", counts), ("pyarrow", arrow)):
            # A counted filter (name_count) against numpy's count of the same condition.
            peer = row.removesuffix("_count") if label == "numpy_count" else row
            if peer in peers:
                print(f"{key}_vs_{label}: {rate / peers[peer]:.2f} ratio")


def numpy_counts(x):
    """Only the number of rows a condition keeps (no indexes made)."""
    return {
        "filter_gt": best(lambda: np.count_nonzero(x > 500_000)),
        "filter_eq": best(lambda: np.count_nonzero(x == 4242)),
    }


def pyarrow_rates(s):
    try:
        import pyarrow as pa
        import pyarrow.compute as pc
    except ImportError:
        return {}
    words = pa.array(np.array(WORDS, dtype=object)[s].tolist(), type=pa.string())
    dictionary = pa.DictionaryArray.from_arrays(pa.array(s.astype(np.int32)), pa.array(WORDS))
    return {
        "str_eq_sym8": best(lambda: pc.equal(words, "golf")),
        "str_eq_sym8for": best(lambda: pc.equal(words, "golf")),
        "str_eq_views": best(lambda: pc.equal(words, "golf")),
        "str_eq_dict": best(lambda: pc.equal(dictionary, "golf")),
    }


def duckdb_rates(x, y, f, g, s, threads):
    try:
        import duckdb
    except ImportError:
        return {}
    con = duckdb.connect()
    con.execute(f"SET threads={threads}")
    words = np.array(WORDS, dtype=object)[s]
    con.register("t_np", {"x": x, "y": y, "f": f, "g": g, "w": words})
    con.execute("CREATE TABLE t AS SELECT x, y, f, g, w::VARCHAR AS w FROM t_np")
    q = {
        "int_x_plus_y": "SELECT sum(x + y) FROM t",
        "int_x_times_2_plus_y": "SELECT sum(x * 2 + y) FROM t",
        "float_x_plus_y": "SELECT sum(f + g) FROM t",
        "float_x_times_2_plus_y": "SELECT sum(f * 2.0 + g) FROM t",
        "is_in_10": "SELECT count(*) FROM t WHERE x IN (" + ",".join(map(str, IS_IN)) + ")",
        "filter_3_conjuncts": "SELECT count(*) FROM t WHERE x >= 100000 AND y < 500000 AND f < 0.5",
        "filter_str_eq_dict": "SELECT count(*) FROM t WHERE w = 'golf'",
        "count_filter_gt": "SELECT count(*) FROM t WHERE x > 500000",
        "count_filter_eq": "SELECT count(*) FROM t WHERE x = 4242",
        "sum_int": "SELECT sum(x) FROM t",
        "min_max_int": "SELECT min(x), max(x) FROM t",
        "sum_float": "SELECT sum(f) FROM t",
        "min_max_float": "SELECT min(f), max(f) FROM t",
    }
    return {k: best(lambda sql=v: con.execute(sql).fetchall()) for k, v in q.items()}


def engine_rates(binary):
    run = subprocess.run([binary], capture_output=True, text=True)
    out = run.stdout
    # Exit status 1: a fast path measured slower than its general path (its
    # lines say which); the figures are still printed, and main fails after.
    if run.returncode not in (0, 1):
        raise subprocess.CalledProcessError(run.returncode, binary, out, run.stderr)
    rates = {}
    for line in out.splitlines():
        m = re.match(r"(\S+): ([0-9.]+) Mrows/s", line)
        if m:
            rates[m.group(1)] = float(m.group(2)) * 1e6
    return rates, out, run.returncode


def collect_frame(x, y, f, g, s):
    import dravik as dv
    words = [WORDS[k] for k in s.tolist()]
    return dv.DataFrame([dv.Series.int("x", x.tolist()), dv.Series.int("y", y.tolist()),
                         dv.Series.float("f", f.tolist()), dv.Series.float("g", g.tolist()),
                         dv.Series.string("w", words)])


def collect_rates(lazy, workers, native=False):
    """The same projections and filters collected through LazyFrame, from
    lazy() (an in-memory frame's, or a native table's scan); a native source
    runs the filters and aggregates only."""
    import dravik as dv
    col = dv.col
    dv.set_workers(workers)
    q = {
        "int_x_plus_y": lambda: lazy().select([(col("x") + col("y")).alias("z")]).collect(),
        "int_x_times_2_plus_y": lambda: lazy().select([(col("x") * 2 + col("y")).alias("z")]).collect(),
        "float_x_plus_y": lambda: lazy().select([(col("f") + col("g")).alias("z")]).collect(),
        "float_x_times_2_plus_y": lambda: lazy().select([(col("f") * 2.0 + col("g")).alias("z")]).collect(),
        "is_in_10": lambda: lazy().select([col("x").is_in(IS_IN).alias("z")]).collect(),
    }
    if native:
        q = {}
    q |= {
        "filter_3_conjuncts": lambda: lazy().filter((col("x") >= 100000) & (col("y") < 500000) & (col("f") < 0.5))
        .select(["x"]).collect(),
        "filter_str_eq_dict": lambda: lazy().filter(col("w") == "golf").select(["x"]).collect(),
        # One condition, counting the kept rows (numpy: count_nonzero).
        "count_filter_gt": lambda: lazy().filter(col("x") > 500000).select([col("x").count().alias("n")]).collect(),
        "count_filter_eq": lambda: lazy().filter(col("x") == 4242).select([col("x").count().alias("n")]).collect(),
        # Whole-column aggregates through the global-aggregate sink.
        "sum_int": lambda: lazy().select([col("x").sum().alias("z")]).collect(),
        "min_max_int": lambda: lazy().select([col("x").min().alias("a"), col("x").max().alias("b")]).collect(),
        "sum_float": lambda: lazy().select([col("f").sum().alias("z")]).collect(),
        "min_max_float": lambda: lazy().select([col("f").min().alias("a"), col("f").max().alias("b")]).collect(),
    }
    return {k: best(fn, runs=3) for k, fn in q.items()}


def print_collected(rates, source, w, npr, counts, duck):
    """One line per collected query: its rate, and its ratio against numpy
    (a count against numpy's count) and DuckDB at the same workers."""
    for name, rate in rates.items():
        print(f"{source}_{name}_{w}: {rate / 1e6:.1f} Mrows/s")
        if name.startswith("count_"):
            peer = counts.get(name.removeprefix("count_"))
        else:
            peer = npr.get(f"collect_{name}", npr.get(name))
        if peer:
            print(f"{source}_{name}_{w}_vs_numpy: {rate / peer:.2f} ratio")
        if name in duck:
            print(f"{source}_{name}_{w}_vs_duckdb: {rate / duck[name]:.2f} ratio")


def main():
    # "--kernels" leaves out DuckDB and the collected queries (the engine's
    # kernels against numpy and pyarrow only).
    kernels_only = "--kernels" in sys.argv[1:]
    args = [a for a in sys.argv[1:] if a != "--kernels"]
    binary = args[0] if args else os.path.join("build", "bench_fastpath")
    engine, raw, status = engine_rates(binary)
    sys.stdout.write(raw)
    cols = columns()
    npr = numpy_rates(*cols)
    npr.pop("_words")
    npr |= numpy_takes(cols[0], cols[2])
    counts = numpy_counts(cols[0])
    arrow = pyarrow_rates(cols[4])
    # All workers: the processors this process may run on.
    workers = len(os.sched_getaffinity(0)) or 1
    duck1 = {} if kernels_only else duckdb_rates(*cols, threads=1)
    duckn = {} if kernels_only else duckdb_rates(*cols, threads=workers)
    for name, rate in npr.items():
        print(f"numpy_{name}: {rate / 1e6:.1f} Mrows/s")
        for w in ("1w", "allw"):
            key = f"{name}_{w}" if f"{name}_{w}" in engine else name
            if key in engine:
                print(f"{name}_{w}_vs_numpy: {engine[key] / rate:.2f} ratio")
    for name, rate in counts.items():
        print(f"numpy_count_{name}: {rate / 1e6:.1f} Mrows/s")
        for w in ("1w", "allw"):
            # The filter making its kept rows, and the same filter only counting them.
            for key in (f"{name}_{w}", f"{name}_count_{w}"):
                if key in engine:
                    print(f"{key}_vs_numpy_count: {engine[key] / rate:.2f} ratio")
    for name, rate in arrow.items():
        print(f"pyarrow_{name}: {rate / 1e6:.1f} Mrows/s")
        for w in ("1w", "allw"):
            if f"{name}_{w}" in engine:
                print(f"{name}_{w}_vs_pyarrow: {engine[f'{name}_{w}'] / rate:.2f} ratio")
    copy_ratios(engine, npr, counts, arrow)
    if not kernels_only:
        import tempfile

        df = collect_frame(*cols)
        with tempfile.TemporaryDirectory(prefix="dravik-bench-fastpath-") as tmp:
            path = os.path.join(tmp, "t")
            df.write_native(path)
            import dravik as dv

            for label, w in (("1w", 1), ("allw", workers)):
                duck = duck1 if w == 1 else duckn
                print_collected(collect_rates(df.lazy, w), "collect", label, npr, counts, duck)
                print_collected(collect_rates(lambda: dv.scan_native(path), w, native=True), "native", label, npr,
                                counts, duck)
    for label, duck in (("1w", duck1), ("allw", duckn)):
        for name, rate in duck.items():
            print(f"duckdb_{name}_{label}: {rate / 1e6:.1f} Mrows/s")
            key = f"{name}_{label}" if f"{name}_{label}" in engine else name
            if key in engine:
                print(f"{name}_{label}_vs_duckdb: {engine[key] / rate:.2f} ratio")
    # The engine's check (a fast path slower than its general path) fails the run.
    sys.exit(status)


if __name__ == "__main__":
    main()
