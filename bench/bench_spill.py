"""The spilling paths under a query budget against the same queries in memory
and against DuckDB spilling to its temp directory under the same memory
limit, in the same run: the database-like ops group-by questions q1, q3, q5
and q10 (sum of v3 and the row count by id1..id6), sorts of the group-by table
(all nine columns carried) by id6 (Int), by id3 (Str) and by id6 then id3
(sort_int_str), and the big join (x
of N rows: an Int key id1 that is a permutation of 1..N, a text column
"id<key>" and a float, inner-joined on id1 with N rows of another permutation
and a float). Default N is 10^7; each case runs at one and at all workers (the
cores this process may run on).

    bench_spill.py [N] [q1 q3 q5 q10 sort_int sort_str sort_int_str join]

The data size of a case is the bytes of the columns it reads: 8 per Int or
Float value plus the string lengths of the text columns (no offsets, no
validity); for the sorts that is all nine columns, for the join both tables.
The two budgets are a quarter (b4) and a tenth (b10) of it, handed to Dravik as
the query's own memory budget (a QueryCtx's budget word, set through
_dravik._testing.set_query_budget) and to DuckDB as
`SET memory_limit`. The input stays resident for both engines' queries and
outside the budget: Dravik's frames are in memory; DuckDB reads its tables
from a database file written once in a temporary directory, whose blocks its
buffer pool may drop and reload at no write cost. Both engines spill under
that same temporary directory (Dravik through TMPDIR).

Timed: `collect()` of the lazy plan into a Dravik frame, and DuckDB's
`CREATE OR REPLACE TEMP TABLE ans AS <query>` (the answer fully materialised
inside DuckDB, none of it sent to Python). The in-memory Dravik figure is the
best of 3 runs after an untimed one; each budgeted Dravik figure comes from a
child process of its own, which builds the same seeded rows, runs a warm-up
scan of the columns read, resets its peak-RSS mark (/proc/self/clear_refs)
and then runs the budgeted query, so the peak is the query's own, next to the
RSS with the data loaded. For the sorts and the join the resident answer
itself (about the input's size) is part of that peak. DuckDB gets a fresh
connection per budget and worker count and a warm-up scan of the columns read
before its timed runs. The budgeted figures (Dravik's and DuckDB's) are of
one run; BENCH_RUNS sets the timed runs of every measurement (the best counts). BENCH_WORKERS=1 or BENCH_WORKERS=all keeps one
worker count.

Each budgeted Dravik answer is checked against the in-memory answer at the
same worker count by a fingerprint of the whole result: its row count, the
wrapping sum of a 64-bit hash per row over every Int and Str value (and the
Float bits where the values are copied, in the sorts and the join; the row
position too for the sorts, whose output order is defined), and per computed
Float column (group-by sums and means) the sum of each value times a weight
drawn from its row's hash, compared to a relative 1e-9. DuckDB's row count is
checked against Dravik's.

Prints `name: value unit` lines, per case `spill_<case>_...`:
  rows, data, result          output rows, data size and answer size (MiB;
                              the answer counts 8 offset bytes per text value)
  budget_b4, budget_b10       the two budgets (MiB)
  dravik_mem_w<w>             in-memory seconds at w workers
  dravik_b<k>_w<w>            seconds under the budget (or `failed <error>`)
  ratio_vs_mem_b<k>_w<w>      budgeted over in-memory time
  duckdb_b<k>_w<w>            DuckDB seconds under the same limit (or `failed`)
  ratio_vs_duckdb_b<k>_w<w>   Dravik budgeted over DuckDB time
  rss_loaded_b<k>_w<w>        the child's RSS with the data loaded (MiB)
  rss_peak_b<k>_w<w>          its peak RSS across the budgeted query (MiB)
  rss_query_b<k>_w<w>         peak less loaded, to set against the budget (MiB)
  answer_ok_b<k>_w<w>         1 when the budgeted answer equals the in-memory one
  duckdb_rows_ok_b<k>_w<w>    1 when DuckDB's answer has as many rows"""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

