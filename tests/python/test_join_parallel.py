"""Parallel hash joins from Python: a million-row join with 1% key overlap
gives identical frames at two and eight workers, for Int, Float and Str
outputs, Inner, Left and Anti; output columns share input blocks, yet a later
append to an input leaves the joined frame as it was."""

import random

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
