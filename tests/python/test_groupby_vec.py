"""The vectorised group sinks against the row-table sink: every key kind with
nulls, every aggregate with a vectorised kernel, a frame and its native file
round trip, one and eight workers; the route override hook."""
import math
import random
import struct

import pytest

import dravik as dv
from dravik import DataFrame, Series, col
from dravik._dravik import _testing

ROW_TABLE, VEC_TABLE, VEC_PARTS = 1, 2, 3


def _bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def _ident(v):
    if v is None:
        return (0, 0)
    if isinstance(v, float):
        return (1, _bits(v))
    return (1, str(v)) if not isinstance(v, (int, bool)) else (1, int(v))


def _frame(n, seed):
    rng = random.Random(seed)
    words = [None, "", "a", "bb", "eightchr", "a string longer than twelve", "x" * 13]
    return DataFrame([
        Series.int("ki", [rng.choice([None, 1, 2, -7, 2**40]) for _ in range(n)]),
        Series.string("ks", [rng.choice(words) for _ in range(n)]),
        Series.float("kf", [rng.choice([None, 0.5, -2.0, 7.25]) for _ in range(n)]),
        Series.bool("kb", [rng.choice([None, True, False]) for _ in range(n)]),
        Series.int("v", [None if rng.random() < 0.1 else rng.randint(-1000, 1000) for _ in range(n)]),
        Series.float("x", [None if rng.random() < 0.1 else rng.uniform(-50, 50) for _ in range(n)]),
        Series.float("y", [None if rng.random() < 0.1 else rng.uniform(0, 9) for _ in range(n)]),
        Series.string("s", [rng.choice(words) for _ in range(n)]),
        # Keys of 64-bit words: short strings and a small integer domain.
        Series.string("kt", [rng.choice(words[:5]) for _ in range(n)]),
        Series.int("kd", [None if rng.random() < 0.05 else rng.randint(1, 100) for _ in range(n)]),
        # Small ranges, so that keys of several of them index one dense array.
        Series.int("ka", [None if rng.random() < 0.1 else rng.randint(-3, 4) for _ in range(n)]),
        Series.int("kc", [rng.randint(0, 2) for _ in range(n)]),
    ])


def _aggs():
    v, x, s = col("v"), col("x"), col("s")
    return [
        v.sum().alias("vsum"), x.sum().alias("xsum"), v.min().alias("vmin"), x.max().alias("xmax"),
        x.mean().alias("xmean"), v.count().alias("n"), x.std().alias("xstd"), v.var().alias("vvar"),
        s.min().alias("smin"), s.max().alias("smax"), v.first().alias("vfirst"), s.last().alias("slast"),
        dv.corr(col("x"), col("y")).alias("r"),
    ]


def _buffered_aggs():
    """Only kernels the partitioned route buffers (held medians, quantiles
    and distinct counts among them)."""
    v, x = col("v"), col("x")
    return [
        v.sum().alias("vsum"), x.sum().alias("xsum"), v.min().alias("vmin"), x.max().alias("xmax"),
        x.mean().alias("xmean"), v.count().alias("n"), x.std().alias("xstd"), v.var().alias("vvar"),
        col("s").count().alias("sn"), v.mean().alias("vmean"), v.median().alias("vmed"),
        x.quantile(0.7).alias("xq"), v.n_unique().alias("vdist"), x.n_unique().alias("xdist"),
    ]


def _rows(result, keys):
    d = result.to_dict()
    names = list(d)
    out = sorted(zip(*[d[n] for n in names]), key=lambda r: tuple(_ident(v) for v in r[:len(keys)]))
    return names, out


def _close(a, b, exact):
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b if exact else math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    return a == b


def _run(source, keys, route, workers, aggs):
    _testing.set_group_route(route)
    dv.set_workers(workers)
    try:
        return _rows(source().group_by([col(k) for k in keys]).agg(aggs()).collect(), keys)
    finally:
        _testing.set_group_route(0)
        dv.set_workers(8)


@pytest.mark.parametrize("keys", [["ki"], ["ks"], ["kf"], ["kb"], ["ks", "ki"], ["kb", "kf", "ks"], ["kt", "kd"],
                                  ["kd", "ki"], ["kd"], ["kd", "ka"], ["ka", "kd", "kc"]])
@pytest.mark.parametrize("native", [False, True])
def test_vectorised_sinks_agree_with_the_row_table(tmp_path, keys, native):
    df = _frame(9000, hash(tuple(keys)) & 0xFFFF)
    if native:
        path = str(tmp_path / "t.dvk")
        df.write_native(path)
        source = lambda: dv.scan_native(path)
    else:
        source = lambda: df.lazy()
    for workers, aggs in ((1, _aggs), (8, _aggs), (1, _buffered_aggs), (8, _buffered_aggs)):
        names, want = _run(source, keys, ROW_TABLE, workers, aggs)
        for route in (VEC_TABLE, VEC_PARTS, 0):
            got_names, got = _run(source, keys, route, workers, aggs)
            assert got_names == names
            assert len(got) == len(want), (route, workers)
            for gr, wr in zip(got, want):
                for n, a, b in zip(names, gr, wr):
                    exact = workers == 1 or n in ("vsum", "vmin", "n", "smin", "smax", "vfirst", "slast", "xmax", "sn",
                                                  "vmed", "xq", "vdist", "xdist")
                    assert _close(a, b, exact), (route, workers, n, gr, wr)


def test_route_override_rejects_unknown_routes():
    with pytest.raises(ValueError):
        _testing.set_group_route(5)


def test_dense_key_range_groups_with_out_of_range_values_absent():
    df = DataFrame([Series.int("k", [3, 1, None, 3, 2, 1]), Series.int("v", [1, 2, 3, 4, 5, 6])])
    got = df.lazy().group_by("k").agg([col("v").sum().alias("s")]).collect().to_dict()
    pairs = sorted(zip(got["k"], got["s"]), key=lambda p: _ident(p[0]))
    assert pairs == [(None, 3), (1, 8), (2, 5), (3, 5)]


@pytest.mark.parametrize("workers", [1, 8])
def test_two_word_keys_in_runs_against_a_plain_reference(workers):
    # Runs of one key pair, pairs differing in one key only, nulls in either
    # key: the two-key probe's repeat test and compare against a dict.
    rng = random.Random(17)
    pairs = []
    for _ in range(3000):
        a = rng.choice([None, "", "a", "id001", "id002", "eightchr"])
        b = rng.choice([None, 1, 2, 100, -5])
        pairs += [(a, b)] * rng.randint(1, 6)
    v = [rng.randint(-9, 9) for _ in pairs]
    want = {}
    for (a, b), x in zip(pairs, v):
        s, n = want.get((a, b), (0, 0))
        want[(a, b)] = (s + x, n + 1)
    df = DataFrame([Series.string("a", [p[0] for p in pairs]), Series.int("b", [p[1] for p in pairs]),
                    Series.int("v", v)])
    for route in (VEC_TABLE, VEC_PARTS, 0):
        _testing.set_group_route(route)
        dv.set_workers(workers)
        try:
            got = df.lazy().group_by(["a", "b"]).agg([col("v").sum().alias("s"), col("v").count().alias("n")])
            d = got.collect().to_dict()
        finally:
            _testing.set_group_route(0)
            dv.set_workers(8)
        assert {(a, b): (s, n) for a, b, s, n in zip(d["a"], d["b"], d["s"], d["n"])} == want, route
