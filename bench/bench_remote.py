"""Remote execution on local test workers (tests/python/remote_worker.py) over
the loopback address: the database-like ops group-by question 1 (sum v1 by
id1) over a native table of seeded rows (default 10^7), run by a local
`collect` and by `collect_on` one worker, at one and at all local workers
(the worker process runs with all of its workers), and by
`collect_distributed` over 1, 2 and 4 workers; and the serialise and
deserialise times of a plan of 1,000 nodes. Prints `name: value unit`
lines: seconds per route and each remote route's ratio to the local collect
of the same worker count. The worker's time includes its own scan, writing
the result table and sending it back.
Usage: bench_remote.py [rows] [dir]"""

import os
import shutil
import sys
import tempfile

import numpy as np

import dravik as dv
from dravik import DataFrame, Series, col
from benchutil import best

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from remote_helpers import workers  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
DIR = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="dravik-bench-remote-")
ALL = os.cpu_count() or 1


def q1_table(path):
    rng = np.random.default_rng(2024)
    lv100 = np.array(["id%03d" % i for i in range(1, 101)], dtype=object)
    DataFrame([
        Series.string("id1", lv100[rng.integers(0, 100, N)].tolist()),
        Series.int("v1", rng.integers(1, 6, N, dtype=np.int64).tolist()),
    ]).write_native(path)


def sorted_rows(df):
    d = df.to_dict()
    return sorted(zip(*d.values()))


def wire_times(path):
    """A scan under 999 filters: 1,000 plan nodes, the deepest plan allowed."""
    lf = dv.scan_native(path)
    for i in range(999):
        lf = lf.filter(col("v1") > -i)
    b = lf.serialize()
    assert dv.LazyFrame.deserialize(b).serialize() == b
    ser = best(lambda: lf.serialize(), runs=5)
    de = best(lambda: dv.LazyFrame.deserialize(b), runs=5)
    print(f"plan of 1000 nodes: {len(b)} bytes")
    print(f"serialize, 1000 nodes: {ser * 1e3:.3f} ms")
    print(f"deserialize (checked), 1000 nodes: {de * 1e3:.3f} ms")
    print(f"deserialize / serialize, 1000 nodes: {de / ser:.1f} ratio")


def main():
    path = os.path.join(DIR, "q1")
    q1_table(path)
    plan = dv.scan_native(path).group_by("id1").agg([col("v1").sum().alias("v1")])
    want = sorted_rows(plan.collect())
    try:
        with workers(1) as ws:
            addr = ws[0].addr
            assert sorted_rows(plan.collect_on(addr)) == want
            for n in (1, ALL):
                dv.set_workers(n)
                local = best(lambda: plan.collect())
                remote = best(lambda: plan.collect_on(addr))
                print(f"q1 local collect, {n} workers: {local:.4f} s")
                print(f"q1 collect_on one worker, {n} local workers: {remote:.4f} s")
                print(f"q1 collect_on / local collect, {n} workers: {remote / local:.2f} ratio")
            dv.set_workers(0)
        local = best(lambda: plan.collect())
        print(f"q1 local collect, all workers: {local:.4f} s")
        for k in (1, 2, 4):
            with workers(k) as ws:
                addrs = [w.addr for w in ws]
                assert sorted_rows(plan.collect_distributed(addrs)) == want
                t = best(lambda: plan.collect_distributed(addrs))
                print(f"q1 collect_distributed, {k} workers: {t:.4f} s")
                print(f"q1 collect_distributed / local collect, {k} workers: {t / local:.2f} ratio")
        wire_times(path)
    finally:
        if len(sys.argv) <= 2:
            shutil.rmtree(DIR, ignore_errors=True)


if __name__ == "__main__":
    main()
