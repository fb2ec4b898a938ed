"""The database-like ops benchmark's join questions on seeded rows generated
here (default 10^7 left rows): an inner join on an int key to right tables of
10, 10^4 and 10^7 rows, a left join to the 10^4-row table, and an inner join
on two keys, at one and at all workers, against DuckDB on the same data in
the same run. Prints `name: value unit` lines: seconds per engine, Dravik's
ratio to DuckDB, its scaling from one to all workers, the resident set of
each engine's tables, and each engine's peak resident set over its queries
(the process peak is restarted before each engine's runs, where the system
allows it).

    bench_join.py [left rows] [narrow] [apart]

BENCH_RUNS sets the timed runs per measurement (the best counts; default 3).

With `narrow` the payloads are small integers (one byte in the input
tables), so that 10^8 left rows fit both engines in memory. With `apart` the
engines hold their tables one after the other: the rows are generated (from
the same seed) and loaded for Dravik, its questions run and its tables are
dropped, then the same for DuckDB; without it both engines' tables stay
resident throughout and each question runs on both engines in turn."""

import ctypes
import gc
import os
import resource
import sys
import time

import duckdb
import numpy as np
import pyarrow as pa

import dravik as dv
from benchutil import best

N = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10_000_000
NARROW = "narrow" in sys.argv[2:]
APART = "apart" in sys.argv[2:]
ALL = os.cpu_count() or 1
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
ENGINES = ("dravik", "duckdb")