MIB = 1 << 20
BUDGETS = (4, 10)  # the data size divided by these
TABLES = {"gb": ("x",), "join": ("jx", "jr")}
Q10_SQL = ("SELECT id1, id2, id3, id4, id5, id6, sum(v3) AS v3, count(*) AS count FROM x "
           "GROUP BY id1, id2, id3, id4, id5, id6")


def _runs(default):
    r = os.environ.get("BENCH_RUNS")
    return int(r) if r else default


def cases():
    """{name: (table set, plan builder over the frames, DuckDB SQL, columns read,
    Float values copied rather than computed, output order defined)}."""
    from dravik import col
    from benchutil import groupby_questions

    qs = {name: (keys, aggs, sql) for name, keys, aggs, sql in groupby_questions()}
    out = {}
    for name, cols in (("q1", ["id1", "v1"]), ("q3", ["id3", "v1", "v3"]), ("q5", ["id6", "v1", "v2", "v3"])):
        keys, aggs, sql = qs[name]
        out[name] = ("gb", lambda f, keys=keys, aggs=aggs: f["x"].lazy().group_by(keys).agg(aggs), sql, cols,
                     False, False)
    q10_keys = ["id1", "id2", "id3", "id4", "id5", "id6"]
    out["q10"] = ("gb", lambda f: f["x"].lazy().group_by(q10_keys).agg(
        [col("v3").sum().alias("v3"), col("v1").count().alias("count")]), Q10_SQL, q10_keys + ["v1", "v3"],
        False, False)
    every = ["id1", "id2", "id3", "id4", "id5", "id6", "v1", "v2", "v3"]
    out["sort_int"] = ("gb", lambda f: f["x"].lazy().sort(["id6"]), "SELECT * FROM x ORDER BY id6", every,
                       True, True)
    out["sort_str"] = ("gb", lambda f: f["x"].lazy().sort(["id3"]), "SELECT * FROM x ORDER BY id3", every,
                       True, True)
    out["sort_int_str"] = ("gb", lambda f: f["x"].lazy().sort(["id6", "id3"]), "SELECT * FROM x ORDER BY id6, id3",
                           every, True, True)
    out["join"] = ("join", lambda f: f["jx"].lazy().inner_join(f["jr"].lazy(), [("id1", "id1")]),
                   "SELECT * FROM jx JOIN jr USING (id1)", ["jx.id1", "jx.id4", "jx.v1", "jr.id1", "jr.v2"],
                   True, False)
    return out


def join_columns(n):
    """The join's two tables of n rows as numpy arrays, drawn from seed 2026."""
    rng = np.random.default_rng(2026)
    id1 = rng.permutation(n).astype(np.int64) + 1
    jx = {"id1": id1, "id4": np.array([f"id{v}" for v in id1], dtype=object), "v1": rng.uniform(0, 100, n)}
    jr = {"id1": rng.permutation(n).astype(np.int64) + 1, "v2": rng.uniform(0, 100, n)}
    return {"jx": jx, "jr": jr}


def table_columns(kind, n):
    """{table name: {column: numpy array}} of a table set."""
    from benchutil import groupby_columns

    return {"x": groupby_columns(n)} if kind == "gb" else join_columns(n)


def frames_of(tables):
    from benchutil import frame_of

    return {name: frame_of(data) for name, data in tables.items()}


def column_bytes(tables):
    """{"table.column": bytes}: 8 per Int or Float value, string lengths for text."""
    out = {}
    for t, data in tables.items():
        for c, v in data.items():
            out[f"{t}.{c}"] = sum(map(len, v)) if v.dtype == object else 8 * len(v)
    return out


def case_bytes(cols, sizes):
    return sum(sizes[c if "." in c else "x." + c] for c in cols)


# ---- answer fingerprints ----

