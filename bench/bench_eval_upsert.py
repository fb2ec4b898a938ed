"""The upsert key index on a large frame: the first upsert of a 2*10^6-row
frame (which builds the index), a second upsert (which reuses it), then a
delete and an update (which drop it) and the upsert after them, each timed
once on a fresh frame so the index state is the one named.

Run by hand: PYTHONPATH=build/python .venv/bin/python bench/bench_eval_upsert.py
Prints one `name: value unit` line per figure.
"""

import time

from dravik import DataFrame, Series, col

N = 2_000_000
BATCH = 10_000


def report(name, value, unit):
    print(f"{name}: {value:.4g} {unit}")


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def frame(n, step=3):
    keys = [(i * 7919) % 4_000_037 for i in range(n)]
    return DataFrame([Series.int("k", keys), Series.int("v", list(range(n))),
                      Series.string("s", [f"s{i % 977}" for i in range(n)])])


def batch(start):
    # Half the keys hit frame rows, half are new.
    keys = [((i * 7919) % 4_000_037) if i % 2 == 0 else 5_000_000 + start + i for i in range(BATCH)]
    return DataFrame([Series.int("k", keys), Series.int("v", [-i for i in range(BATCH)]),
                      Series.string("s", ["b"] * BATCH)])


def bench(on, label):
    runs = {"first_upsert": [], "second_upsert": [], "delete_after_upsert": [],
            "update_after_upsert": [], "upsert_after_delete": []}
    for rep in range(3):
        df = frame(N)
        b1, b2 = batch(0), batch(BATCH)
        runs["first_upsert"].append(timed(lambda: df.upsert(b1, on=on)))
        runs["second_upsert"].append(timed(lambda: df.upsert(b2, on=on)))
        runs["delete_after_upsert"].append(timed(lambda: df.delete(where=col("v") == 17)))
        runs["upsert_after_delete"].append(timed(lambda: df.upsert(b1, on=on)))
        runs["update_after_upsert"].append(timed(lambda: df.update(where=col("v") == 18, set={"v": 0})))
    for name, ts in runs.items():
        ts.sort()
        report(f"upsert_{label}_{name}", ts[len(ts) // 2] * 1e3, "ms")


if __name__ == "__main__":
    bench("k", "int_key")
    bench(["k", "s"], "int_str_key")
