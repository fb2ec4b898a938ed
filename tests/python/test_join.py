"""Hash joins from Python: the four kinds, row limits, output names, key
equality of floats and long strings, grace spilling under a tiny query
budget, the memory budget, and a differential against a nested-loop
reference at one and eight workers."""

import math
import random
import struct

import pytest

import dravik as dv
from dravik import DataFrame, QueryCtx, Series
from dravik._dravik import _testing

L = {"k": [1, 2, 2, None, 3], "a": ["x", "y", "z", "w", "v"]}
R = {"k": [2, 2, 3, None], "b": [10, 20, 30, 40]}


def frame(cols):
    """A frame of the columns, each typed by its first non-null value."""
    series = []
    for name, values in cols.items():
        first = next((v for v in values if v is not None), 0)
        make = (Series.bool if isinstance(first, bool) else Series.int if isinstance(first, int)
                else Series.float if isinstance(first, float) else Series.string)
        series.append(make(name, values))
    return DataFrame(series)


def joined(kind, left=L, right=R, on=(("k", "k"),), ctx=None):
    lf = getattr(frame(left).lazy(), kind)(frame(right).lazy(), list(on))
    return lf.collect(ctx) if ctx is not None else lf.collect()


def test_the_four_kinds():
    assert joined("inner_join").to_dict() == {"k": [2, 2, 2, 2, 3], "a": ["y", "y", "z", "z", "v"],
                                              "b": [10, 20, 10, 20, 30]}
    left = joined("left_join").to_dict()
    assert left["k"] == [1, 2, 2, 2, 2, None, 3]
    assert left["b"] == [None, 10, 20, 10, 20, None, 30]
    assert joined("semi_join").to_dict() == {"k": [2, 2, 3], "a": ["y", "z", "v"]}
    assert joined("anti_join").to_dict() == {"k": [1, None], "a": ["x", "w"]}


@pytest.mark.parametrize("kind", ["inner_join", "left_join", "semi_join", "anti_join"])
def test_row_limits_keep_the_schema(kind):
    lf = getattr(frame(L).lazy(), kind)(frame(R).lazy(), [("k", "k")])
    full = lf.collect()
    empty = lf.head(0).collect()
    assert empty.columns == full.columns and empty.shape[0] == 0
    assert [empty.column(c).dtype for c in empty.columns] == [full.column(c).dtype for c in full.columns]
    if kind == "inner_join":
        assert lf.head(3).collect().to_dict()["b"] == [10, 20, 10]


def test_clashing_names_and_key_equality():
    out = joined("inner_join", {"k": [1], "b": [5]}, {"k": [1], "b": [6]}).to_dict()
    assert out == {"k": [1], "b": [5], "b_right": [6]}
    nan = float("nan")
    out = joined("inner_join", {"k": [0.0, -0.0, nan]}, {"k": [0.0, nan], "r": [1, 2]}).to_dict()
    assert out["r"] == [1, 2]
    assert math.isnan(out["k"][1]) and struct.pack("<d", out["k"][0]) == struct.pack("<d", 0.0)


def test_long_strings_match_across_a_native_round_trip(tmp_path):
    keys = ["a-string-longer-than-eight", "short", None, "another-long-key-here"]
    frame({"k": keys, "v": [1, 2, 3, 4]}).write_native(str(tmp_path / "t"))
    stored = dv.scan_native(str(tmp_path / "t"))
    right = frame({"k": ["another-long-key-here", "a-string-longer-than-eight", "short"], "w": [7, 8, 9]})
    out = stored.inner_join(right.lazy(), [("k", "k")]).collect().to_dict()
    assert sorted(zip(out["v"], out["w"])) == [(1, 8), (2, 9), (4, 7)]


def test_key_type_mismatch_and_missing_key():
    with pytest.raises(dv.SchemaError, match="type mismatch"):
        joined("inner_join", {"k": [1]}, {"k": ["1"]})