_M1, _M2 = np.uint64(0xBF58476D1CE4E5B9), np.uint64(0x94D049BB133111EB)


def _mix(h):
    h = (h ^ (h >> np.uint64(30))) * _M1
    h = (h ^ (h >> np.uint64(27))) * _M2
    return h ^ (h >> np.uint64(31))


def _str_hash(arr):
    """A 64-bit hash of each string of an Arrow string array without nulls."""
    arr = arr.cast(pa.large_string())
    bufs = arr.buffers()
    offs = np.frombuffer(bufs[1], np.int64)[arr.offset:arr.offset + len(arr) + 1]
    data = np.frombuffer(bufs[2], np.uint8) if bufs[2] is not None and bufs[2].size else np.zeros(1, np.uint8)
    lens = np.diff(offs)
    h = _mix(lens.astype(np.uint64) + np.uint64(0x9E3779B97F4A7C15))
    for j in range(int(lens.max()) if len(lens) else 0):
        # Bytes past a string's end leave its hash as it is, so a string's
        # hash does not depend on the longest string beside it.
        b = data[np.minimum(offs[:-1] + j, len(data) - 1)].astype(np.uint64)
        h = np.where(j < lens, (h ^ b) * np.uint64(0x100000001B3), h)
    return _mix(h)


def _is_text(t):
    return pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t)


def fingerprint(df, ordered, floats_exact):
    """{rows, exact, approx, bytes} of a frame (see the module's docstring);
    bytes is its size by the data-size rule with each text value's 8-byte
    offset added, as the answer is held."""
    table = pa.table(df)
    rows = table.num_rows
    exact = np.uint64(0)
    approx = {}
    size = 0
    step = 1 << 20
    with np.errstate(over="ignore"):
        for start in range(0, rows, step):
            part = table.slice(start, step).combine_chunks()
            m = part.num_rows
            h = np.full(m, 0x2545F4914F6CDD1D, np.uint64)
            computed = []
            for name in part.column_names:
                a = part.column(name).chunk(0)
                t = a.type
                if _is_text(t):
                    a = a.cast(pa.large_string())
                    # A resident text column holds an 8-byte offset per value beside its bytes.
                    size += int(np.diff(np.frombuffer(a.buffers()[1], np.int64)[a.offset:a.offset + m + 1]).sum())
                    size += 8 * m
                else:
                    size += 8 * m
                if pa.types.is_floating(t) and not floats_exact:
                    computed.append(a.fill_null(math.nan).to_numpy(zero_copy_only=False))
                    continue
                if _is_text(t):
                    v = _str_hash(a.fill_null(""))
                elif pa.types.is_floating(t):
                    v = a.fill_null(math.nan).to_numpy(zero_copy_only=False).astype(np.float64).view(np.uint64)
                else:
                    v = a.fill_null(0).to_numpy(zero_copy_only=False).astype(np.int64).view(np.uint64)
                if a.null_count:
                    v = v + a.is_null().to_numpy(zero_copy_only=False).astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15)
                h = _mix(h * np.uint64(31) + _mix(v))
            if ordered:
                h = _mix(h + np.arange(start, start + m, dtype=np.uint64))
            exact += h.sum(dtype=np.uint64)
            w = (h >> np.uint64(11)).astype(np.float64) / float(1 << 53)
            for i, v in enumerate(computed):
                approx[str(i)] = approx.get(str(i), 0.0) + float(np.dot(v, w))
    return {"rows": rows, "exact": int(exact), "approx": approx, "bytes": size}


def same_answer(a, b):
    return (a["rows"] == b["rows"] and a["exact"] == b["exact"] and a["approx"].keys() == b["approx"].keys()
            and all(math.isclose(a["approx"][k], b["approx"][k], rel_tol=1e-9, abs_tol=1e-9) for k in a["approx"]))


# ---- the child: one budgeted query ----