def status_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def reset_peak():
    """Restarts the process's peak resident set from its current one."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def generate():
    """The left table and the three right tables, the same on every call."""
    rng = np.random.default_rng(2025)

    def payload(n):
        if NARROW:
            return rng.integers(0, 100, n, dtype=np.int8)
        return np.round(rng.uniform(0, 100, n), 6)

    # Keys are generated narrow and widened to 64 bits on import by both
    # engines, so the generated arrays stay small beside the engines' tables.
    id3 = np.int32 if N < 2**31 else np.int64
    left = {
        "id1": rng.integers(1, 11, N, dtype=np.int8),
        "id2": rng.integers(1, 10_001, N, dtype=np.int16),
        "id3": rng.integers(1, N + 1, N, dtype=id3),
        "v1": payload(N),
    }
    rights = {
        "small": {"id1": np.arange(1, 11, dtype=np.int8), "v2": payload(10)},
        "medium": {"id1": rng.integers(1, 11, 10_000, dtype=np.int8), "id2": np.arange(1, 10_001, dtype=np.int16),
                   "v2": payload(10_000)},
        "big": {"id3": rng.permutation(np.arange(1, N + 1, dtype=id3)), "v2": payload(N)},
    }
    return left, rights


# Rows imported at a time: whole blocks, and a bounded import transient at 10^8.
PIECE = 2048 * 2442


def frame(cols):
    # Dravik stores small integers narrow itself; its import takes 64-bit ones.
    n = len(next(iter(cols.values())))
    wide = lambda v: v.astype(np.int64) if v.dtype.kind == "i" and v.dtype != np.int64 else v
    pieces = [dv.from_arrow(pa.table({k: wide(v[s:s + PIECE]) for k, v in cols.items()})).lazy()
              for s in range(0, n, PIECE)]
    return pieces[0].collect() if len(pieces) == 1 else dv.concat(pieces).collect()


def load(engine, left, rights):
    """The engine's tables: Dravik's frames, or a DuckDB connection."""
    if engine == "dravik":
        return frame(left), {k: frame(v) for k, v in rights.items()}
    con = duckdb.connect()
    for name, cols in [("x", left)] + list(rights.items()):
        con.register(name + "s", pa.table(cols))
        keys = ", ".join(f"CAST({k} AS BIGINT) AS {k}" for k in cols if k.startswith("id"))
        con.execute(f"CREATE TABLE {name} AS SELECT * REPLACE ({keys}) FROM {name}s")
        con.unregister(name + "s")
    return con


QUESTIONS = [
    ("q1_small_inner", "inner_join", "small", [("id1", "id1")],
     "SELECT x.*, small.v2 FROM x JOIN small USING (id1)"),
    ("q2_medium_inner", "inner_join", "medium", [("id2", "id2")],
     "SELECT x.*, medium.id1 AS id1_right, medium.v2 FROM x JOIN medium USING (id2)"),
    ("q3_medium_left", "left_join", "medium", [("id2", "id2")],
     "SELECT x.*, medium.id1 AS id1_right, medium.v2 FROM x LEFT JOIN medium USING (id2)"),
    ("q4_medium_two_keys", "inner_join", "medium", [("id1", "id1"), ("id2", "id2")],
     "SELECT x.*, medium.v2 FROM x JOIN medium USING (id1, id2)"),
    ("q5_big_inner", "inner_join", "big", [("id3", "id3")],
     "SELECT x.*, big.v2 FROM x JOIN big USING (id3)"),
]

resettable = reset_peak()
peaks = {e: 0.0 for e in ENGINES}
times = {}
rows = {}


def measured(engine, f):
    """f's result; the engine's peak grows to the process peak during f."""
    if resettable:
        reset_peak()
    r = f()
    if resettable or engine == "dravik":
        peaks[engine] = max(peaks[engine], status_mib("VmHWM"))
    return r


def run(engine, tables, question, workers):
    """Best seconds and the joined row count of one question on one engine."""
    name, kind, right, on, sql = question
    if engine == "dravik":
        x, ys = tables
        plan = getattr(x.lazy(), kind)(ys[right].lazy(), on)
        dv.set_workers(workers)
        t0 = time.perf_counter()
        n = measured(engine, lambda: plan.collect().shape[0])
        first = time.perf_counter() - t0
        return min(first, measured(engine, lambda: best(lambda: plan.collect(), RUNS - 1))), n
    con = tables
    con.execute(f"SET threads = {workers}")
    n = con.execute(f"SELECT count(*) FROM ({sql})").fetchone()[0]

    def runs():
        t = best(lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE ans AS {sql}"), RUNS)
        con.execute("DROP TABLE IF EXISTS ans")
        return t

    return measured(engine, runs), n


def timed(engine, tables, question):
    for workers in (1, ALL):
        times[(question[0], engine, workers)], n = run(engine, tables, question, workers)
        assert rows.setdefault(question[0], n) == n, (question[0], engine, n, rows[question[0]])


tables_rss = {}
if APART:
    for engine in ENGINES:
        left, rights = generate()
        before = status_mib("VmRSS")
        tables = load(engine, left, rights)
        tables_rss[engine] = status_mib("VmRSS") - before
        del left, rights
        gc.collect()
        for q in QUESTIONS:
            timed(engine, tables, q)
        del tables
        gc.collect()
        # The freed memory goes back to the system: the next engine's tables
        # are measured from a clean resident set.
        try:
            ctypes.CDLL("libc.so.6").malloc_trim(0)
        except (OSError, AttributeError):
            pass
else:
    left, rights = generate()
    all_tables = {}
    for engine in ENGINES:
        before = status_mib("VmRSS")
        all_tables[engine] = load(engine, left, rights)
        tables_rss[engine] = status_mib("VmRSS") - before
    del left, rights
    for q in QUESTIONS:
        for engine in ENGINES:
            timed(engine, all_tables[engine], q)
dv.set_workers(0)

for engine in ENGINES:
    print(f"join_tables_rss_{engine}: {tables_rss[engine]:.0f} MiB")
for name, *_ in QUESTIONS:
    for workers in (1, ALL):
        d, k = times[(name, "dravik", workers)], times[(name, "duckdb", workers)]
        print(f"join_{name}_dravik_w{workers}: {d:.4f} s")
        print(f"join_{name}_duckdb_w{workers}: {k:.4f} s")
        print(f"join_{name}_ratio_vs_duckdb_w{workers}: {d / k:.2f} x")
    print(f"join_{name}_dravik_scaling_1_to_{ALL}: {times[(name, 'dravik', 1)] / times[(name, 'dravik', ALL)]:.2f} x")
    print(f"join_{name}_rows: {rows[name]} rows")
print(f"join_left_rows: {N} rows")
for engine, peak in peaks.items():
    if engine == "dravik" or resettable:
        print(f"join_peak_rss_{engine}: {peak:.0f} MiB")
print(f"join_peak_rss: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
