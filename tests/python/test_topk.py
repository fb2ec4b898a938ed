"""Sorts with a small slice from Python: `sort(...).head(k)`, `slice`, `top_k`
and `bottom_k` equal a pure-Python reference in the engine's order (nulls
first ascending and last descending, floats by the IEEE total order, ties in
input order) on Int, Float and Str keys held in frame-of-reference, delta,
packed short-string and view blocks, at one and eight workers, with and
without a filter, over narrow frames (the streaming sink) and wide ones (the
resident route that fetches the winners' rows)."""

import math
import random
import struct

import pytest

import dravik as dv
from dravik import col

N = 6000


def _total_order(x):
    b = struct.unpack("<q", struct.pack("<d", x))[0]
    return b ^ ((b >> 63) & 0x7FFFFFFFFFFFFFFF)


def _data(seed=11):
    rng = random.Random(seed)
    specials = [float("nan"), -float("nan"), float("inf"), -float("inf"), 0.0, -0.0]
    data = {"row": list(range(N)), "fo": [], "de": [], "fl": [], "sy": [], "vw": []}
    acc = 0
    for i in range(N):
        data["fo"].append(None if i % 23 == 4 else rng.randrange(1000, 1300))  # frame-of-reference
        acc += rng.randrange(0, 3)
        data["de"].append(acc)  # delta: slowly rising, many ties
        data["fl"].append(None if i % 29 == 7 else (rng.choice(specials) if rng.random() < 0.05
                                                   else float(rng.randrange(-50, 50)) / 4))
        data["sy"].append(None if i % 31 == 2 else "".join(rng.choice("xyz") for _ in range(rng.randrange(0, 4))))
        data["vw"].append(None if i % 37 == 9 else f"a-long-text-value-{rng.randrange(400):04d}")
    return data


DATA = _data()
KINDS = {"row": "int", "fo": "int", "de": "int", "fl": "float", "sy": "string", "vw": "string"}


def _frame(columns):
    return dv.DataFrame([getattr(dv.Series, KINDS[c])(c, DATA[c]) for c in columns])


def _key(value, descending, kind):
    # (null rank, value) ascending; descending keys negate and put nulls last.
    if value is None:
        return (1,) if descending else (-1,)
    v = _total_order(value) if kind == "float" else value
    if kind == "string":
        v = tuple(v.encode())
        return (0, tuple(-b for b in v) + (1,)) if descending else (0, v)
    return (0, -v) if descending else (0, v)


def _reference(columns, keys, descending, offset, length, rows):
    order = sorted(rows, key=lambda r: tuple(_key(DATA[k][r], d, KINDS[k]) for k, d in zip(keys, descending)))
    picked = order[offset:offset + length]
    return {c: [DATA[c][r] for r in picked] for c in columns}


def _same(got, want):
    assert got.keys() == want.keys()
    for c in want:
        assert len(got[c]) == len(want[c]), c
        for g, w in zip(got[c], want[c]):
            if isinstance(w, float) and math.isnan(w):
                assert isinstance(g, float) and math.isnan(g), c
            elif isinstance(w, float):
                assert g == w and math.copysign(1, g) == math.copysign(1, w), (c, g, w)
            else:
                assert g == w, (c, g, w)


NARROW = ["row", "fo", "fl"]
WIDE = ["row", "fo", "de", "fl", "sy", "vw"]
CASES = [
    (["fo"], [False]),
    (["fo"], [True]),
    (["de"], [True]),
    (["fl"], [False]),
    (["fl"], [True]),
    (["sy"], [False]),
    (["vw"], [True]),
    (["fo", "fl"], [True, False]),
    (["sy", "de"], [False, True]),
]


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("columns", [NARROW, WIDE], ids=["narrow", "wide"])
@pytest.mark.parametrize("keys, descending", CASES)
def test_sort_then_head_matches_the_reference(keys, descending, columns, workers, optimizer):
    dv.set_workers(workers)
    cols = columns + [k for k in keys if k not in columns]
    frame = _frame(cols).lazy()
    all_rows = range(N)
    for k in (0, 1, 10, 256):
        got = frame.sort(keys, descending=descending).head(k).collect().to_dict()
        _same(got, _reference(cols, keys, descending, 0, k, all_rows))
    got = frame.sort(keys, descending=descending).slice(200, 56).collect().to_dict()
    _same(got, _reference(cols, keys, descending, 200, 56, all_rows))
    kept = [r for r in all_rows if r % 3 != 1]
    filtered = frame.filter((col("row") % 3) != 1)
    got = filtered.sort(keys, descending=descending).head(10).collect().to_dict()
    _same(got, _reference(cols, keys, descending, 0, 10, kept))