def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child_main(spec):
    import dravik as dv
    from dravik import QueryCtx, col
    from dravik._dravik import _testing

    kind, build, _, cols, floats_exact, ordered = cases()[spec["case"]]
    frames = frames_of(table_columns(kind, spec["n"]))
    dv.set_workers(spec["workers"])
    plan = build(frames)
    for t in TABLES[kind]:
        read = [c.split(".")[-1] for c in cols if c.split(".")[0] == t or "." not in c]
        frames[t].lazy().select([col(c).count().alias(c) for c in read]).collect()
    try:  # heap the build freed goes back, so the query cannot reuse it unseen
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        reset = 1
    except OSError:
        reset = 0
    loaded = _status_kib("VmRSS")
    out = None
    t = float("inf")
    try:
        for _ in range(spec["runs"]):
            out = None
            ctx = QueryCtx()
            _testing.set_query_budget(ctx, spec["budget"])
            t0 = time.perf_counter()
            out = plan.collect(ctx)
            t = min(t, time.perf_counter() - t0)
    except Exception as e:  # a refusal under the budget is a figure, not a crash
        return {"error": f"{type(e).__name__}: {e}", "loaded": loaded, "peak": _status_kib("VmHWM")}
    peak = _status_kib("VmHWM")
    return {"time": t, "loaded": loaded, "peak": peak, "hwm_reset": reset,
            "answer": fingerprint(out, ordered, floats_exact)}


def run_child(case, n, workers, budget, runs, spill_dir):
    spec = {"case": case, "n": n, "workers": workers, "budget": budget, "runs": runs}
    env = dict(os.environ, TMPDIR=spill_dir)
    p = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(spec)], env=env,
                       capture_output=True, text=True)
    lines = p.stdout.strip().splitlines()
    if p.returncode != 0 or not lines:
        tail = (p.stderr.strip().splitlines() or [""])[-1]
        return {"error": f"exit {p.returncode} {tail}"}
    return json.loads(lines[-1])


# ---- the parent ----

def write_duckdb(path, tables):
    """The tables, as built by benchutil.duckdb_table, into a DuckDB database file."""
    from benchutil import duckdb_table

    for name, data in tables.items():
        con = duckdb_table(data)
        con.execute(f"ATTACH '{path}' AS disk")
        con.execute(f"CREATE TABLE disk.{name} AS SELECT * FROM x")
        con.execute("DETACH disk")
        con.close()


def duckdb_run(path, tmp, sql, cols, budget, workers, runs):
    """(best seconds, answer rows) of the SQL under the memory limit, or (error, None)."""
    import duckdb

    con = duckdb.connect(path)
    try:
        con.execute(f"SET memory_limit = '{budget}B'")
        con.execute(f"SET threads TO {workers}")
        con.execute(f"SET temp_directory = '{tmp}'")
        by_table = {}
        for c in cols:
            t, _, name = c.rpartition(".")
            by_table.setdefault(t or "x", []).append(name)
        for t, names in by_table.items():
            con.execute(f"SELECT {', '.join(f'max({c})' for c in names)} FROM {t}").fetchall()
        best = float("inf")
        for _ in range(runs):
            t0 = time.perf_counter()
            con.execute(f"CREATE OR REPLACE TEMP TABLE ans AS {sql}")
            best = min(best, time.perf_counter() - t0)
        rows = con.execute("SELECT count(*) FROM ans").fetchone()[0]
        con.execute("DROP TABLE ans")
        return best, rows
    except duckdb.Error as e:
        return f"failed {type(e).__name__}: {str(e).splitlines()[0][:120]}", None
    finally:
        con.close()


