"""The database-like ops benchmark's join questions on seeded rows generated
here (default 10^7 left rows): an inner join on an int key to right tables of
10, 10^4 and 10^7 rows, a left join to the 10^4-row table, and an inner join
on two keys, at one and at all workers, against DuckDB on the same data in
the same run. Prints `name: value unit` lines: seconds per engine, Dravik's
ratio to DuckDB, its scaling from one to all workers, the resident set after
loading each engine's tables, and each engine's peak resident set over its
queries (the process peak is reset before each engine's runs, where the
system allows it; both engines' tables stay resident throughout).

    bench_join.py [left rows] [narrow]

BENCH_RUNS sets the timed runs per measurement (the best counts; default 3).

With `narrow` the payloads are small integers (one byte in the input
tables), so that 10^8 left rows fit both engines in memory."""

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
NARROW = len(sys.argv) > 2 and sys.argv[2] == "narrow"
ALL = os.cpu_count() or 1
RUNS = int(os.environ.get("BENCH_RUNS", "3"))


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


def payload(n):
    if NARROW:
        return rng.integers(0, 100, n, dtype=np.int8)
    return np.round(rng.uniform(0, 100, n), 6)


rng = np.random.default_rng(2025)
sizes = {"small": 10, "medium": 10_000, "big": N}
left = {
    "id1": rng.integers(1, 11, N, dtype=np.int64),
    "id2": rng.integers(1, 10_001, N, dtype=np.int64),
    "id3": rng.integers(1, N + 1, N, dtype=np.int64),
    "v1": payload(N),
}
rights = {
    "small": {"id1": np.arange(1, 11, dtype=np.int64), "v2": payload(10)},
    "medium": {"id1": rng.integers(1, 11, 10_000, dtype=np.int64), "id2": np.arange(1, 10_001, dtype=np.int64),
               "v2": payload(10_000)},
    "big": {"id3": rng.permutation(np.arange(1, N + 1, dtype=np.int64)), "v2": payload(N)},
}


# Rows imported at a time: whole blocks, and a bounded import transient at 10^8.
PIECE = 2048 * 2442


def frame(cols):
    # Dravik stores small integers narrow itself; its import takes 64-bit ones.
    n = len(next(iter(cols.values())))
    pieces = [dv.from_arrow(pa.table({k: v[s:s + PIECE].astype(np.int64) if v.dtype == np.int8 else v[s:s + PIECE]
                                      for k, v in cols.items()})).lazy() for s in range(0, n, PIECE)]
    return pieces[0].collect() if len(pieces) == 1 else dv.concat(pieces).collect()


base_rss = status_mib("VmRSS")
x = frame(left)
ys = {k: frame(v) for k, v in rights.items()}
dravik_rss = status_mib("VmRSS") - base_rss
con = duckdb.connect()
con.register("xs", pa.table(left))
con.execute("CREATE TABLE x AS SELECT * FROM xs")
con.unregister("xs")
for k, v in rights.items():
    con.register(k + "s", pa.table(v))
    con.execute(f"CREATE TABLE {k} AS SELECT * FROM {k}s")
    con.unregister(k + "s")
duckdb_rss = status_mib("VmRSS") - base_rss - dravik_rss
del left, rights
print(f"join_tables_rss_dravik: {dravik_rss:.0f} MiB")
print(f"join_tables_rss_duckdb: {duckdb_rss:.0f} MiB")
peaks = {"dravik": 0.0, "duckdb": 0.0}
resettable = reset_peak()


def measured(engine, f):
    """f's result; the engine's peak grows to the process peak during f."""
    if resettable:
        reset_peak()
    r = f()
    if resettable or engine == "dravik":
        peaks[engine] = max(peaks[engine], status_mib("VmHWM"))
    return r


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

for name, kind, right, on, sql in QUESTIONS:
    plan = getattr(x.lazy(), kind)(ys[right].lazy(), on)
    times = {}
    rows = None
    for workers in (1, ALL):
        dv.set_workers(workers)
        t0 = time.perf_counter()
        rows = measured("dravik", lambda: plan.collect().shape[0])
        first = time.perf_counter() - t0
        times[("dravik", workers)] = min(first, measured("dravik", lambda: best(lambda: plan.collect(), RUNS - 1)))
        con.execute(f"SET threads = {workers}")
        n_duck = con.execute(f"SELECT count(*) FROM ({sql})").fetchone()[0]
        assert n_duck == rows, (name, n_duck, rows)

        def duck_runs():
            t = best(lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE ans AS {sql}"), RUNS)
            con.execute("DROP TABLE IF EXISTS ans")
            return t

        times[("duckdb", workers)] = measured("duckdb", duck_runs)
    for workers in (1, ALL):
        d, k = times[("dravik", workers)], times[("duckdb", workers)]
        print(f"join_{name}_dravik_w{workers}: {d:.4f} s")
        print(f"join_{name}_duckdb_w{workers}: {k:.4f} s")
        print(f"join_{name}_ratio_vs_duckdb_w{workers}: {d / k:.2f} x")
    print(f"join_{name}_dravik_scaling_1_to_{ALL}: {times[('dravik', 1)] / times[('dravik', ALL)]:.2f} x")
    print(f"join_{name}_rows: {rows} rows")
dv.set_workers(0)
print(f"join_left_rows: {N} rows")
for engine, peak in peaks.items():
    if engine == "dravik" or resettable:
        print(f"join_peak_rss_{engine}: {peak:.0f} MiB")
print(f"join_peak_rss: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
