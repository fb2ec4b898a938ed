"""collect_distributed against test workers (tests/python/remote_worker.py):
grouped and global aggregates over a dominant native table equal the local
result, sorts and slices above the cut apply locally, unreachable and failing
workers are routed around, and plans that do not decompose (Std, First, a
window under the aggregation) run locally without reaching any worker."""
import math
import os
import socket
import subprocess
import sys

import pytest

import dravik as dv
from dravik import DataFrame, Series, col

WORKER = os.path.join(os.path.dirname(__file__), "remote_worker.py")
N = 100_000


def _start(*args):
    p = subprocess.Popen([sys.executable, WORKER, *args], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().split()
    assert line[0] == "PORT", line
    return p, f"127.0.0.1:{line[1]}"


@pytest.fixture(scope="module")
def workers(tmp_path_factory):
    """Three answering workers (each dumping its requests), one that answers
    every request with an Error frame, and a closed port."""
    dumps = [tmp_path_factory.mktemp(f"dump{i}") for i in range(3)]
    procs, ok = [], []
    for d in dumps:
        p, addr = _start("--dump", str(d))
        procs.append(p)
        ok.append(addr)
    p, err = _start("--mode", "error")
    procs.append(p)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    closed = f"127.0.0.1:{s.getsockname()[1]}"
    s.close()
    yield {"ok": ok, "error": err, "closed": closed, "dumps": dumps}
    for p in procs:
        p.kill()
        p.wait()


def _slices(n_workers, rows=N):
    """Four slices per worker, each a whole number of 2048-row blocks."""
    u = 4 * n_workers
    c = -(-(-(-rows // u)) // 2048) * 2048
    return -(-rows // c)


def _requests(workers):
    return sum(len(os.listdir(d)) for d in workers["dumps"])


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    k = [i % 97 for i in range(N)]
    x = [None if i % 97 == 5 or i % 11 == 0 else (i * 7919) % 1000 - 300 for i in range(N)]
    f = [((i * 31) % 113) * 0.25 for i in range(N)]
    p = str(tmp_path_factory.mktemp("t") / "t")
    DataFrame([Series.int("k", k), Series.int("x", x), Series.float("f", f)]).write_native(p)
    return p


def _sorted(d, key):
    order = sorted(range(len(d[key])), key=lambda i: (d[key][i] is None, d[key][i]))
    return {c: [v[i] for i in order] for c, v in d.items()}


def _same(got, want):
    assert list(got) == list(want)
    for c in want:
        assert len(got[c]) == len(want[c]), c
        for a, b in zip(got[c], want[c]):
            if isinstance(b, float) and a is not None:
                assert a == pytest.approx(b, rel=1e-9, abs=1e-9), c
            else:
                assert a == b, c


def _grouped(table):
    return dv.scan_native(table).group_by("k").agg([
        col("x").sum().alias("s"), col("x").mean().alias("m"), col("x").var().alias("v"),
        col("x").count().alias("n"), col("x").min().alias("lo"), col("x").max(), col("f").mean(),
    ])


@pytest.mark.parametrize("n", [2, 3])
def test_grouped_aggregates_equal_the_local_result(workers, table, n):
    before = _requests(workers)
    got = _grouped(table).collect_distributed(workers["ok"][:n]).to_dict()
    assert _requests(workers) - before == _slices(n)
    want = _grouped(table).collect().to_dict()
    _same(_sorted(got, "k"), _sorted(want, "k"))
    # key 5 holds only nulls: its mean and variance are null, as locally
    i = _sorted(got, "k")["k"].index(5)
    assert _sorted(got, "k")["m"][i] is None and _sorted(got, "k")["v"][i] is None


def test_global_aggregates_and_an_empty_input(workers, table):
    for pred in [col("x") > 0, col("x") > 10_000]:
        lf = dv.scan_native(table).filter(pred).select(
            [col("x").sum().alias("s"), col("x").mean().alias("m"), col("f").var().alias("v"), col("x").count()])
        _same(lf.collect_distributed(workers["ok"]).to_dict(), lf.collect().to_dict())
    empty = dv.scan_native(table).filter(col("x") > 10_000).select([col("x").mean().alias("m")])
    assert empty.collect_distributed(workers["ok"]).to_dict() == {"m": [None]}


def test_sort_and_slice_above_the_cut_apply_locally(workers, table):
    lf = (dv.scan_native(table).group_by("k").agg([col("x").sum().alias("s")])
          .sort("s", descending=True).slice(2, 5))
    assert lf.collect_distributed(workers["ok"][:2]).to_dict() == lf.collect().to_dict()


def test_unreachable_and_failing_workers_are_routed_around(workers, table):
    before = _requests(workers)
    addrs = [workers["closed"], workers["ok"][0], workers["error"]]
    got = _grouped(table).collect_distributed(addrs).to_dict()
    _same(_sorted(got, "k"), _sorted(_grouped(table).collect().to_dict(), "k"))
    assert _requests(workers) - before == _slices(3)  # the one good worker took every slice
    # no worker completes anything: the query runs locally
    got = _grouped(table).collect_distributed([workers["closed"], workers["error"]]).to_dict()
    _same(_sorted(got, "k"), _sorted(_grouped(table).collect().to_dict(), "k"))


@pytest.mark.parametrize("build", [
    lambda t: dv.scan_native(t).group_by("k").agg([col("x").std().alias("sd")]),
    lambda t: dv.scan_native(t).group_by("k").agg([col("x").sum(), col("f").first()]),
    lambda t: dv.scan_native(t).with_columns([col("x").cum_sum().alias("c")]).group_by("k").agg([col("c").max()]),
    lambda t: dv.scan_native(t).filter(col("x").shift(1) > 0).select([col("f").sum()]),
    lambda t: dv.scan_native(t).group_by("k").agg([col("x").cum_sum().max().alias("c")]),
], ids=["std", "first", "window-below", "window-in-filter", "window-in-aggregate"])
def test_plans_that_do_not_decompose_run_locally(workers, table, build):
    lf = build(table)
    try:
        want = lf.collect().to_dict()
    except dv.DravikError as e:
        with pytest.raises(type(e)):
            lf.collect_distributed(workers["ok"])
        return
    before = _requests(workers)
    got = lf.collect_distributed(workers["ok"]).to_dict()
    assert _requests(workers) == before
    key = next(iter(want))
    _same(_sorted(got, key), _sorted(want, key))


def test_an_int_keyed_join_is_shuffled(workers, tmp_path):
    # 700 and 100 rows: no dominant table (700 < 8 x 100), so the join is split by key.
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    DataFrame([Series.int("k", [i % 40 - 20 for i in range(700)]), Series.int("x", list(range(700)))]).write_native(a)
    DataFrame([Series.int("k", [i % 25 - 5 for i in range(100)]), Series.float("y", [i * 0.5 for i in range(100)])]
              ).write_native(b)
    lf = (dv.scan_native(a).inner_join(dv.scan_native(b), [("k", "k")])
          .group_by("k").agg([col("x").sum().alias("sx"), col("y").mean().alias("my"), col("y").count()]))
    before = _requests(workers)
    got = lf.collect_distributed(workers["ok"]).to_dict()
    assert _requests(workers) - before == 3  # one partition per worker
    _same(_sorted(got, "k"), _sorted(lf.collect().to_dict(), "k"))


def test_a_cancel_during_the_worker_phase(table):
    import threading
    ctx = dv.QueryCtx()
    procs = [_start("--delay", "30") for _ in range(2)]
    try:
        threading.Timer(0.5, ctx.cancel).start()
        with pytest.raises(dv.CancelledError, match="query cancelled"):
            _grouped(table).collect_distributed([a for _, a in procs], ctx)
    finally:
        for p, _ in procs:
            p.kill()
            p.wait()


def test_arguments(workers, table):
    lf = _grouped(table)
    with pytest.raises(TypeError):
        lf.collect_distributed(workers["ok"][0])  # a str, not a list
    with pytest.raises(TypeError):
        lf.collect_distributed(workers["ok"], ctx=5)
    # no address at all: local
    _same(_sorted(lf.collect_distributed([]).to_dict(), "k"), _sorted(lf.collect().to_dict(), "k"))
    # a plan over an in-memory frame has no wire form: local
    df = DataFrame([Series.int("k", [1, 1, 2]), Series.int("x", [1, 2, 3])])
    m = df.lazy().group_by("k").agg([col("x").sum()])
    assert _sorted(m.collect_distributed(workers["ok"]).to_dict(), "k") == {"k": [1, 2], "x": [3, 3]}
    ctx = dv.QueryCtx()
    lf.collect_distributed(workers["ok"][:2], ctx)
    assert ctx.progress() is not None