def main():
    import dravik as dv
    from benchutil import best

    args = list(sys.argv[1:])
    n = int(float(args.pop(0))) if args and args[0].replace("e", "").replace(".", "").isdigit() else 10_000_000
    all_cases = cases()
    names = args or list(all_cases)
    unknown = [a for a in names if a not in all_cases]
    if unknown:
        sys.exit(f"unknown cases {unknown}; pick from {list(all_cases)}")
    cores = len(os.sched_getaffinity(0))
    pick = os.environ.get("BENCH_WORKERS", "")
    counts = {"1": [1], "all": [cores]}.get(pick, sorted({1, cores}))
    runs_mem, runs_spill = _runs(3), _runs(1)

    base = tempfile.mkdtemp(prefix="bench_spill_")
    try:
        duck_path = os.path.join(base, "tables.duckdb")
        frames, sizes = {}, {}
        for kind in sorted({all_cases[c][0] for c in names}):
            tables = table_columns(kind, n)
            sizes.update(column_bytes(tables))
            frames.update(frames_of(tables))
            write_duckdb(duck_path, tables)
            del tables
        for name in names:
            kind, build, sql, cols, floats_exact, ordered = all_cases[name]
            size = case_bytes(cols, sizes)
            budgets = {k: max(1, size // k) for k in BUDGETS}
            plan = build(frames)
            p = f"spill_{name}"
            head = True
            for w in counts:
                dv.set_workers(w)
                out = plan.collect()
                want = fingerprint(out, ordered, floats_exact)
                del out
                if head:
                    print(f"{p}_rows: {want['rows']} rows")
                    print(f"{p}_data: {size / MIB:.1f} MiB")
                    print(f"{p}_result: {want['bytes'] / MIB:.1f} MiB")
                    for k, b in budgets.items():
                        print(f"{p}_budget_b{k}: {b / MIB:.2f} MiB")
                    head = False
                t_mem = best(lambda: plan.collect(), runs_mem)
                print(f"{p}_dravik_mem_w{w}: {t_mem:.4f} s", flush=True)
                for k, b in budgets.items():
                    tag = f"b{k}_w{w}"
                    spill = os.path.join(base, f"spill_{name}_{tag}")
                    os.makedirs(spill)
                    got = run_child(name, n, w, b, runs_spill, spill)
                    duck_tmp = os.path.join(base, f"duck_{name}_{tag}")
                    t_duck, duck_rows = duckdb_run(duck_path, duck_tmp, sql, cols, b, w, runs_spill)
                    shutil.rmtree(spill, ignore_errors=True)
                    shutil.rmtree(duck_tmp, ignore_errors=True)
                    if "error" in got:
                        print(f"{p}_dravik_{tag}: failed {got['error']}")
                    else:
                        print(f"{p}_dravik_{tag}: {got['time']:.4f} s")
                        print(f"{p}_ratio_vs_mem_{tag}: {got['time'] / t_mem:.2f} x")
                    if isinstance(t_duck, str):
                        print(f"{p}_duckdb_{tag}: {t_duck}")
                    else:
                        print(f"{p}_duckdb_{tag}: {t_duck:.4f} s")
                        if "error" not in got:
                            print(f"{p}_ratio_vs_duckdb_{tag}: {got['time'] / t_duck:.2f} x")
                    if "loaded" in got:
                        print(f"{p}_rss_loaded_{tag}: {got['loaded'] / 1024:.0f} MiB")
                        print(f"{p}_rss_peak_{tag}: {got['peak'] / 1024:.0f} MiB")
                        print(f"{p}_rss_query_{tag}: {(got['peak'] - got['loaded']) / 1024:.0f} MiB")
                        if not got.get("hwm_reset", 1):
                            print(f"{p}_rss_peak_includes_load_{tag}: 1")
                    if "error" not in got:
                        print(f"{p}_answer_ok_{tag}: {int(same_answer(got['answer'], want))}")
                    if duck_rows is not None:
                        print(f"{p}_duckdb_rows_ok_{tag}: {int(duck_rows == want['rows'])}", flush=True)
        dv.set_workers(0)
        print(f"spill_input_rows: {n} rows")
        print(f"spill_cores: {cores} cores")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        print(json.dumps(child_main(json.loads(sys.argv[2]))))
    else:
        main()
