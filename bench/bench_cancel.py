"""Time from `ctx.cancel()` on another thread to the return of the cancelled
`collect`, per query over N rows (default 4·10^6): each query runs once in
full, then is cancelled at 10 %, 20 %, ... 90 % and 97 % of that time. Prints
`name: value unit` lines: the full time and the worst and median time to
return over the cancels that landed before the query ended. Further arguments
name the queries to run (all by default). The spill_* queries are the
group-by questions q3 and q10 over the group-by table of N rows under a
query budget of a quarter of the columns they read (BENCH_BUDGET_DIV to
change the divisor; BENCH_WORKERS sets the worker count), so they cancel inside the spilling group-by.
spill_sort_int and spill_sort_str are bench_spill.py's sorts of that table (all
nine columns, by id6 and by id3) under the same budget rule, so they cancel
inside the external sort (run writes, run reads, the merge and its gathers);
their cancels are spread and printed as spill_join's are.
spill_join is bench_spill.py's big join (an Int key that is a permutation of
1..N, a text column and a float on the left, another permutation and a float
on the right) under the same budget rule, so it cancels inside the grace
join; its cancels are spread over the whole run (every 5 %), which takes
them into the partitioning, the partition joins and the final gather, and
each cancel's lag is printed beside the point it landed at."""

import random
import statistics
import sys
import threading
import time

import os

import dravik
from dravik import DataFrame, QueryCtx, Series, col
from dravik._dravik import _testing

N = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000_000
if os.environ.get("BENCH_WORKERS"):
    dravik.set_workers(int(os.environ["BENCH_WORKERS"]))
# The in-memory queries' frame (a stub of one row when only spill_* queries run).
ONLY_SPILL = bool(sys.argv[2:]) and all(w.startswith("spill_") for w in sys.argv[2:])
BASE_N = 1 if ONLY_SPILL else N
rnd = random.Random(1)
keys = [rnd.randrange(max(1, BASE_N // 4)) for _ in range(BASE_N)]
vals = [rnd.randrange(BASE_N) for _ in range(BASE_N)]
df = DataFrame([Series.int("k", keys), Series.int("v", vals), Series.string("s", [f"s{v}" for v in vals])])
lf = df.lazy()
QUERIES = {
    "group_n_unique": lf.group_by("k").agg([col("v").n_unique().alias("u")]),
    "group_n_unique_text": lf.group_by("k").agg([col("s").n_unique().alias("u")]),
    "sort_two_int_keys": lf.sort(["v", "k"]),
    "sort_text_key": lf.sort("s"),
    "group_sum_min": lf.group_by("k").agg([col("v").sum().alias("sv"), col("s").min().alias("ms")]),
    "n_unique": lf.select([col("v").n_unique().alias("u"), col("s").n_unique().alias("us")]),
    "window": lf.select([col("k"), col("v").sum().over("k").alias("w"), col("v").rank().over("k").alias("r")]),
}
BUDGETS = {}
WANTED = sys.argv[2:] or list(QUERIES)
if any(w in ("spill_q3", "spill_q10", "spill_sort_int", "spill_sort_str") for w in WANTED):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from benchutil import frame_of, groupby_columns

    data = groupby_columns(N)
    gx = frame_of(data).lazy()
    div = int(os.environ.get("BENCH_BUDGET_DIV", "4"))

    def read_bytes(cols):
        return sum(sum(map(len, data[c])) if data[c].dtype == object else 8 * len(data[c]) for c in cols)

    QUERIES["spill_q3"] = gx.group_by("id3").agg([col("v1").sum().alias("v1"), col("v3").mean().alias("v3")])
    BUDGETS["spill_q3"] = read_bytes(["id3", "v1", "v3"]) // div
    q10_keys = ["id1", "id2", "id3", "id4", "id5", "id6"]
    QUERIES["spill_q10"] = gx.group_by(q10_keys).agg([col("v3").sum().alias("v3"), col("v1").count().alias("count")])
    BUDGETS["spill_q10"] = read_bytes(q10_keys + ["v1", "v3"]) // div
    every = q10_keys + ["v1", "v2", "v3"]
    for name, key in (("spill_sort_int", "id6"), ("spill_sort_str", "id3")):
        QUERIES[name] = gx.sort([key])
        BUDGETS[name] = read_bytes(every) // div
if "spill_join" in WANTED:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from benchutil import frame_of
    from bench_spill import column_bytes, join_columns

    tables = join_columns(N)
    jdiv = int(os.environ.get("BENCH_BUDGET_DIV", "4"))
    jframes = {name: frame_of(data) for name, data in tables.items()}
    QUERIES["spill_join"] = jframes["jx"].lazy().inner_join(jframes["jr"].lazy(), [("id1", "id1")])
    BUDGETS["spill_join"] = sum(column_bytes(tables).values()) // jdiv
    del tables
SPREAD = tuple(i / 20 for i in range(1, 20)) + (0.97,)
FRACTIONS = {name: SPREAD for name in ("spill_join", "spill_sort_int", "spill_sort_str")}


def new_ctx(name):
    ctx = QueryCtx()
    if name in BUDGETS:
        _testing.set_query_budget(ctx, BUDGETS[name])
    return ctx


for name in WANTED:
    q = QUERIES[name]
    q.collect(new_ctx(name))
    t = time.monotonic()
    q.collect(new_ctx(name))
    full = time.monotonic() - t
    lags = []
    for frac in FRACTIONS.get(name, (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.97)):
        ctx = new_ctx(name)
        at = []

        def cancel():
            at.append(time.monotonic())
            ctx.cancel()

        timer = threading.Timer(full * frac, cancel)
        timer.start()
        try:
            q.collect(ctx)
        except dravik.CancelledError:
            pass
        end = time.monotonic()
        timer.join()
        if at and at[0] < end:
            lags.append(end - at[0])
            if name in FRACTIONS:
                print(f"{name}_cancel_at_{round(frac * 100)}pct: {(end - at[0]) * 1000:.0f} ms", flush=True)
    print(f"{name}_full: {full:.2f} s", flush=True)
    if lags:
        print(f"{name}_cancel_worst: {max(lags) * 1000:.0f} ms", flush=True)
        print(f"{name}_cancel_median: {statistics.median(lags) * 1000:.0f} ms", flush=True)
