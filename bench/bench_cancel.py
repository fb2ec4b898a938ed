"""Time from `ctx.cancel()` on another thread to the return of the cancelled
`collect`, per query over N rows (default 4·10^6): each query runs once in
full, then is cancelled at 10 %, 20 %, ... 90 % and 97 % of that time. Prints
`name: value unit` lines: the full time and the worst and median time to
return over the cancels that landed before the query ended. Further arguments
name the queries to run (all by default)."""

import random
import statistics
import sys
import threading
import time

import dravik
from dravik import DataFrame, QueryCtx, Series, col

N = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000_000
rnd = random.Random(1)
keys = [rnd.randrange(N // 4) for _ in range(N)]
vals = [rnd.randrange(N) for _ in range(N)]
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
WANTED = sys.argv[2:] or list(QUERIES)

for name in WANTED:
    q = QUERIES[name]
    q.collect()
    t = time.monotonic()
    q.collect()
    full = time.monotonic() - t
    lags = []
    for frac in (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.97):
        ctx = QueryCtx()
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
    print(f"{name}_full: {full:.2f} s", flush=True)
    if lags:
        print(f"{name}_cancel_worst: {max(lags) * 1000:.0f} ms", flush=True)
        print(f"{name}_cancel_median: {statistics.median(lags) * 1000:.0f} ms", flush=True)
