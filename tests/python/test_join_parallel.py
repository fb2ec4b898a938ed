"""Parallel hash joins from Python: a million-row join with 1% key overlap
gives identical frames at two and eight workers, for Int, Float and Str
outputs, Inner, Left and Anti; output columns share input blocks, yet a later
append to an input leaves the joined frame as it was; and joins past the
parallel threshold with null keys give a plain hash join's rows at one and
eight workers."""

import random
import struct

import pytest

from dravik import DataFrame, Series
from dravik._dravik import set_workers

N = 1_000_000


@pytest.fixture(autouse=True)
def restore_workers():
    yield
    set_workers(0)


def sides():
    rng = random.Random(20261217)
    # Left keys 0..N-1 shuffled; right keys overlap them on 1% (10,000 keys,
    # some twice), the rest beyond N.
    lk = list(range(N))
    rng.shuffle(lk)
    rk = [rng.randrange(N) if i % 100 == 0 else N + rng.randrange(10 * N) for i in range(N)]
    left = DataFrame([Series.int("k", lk), Series.float("x", [v * 0.5 for v in lk]),
                      Series.string("s", ["s" + str(v % 977) for v in lk])])
    right = DataFrame([Series.int("k", rk), Series.int("i", list(range(N))),
                       Series.float("f", [i * 0.25 for i in range(N)]),
                       Series.string("t", ["t-" + str(i % 1009) + "-long-enough" for i in range(N)])])
    return left, right


@pytest.fixture(scope="module")
def frames():
    return sides()


@pytest.mark.parametrize("kind", ["inner_join", "left_join", "anti_join"])
def test_two_and_eight_workers_agree(frames, kind):
    left, right = frames
    out = {}
    for w in (2, 8):
        set_workers(w)
        out[w] = getattr(left.lazy(), kind)(right.lazy(), [("k", "k")]).collect().to_dict()
    assert out[2] == out[8]
    n = len(out[2]["k"])
    if kind == "inner_join":
        assert 9_000 < n < 20_000
        assert set(out[2]) == {"k", "x", "s", "i", "f", "t"}
        i = out[2]["i"].index(out[2]["i"][0])
        assert out[2]["f"][i] == out[2]["i"][i] * 0.25
    elif kind == "left_join":
        assert n >= N
        assert out[2]["i"].count(None) > N - 20_000
    else:
        assert N - 10_001 < n < N - 9_000


def test_joined_frame_survives_an_append():
    set_workers(4)
    n = 200_000
    left = DataFrame([Series.int("k", list(range(n))), Series.int("a", [v * 3 for v in range(n)])])
    right = DataFrame([Series.int("k", list(range(n))), Series.string("b", ["b" + str(v) for v in range(n)])])
    joined = left.lazy().inner_join(right.lazy(), [("k", "k")]).collect()
    before = joined.to_dict()
    assert before["a"][:3] == [0, 3, 6] and before["b"][-1] == "b" + str(n - 1)
    left.append(DataFrame([Series.int("k", [1]), Series.int("a", [-1])]))
    right.append(DataFrame([Series.int("k", [1]), Series.string("b", ["new"])]))
    assert left.shape[0] == n + 1
    assert joined.to_dict() == before


# ---- differential against a plain hash join, past the parallel threshold ----

def _key_pool(kind, rng, n):
    """Keys of one kind with about 8% nulls and plenty of repeats."""
    if kind == "int":
        return [None if rng.random() < 0.08 else rng.randrange(-10000, 10000) for _ in range(n)]
    if kind == "float":
        pool = [0.0, -0.0, float("nan"), 1.5, -2.25, 1e300] + [i * 0.125 for i in range(20000)]
        return [None if rng.random() < 0.08 else rng.choice(pool) for _ in range(n)]
    pool = ["", "a", "short"] + [f"a-key-long-enough-to-leave-the-inline-form-{i}" for i in range(20000)]
    return [None if rng.random() < 0.08 else rng.choice(pool) for _ in range(n)]


def _bits(v):
    """The equality a join key uses: floats by their bits, nulls never equal."""
    return struct.pack("<d", v) if isinstance(v, float) else v


def _plain_join(left, right, nkeys, kind):
    index = {}
    for b in range(len(right["rid"])):
        key = tuple(right[f"k{j}"][b] for j in range(nkeys))
        if None not in key:
            index.setdefault(tuple(_bits(v) for v in key), []).append(b)
    rows = []
    for a in range(len(left["id"])):
        key = tuple(left[f"k{j}"][a] for j in range(nkeys))
        matches = [] if None in key else index.get(tuple(_bits(v) for v in key), [])
        if kind in ("inner_join", "left_join"):
            rows += [(a, b) for b in matches]
            if kind == "left_join" and not matches:
                rows.append((a, None))
        elif (kind == "semi_join") == bool(matches):
            rows.append((a,))
    return sorted(rows, key=lambda r: (r[0], -1 if r[-1] is None else r[-1]))


@pytest.mark.parametrize("keys", [("int",), ("str",), ("float",), ("int", "str")])
@pytest.mark.parametrize("workers", [1, 8])
def test_large_joins_with_null_keys_match_a_plain_hash_join(keys, workers):
    rng = random.Random("/".join(keys))
    nl, nr = 50_000, 30_000  # together past the parallel join threshold
    left = {f"k{j}": _key_pool(k, rng, nl) for j, k in enumerate(keys)}
    left["id"] = list(range(nl))
    right = {f"k{j}": _key_pool(k, rng, nr) for j, k in enumerate(keys)}
    right["rid"] = list(range(nr))

    def frame(cols):
        out = []
        for name, values in cols.items():
            first = next(v for v in values if v is not None)
            make = (Series.int if isinstance(first, int) else Series.float if isinstance(first, float)
                    else Series.string)
            out.append(make(name, values))
        return DataFrame(out)

    lf, rf = frame(left).lazy(), frame(right).lazy()
    on = [(f"k{j}", f"k{j}") for j in range(len(keys))]
    set_workers(workers)
    for kind in ("inner_join", "left_join", "semi_join", "anti_join"):
        out = getattr(lf, kind)(rf, on).collect().to_dict()
        if "rid" in out:
            got = list(zip(out["id"], out["rid"]))
        else:
            got = [(a,) for a in out["id"]]
        # The joined keys are the left row's own keys.
        for j in range(len(keys)):
            assert all(_bits(out[f"k{j}"][i]) == _bits(left[f"k{j}"][out["id"][i]]) for i in range(len(got)))
        got.sort(key=lambda r: (r[0], -1 if r[-1] is None else r[-1]))
        assert got == _plain_join(left, right, len(keys), kind), kind