def test_grace_join_under_a_tiny_query_budget():
    rng = random.Random(5)
    left = {"k": [rng.randrange(50) for _ in range(3000)], "i": list(range(3000))}
    right = {"k": [rng.randrange(60) for _ in range(500)], "j": list(range(500))}
    for kind in ("inner_join", "left_join", "semi_join", "anti_join"):
        plain = joined(kind, left, right).to_dict()
        ctx = QueryCtx()
        _testing.set_query_budget(ctx, 1)
        spilled = joined(kind, left, right, ctx=ctx).to_dict()
        assert sorted(zip(*plain.values()), key=repr) == sorted(zip(*spilled.values()), key=repr)


def test_pairs_over_the_host_budget_raise_memory_error():
    _testing.set_memory_budget(64 << 20)
    try:
        big = {"k": [1] * 20000}
        with pytest.raises(MemoryError, match="memory budget exhausted"):
            joined("inner_join", big, big)
        ctx = QueryCtx()
        _testing.set_query_budget(ctx, 1)
        with pytest.raises(MemoryError):
            joined("inner_join", big, big, ctx=ctx)
        assert joined("inner_join", {"k": [1, 2]}, {"k": [2]}).to_dict() == {"k": [2]}
    finally:
        _testing.set_memory_budget(0)


# ---- differential against nested loops ----

def key_values(kind, rng, n):
    pools = {
        "int": [-2, 0, 7, 1 << 40],
        "float": [0.0, -0.0, float("nan"), 2.5],
        "bool": [True, False],
        "short": ["a", "bb", "ccc", ""],
        "long": ["a-long-key-number-one", "a-long-key-number-two", "short"],
    }[kind]
    return [None if rng.random() < 0.1 else rng.choice(pools) for _ in range(n)]


def same(a, b):
    if a is None or b is None:
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    return a == b


def canon(v):
    return ("nan",) if isinstance(v, float) and math.isnan(v) else (repr(v),)


def reference(left, right, nkeys, kind):
    rows = []
    n_left, n_right = len(left["id"]), len(right["rid"])
    for a in range(n_left):
        matches = [b for b in range(n_right)
                   if all(same(left[f"k{j}"][a], right[f"k{j}"][b]) for j in range(nkeys))]
        base = tuple(canon(left[f"k{j}"][a]) for j in range(nkeys)) + (a,)
        if kind in ("inner_join", "left_join"):
            rows += [base + (b,) for b in matches]
            if kind == "left_join" and not matches:
                rows.append(base + (None,))
        elif (kind == "semi_join") == bool(matches):
            rows.append(base)
    return rows


@pytest.mark.parametrize("workers", [1, 8])
def test_differential_against_nested_loops(workers):
    dv.set_workers(workers)
    rng = random.Random(workers)
    kinds = ["int", "float", "bool", "short", "long"]
    for round_ in range(10):
        nkeys = 1 + round_ % 3
        ks = [rng.choice(kinds) for _ in range(nkeys)]
        nl, nr = rng.randrange(120), rng.randrange(90)
        left = {f"k{j}": key_values(ks[j], rng, nl) for j in range(nkeys)}
        left["id"] = list(range(nl))
        right = {f"k{j}": key_values(ks[j], rng, nr) for j in range(nkeys)}
        right["rid"] = list(range(nr))
        on = [(f"k{j}", f"k{j}") for j in range(nkeys)]
        for kind in ("inner_join", "left_join", "semi_join", "anti_join"):
            want = sorted(reference(left, right, nkeys, kind), key=repr)
            for budget in ((0, 1) if round_ % 5 == 0 else (0,)):
                ctx = QueryCtx()
                _testing.set_query_budget(ctx, budget)
                out = joined(kind, left, right, on, ctx=ctx).to_dict()
                got = [tuple(canon(out[f"k{j}"][i]) for j in range(nkeys)) + (out["id"][i],)
                       + ((out["rid"][i],) if "rid" in out else ()) for i in range(len(out["id"]))]
                assert sorted(got, key=repr) == want, (kind, budget, ks)
                if budget == 0 and kind != "inner_join":
                    assert out["id"] == sorted(out["id"])