@pytest.mark.parametrize("workers", [1, 8])
def test_top_k_and_bottom_k(workers, optimizer):
    dv.set_workers(workers)
    frame = _frame(WIDE).lazy()
    for k in (1, 10, 256):
        _same(frame.top_k(k, "fl").collect().to_dict(), _reference(WIDE, ["fl"], [True], 0, k, range(N)))
        _same(frame.bottom_k(k, "vw").collect().to_dict(), _reference(WIDE, ["vw"], [False], 0, k, range(N)))
        _same(frame.top_k(k, ["fo", "de"]).collect().to_dict(),
              _reference(WIDE, ["fo", "de"], [True, True], 0, k, range(N)))


def test_offsets_past_a_small_input(optimizer):
    frame = dv.DataFrame([dv.Series.int("x", [3, None, 1]), dv.Series.int("y", [1, 2, 3]),
                          dv.Series.int("z", [7, 8, 9])]).lazy()
    assert frame.sort("x").slice(2, 10).collect().to_dict() == {"x": [3], "y": [1], "z": [7]}
    assert frame.sort("x").slice(3, 10).collect().to_dict() == {"x": [], "y": [], "z": []}
    assert frame.sort("x", descending=True).slice(100, 5).collect().to_dict() == {"x": [], "y": [], "z": []}
    assert frame.sort("x").head(0).collect().to_dict() == {"x": [], "y": [], "z": []}
    assert frame.sort("x", descending=True).collect().to_dict()["x"] == [3, 1, None]


@pytest.mark.parametrize("workers", [1, 8])
def test_group_by_then_sorted_head(workers, optimizer):
    dv.set_workers(workers)
    frame = _frame(["fo", "de"]).lazy()
    got = (frame.group_by("fo").agg(col("de").sum().alias("t")).sort("t", descending=True).head(10)
           .collect().to_dict())
    sums = {}
    for k, v in zip(DATA["fo"], DATA["de"]):
        sums[k] = sums.get(k, 0) + v
    want = sorted(sums.items(), key=lambda kv: -kv[1])[:10]
    assert got["t"] == [t for _, t in want]
    assert all(sums[k] == t for k, t in zip(got["fo"], got["t"]))


@pytest.mark.parametrize("workers", [1, 8])
def test_blocks_that_cannot_enter_are_passed_over(workers, optimizer):
    """Over blocks with zone maps (no NaN), falling Int and rising Float keys
    let the sink pass over blocks that cannot beat the k-th row; ties with
    it, zeros of either sign and nulls (first when ascending) still land
    where the order puts them."""
    rng = random.Random(5)
    n = 40_000
    data = {"row": list(range(n)), "zi": [], "zf": []}
    for i in range(n):
        step = i // 2048
        data["zi"].append(None if i % 4099 == 17 else (20 - step) * 10 + rng.randrange(12))
        data["zf"].append(None if i % 3001 == 5 else rng.choice([0.0, -0.0]) if rng.random() < 0.2
                          else (step - 10) + rng.randrange(8) / 8)
    kinds = {"row": "int", "zi": "int", "zf": "float"}
    frame = dv.DataFrame([getattr(dv.Series, kinds[c])(c, data[c]) for c in data]).lazy()
    dv.set_workers(workers)
    for k in (1, 10, 3000):
        for key, desc in (("zi", True), ("zi", False), ("zf", True), ("zf", False)):
            order = sorted(range(n), key=lambda r: _key(data[key][r], desc, kinds[key]))[:k]
            want = {c: [data[c][r] for r in order] for c in data}
            lf = frame.top_k(k, key) if desc else frame.bottom_k(k, key)
            _same(lf.collect().to_dict(), want)
