"""The plan optimizer as a user sees it: explain() shows the rewritten plan
(filters and slices in the scans, narrowed column lists, folded constants,
shared sub-plans), and random plans give the same rows with it on and off."""

import math
import random

import pytest

from dravik import DataFrame, SchemaError, Series, col, concat, lit
from dravik._dravik import _testing


def collect(lf):
    try:
        return lf.collect().to_dict()
    except SchemaError as e:
        if "not built yet" in str(e):
            pytest.skip(str(e))
        raise


def collect_both(lf):
    """The result with the optimizer off, then on."""
    _testing.set_optimizer(False)
    try:
        plain = collect(lf)
    finally:
        _testing.set_optimizer(True)
    return plain, collect(lf)


def rows_of(d, ordered=False):
    """The rows of a result as tuples of reprs (NaN, -0.0 and None kept apart)."""
    rows = [tuple(repr(v) for v in r) for r in zip(*d.values())] if d else []
    return (list(d), rows if ordered else sorted(rows))


@pytest.fixture
def df():
    return DataFrame([Series.int("a", [1, 2, 3, 4]), Series.int("b", [5, 6, 7, 8]), Series.int("c", [0, 1, 2, 3])])


@pytest.fixture
def lr():
    left = DataFrame([Series.int("k", [1, 2, 3]), Series.int("a", [1, 2, 3]), Series.int("v", [1, 2, 3])])
    right = DataFrame([Series.int("k", [1, 2, 4]), Series.int("b", [1, 2, 3]), Series.int("v", [4, 5, 6])])
    return left.lazy(), right.lazy()


SCAN = "SCAN table cols=[a, b, c]"


@pytest.mark.parametrize("build, text", [
    (lambda lf: lf.head(5), SCAN + " limit=5"),
    (lambda lf: lf.slice(3, 4).slice(2, 10), "SLICE 5..7\n  " + SCAN),
    (lambda lf: lf.filter(col("a") > 1).head(5), SCAN + " predicate=(a > 1) limit=5"),
    (lambda lf: lf.sort("a").head(5), "SLICE 0..5\n  SORT [a]\n    " + SCAN),
    (lambda lf: lf.group_by("a").agg(col("b").sum()).head(5),
     "SLICE 0..5\n  GROUPBY keys=[a] aggs=[b = sum(b)]\n    SCAN table cols=[a, b]"),
    (lambda lf: lf.head(5).filter(col("a") > 1), "FILTER (a > 1)\n  " + SCAN + " limit=5"),
    (lambda lf: lf.group_by("a").agg(col("b").sum()).filter(col("a") > 1),
     "FILTER (a > 1)\n  GROUPBY keys=[a] aggs=[b = sum(b)]\n    SCAN table cols=[a, b]"),
    (lambda lf: lf.filter(col("a") > 1).filter(col("b") < 5), SCAN + " predicate=((a > 1) and (b < 5))"),
    (lambda lf: lf.filter(lit(1) < lit(2)), SCAN),
    (lambda lf: lf.select((lit(7) / lit(2)).alias("q")), "SELECT [q = 3.5]\n  SCAN table cols=[a]"),
    (lambda lf: lf.filter(col("c") > 1).group_by("a").agg(col("b").sum()),
     "GROUPBY keys=[a] aggs=[b = sum(b)]\n  SELECT [a, b]\n    " + SCAN + " predicate=(c > 1)"),
    (lambda lf: lf.select(col("a").sum()).filter(lit(False)),
     "FILTER false\n  SELECT [a = sum(a)]\n    SCAN table cols=[a]"),
])
def test_explain_shows_the_optimised_plan(df, build, text):
    assert build(df.lazy()).explain() == text


def test_filter_over_a_union_reaches_both_scans(df):
    other = DataFrame([Series.int("a", [9]), Series.int("b", [9]), Series.int("c", [9])])
    lf = concat([df.lazy(), other.lazy()]).filter(col("a") > 1)
    assert lf.explain() == ("union [2 inputs]\n  " + SCAN + " predicate=(a > 1)\n  " + SCAN + " predicate=(a > 1)")
    assert sorted(collect(lf)["a"]) == [2, 3, 4, 9]


def test_filter_over_a_global_aggregate_keeps_no_row(df):
    plain, optimised = collect_both(df.lazy().select(col("a").sum()).filter(lit(False)))
    assert optimised == plain == {"a": []}


JOIN = "JOIN {} on=[k=k]\n"


@pytest.mark.parametrize("how, pred, text", [
    ("inner_join", col("a") > 1, JOIN.format("inner") + "  SCAN table cols=[k, a, v] predicate=(a > 1)\n"
                                                        "  SCAN table cols=[k, b, v]"),
    ("inner_join", col("b") > 1, JOIN.format("inner") + "  SCAN table cols=[k, a, v]\n"
                                                        "  SCAN table cols=[k, b, v] predicate=(b > 1)"),
    ("inner_join", col("v_right") > 4, JOIN.format("inner") + "  SCAN table cols=[k, a, v]\n"
                                                              "  SCAN table cols=[k, b, v] predicate=(v > 4)"),
    ("inner_join", col("a") > col("b"), "FILTER (a > b)\n  " + JOIN.format("inner") +
     "    SCAN table cols=[k, a, v]\n    SCAN table cols=[k, b, v]"),
    ("inner_join", col("k") > 1, JOIN.format("inner") + "  SCAN table cols=[k, a, v] predicate=(k > 1)\n"
                                                        "  SCAN table cols=[k, b, v]"),
    ("left_join", col("b") > 1, "FILTER (b > 1)\n  " + JOIN.format("left") +
     "    SCAN table cols=[k, a, v]\n    SCAN table cols=[k, b, v]"),
    ("semi_join", (col("a") > 1) & (col("v") < 3), JOIN.format("semi") +
     "  SCAN table cols=[k, a, v] predicate=((a > 1) and (v < 3))\n  SCAN table cols=[k]"),
    ("anti_join", col("a") > 1, JOIN.format("anti") + "  SCAN table cols=[k, a, v] predicate=(a > 1)\n"
                                                      "  SCAN table cols=[k]"),
])
def test_filters_move_into_join_inputs(lr, how, pred, text):
    left, right = lr
    lf = getattr(left, how)(right, [("k", "k")]).filter(pred)
    assert lf.explain() == text
    plain, optimised = collect_both(lf)
    assert rows_of(optimised) == rows_of(plain)


def test_repeated_group_bys_are_shared(lr):
    left, _ = lr
    g = left.group_by("k").agg(col("a").sum())
    j = g.inner_join(g, [("k", "k")])
    assert j.explain() == JOIN.format("inner") + "  SCAN shared#0 cols=[k, a]\n  SCAN shared#0 cols=[k, a]"
    plain, optimised = collect_both(j)
    assert rows_of(optimised) == rows_of(plain) == rows_of({"k": [1, 2, 3], "a": [1, 2, 3], "a_right": [1, 2, 3]})
    h = left.group_by("k").agg(col("v").max())
    u = concat([g.select(["k", "a"]), h.select([col("k"), col("v").alias("a")]), g, h.select(["k", col("v").alias("a")])])
    text = u.explain()
    assert text.index("shared#0") < text.index("shared#1")
    assert text.count("shared#0") == 2 and text.count("shared#1") == 2
    # Scans alone are never shared.
    assert "shared" not in left.inner_join(left, [("k", "k")]).explain()


# ---- random plans, optimizer on and off ----

FLOATS = [0.0, -0.0, 1.5, -2.5, math.nan, math.inf, -math.inf, None, 3.0]


def random_table(rng, n):
    return DataFrame([
        Series.int("i", [rng.choice([None, rng.randint(-5, 5)]) for _ in range(n)]),
        Series.int("j", [rng.randint(-3, 3) for _ in range(n)]),
        Series.float("x", [rng.choice(FLOATS) for _ in range(n)]),
    ])


class PlanMaker:
    def __init__(self, rng):
        self.rng = rng
        self.fresh = 0

    def value(self, kinds, kind):
        rng = self.rng
        names = [n for n, k in kinds.items() if k == kind]
        if kind == "int":
            choices = [lambda: lit(rng.randint(-3, 3)), lambda: col(rng.choice(names)) + lit(0),
                       lambda: col(rng.choice(names)) * lit(1), lambda: lit(2) + lit(3)]
        else:
            choices = [lambda: lit(rng.choice([0.0, -0.0, 1.0, math.nan])), lambda: col(rng.choice(names)) + lit(0.0),
                       lambda: col(rng.choice(names)) - lit(-0.0), lambda: col(rng.choice(names)) * lit(1.0),
                       lambda: lit(7) / lit(2)]
        if names:
            choices.append(lambda: col(rng.choice(names)))
            choices.append(lambda: col(rng.choice(names)))
        return rng.choice(choices)()

    def predicate(self, kinds, depth=0):
        rng = self.rng
        r = rng.random()
        if depth < 2 and r < 0.25:
            return self.predicate(kinds, depth + 1) & self.predicate(kinds, depth + 1)
        if depth < 2 and r < 0.35:
            return self.predicate(kinds, depth + 1) | self.predicate(kinds, depth + 1)
        if depth < 2 and r < 0.4:
            return ~self.predicate(kinds, depth + 1)
        if r < 0.45:
            return rng.choice([lit(True), lit(False), lit(1) < lit(2)])
        if r < 0.55:
            return col(rng.choice(list(kinds))).is_null()
        kind = rng.choice(sorted(set(kinds.values())))
        a, b = self.value(kinds, kind), self.value(kinds, kind)
        return rng.choice([a < b, a <= b, a == b, a != b, a > b, a >= b])

    def step(self, lf, kinds, depth):
        rng = self.rng
        op = rng.choice(["filter", "filter", "select", "with", "slice", "union"])
        if op == "filter":
            return lf.filter(self.predicate(kinds)), kinds
        if op == "select":
            keep = rng.sample(list(kinds), rng.randint(1, len(kinds)))
            exprs = [col(n) for n in keep]
            out = {n: kinds[n] for n in keep}
            if rng.random() < 0.5:
                self.fresh += 1
                kind = rng.choice(sorted(set(kinds.values())))
                exprs.append(self.value(kinds, kind).alias(f"s{self.fresh}"))
                out[f"s{self.fresh}"] = kind
            return lf.select(exprs), out
        if op == "with":
            name, kind = rng.choice(list(kinds.items()))
            if rng.random() < 0.5:
                self.fresh += 1
                name = f"w{self.fresh}"
            out = dict(kinds)
            out[name] = kind
            return lf.with_columns([self.value(kinds, kind).alias(name)]), out
        if op == "slice":
            return lf.slice(rng.randint(0, 6), rng.randint(0, 40)), kinds
        if depth > 2:
            return lf, kinds
        # The other input keeps the schema: filters, slices and same-kind
        # replacements of a column.
        other = lf
        for _ in range(rng.randint(1, 3)):
            r = rng.random()
            if r < 0.5:
                other = other.filter(self.predicate(kinds))
            elif r < 0.75:
                other = other.slice(rng.randint(0, 6), rng.randint(0, 40))
            else:
                name, kind = rng.choice(list(kinds.items()))
                other = other.with_columns([self.value(kinds, kind).alias(name)])
        return concat([lf, other] if rng.random() < 0.5 else [other, lf]), kinds

    def chain(self, lf, kinds, depth, n):
        for _ in range(n):
            lf, kinds = self.step(lf, kinds, depth)
        return lf, kinds


@pytest.mark.parametrize("seed", range(150))
def test_random_plans_agree_with_the_optimizer_off(seed):
    rng = random.Random(seed)
    maker = PlanMaker(rng)
    t = random_table(rng, rng.randint(0, 40))
    lf, kinds = maker.chain(t.lazy(), {"i": "int", "j": "int", "x": "float"}, 0, rng.randint(1, 6))
    ordered = True
    ints = [n for n, k in kinds.items() if k == "int"]
    if ints and rng.random() < 0.3:
        # A grouped aggregate on top, then maybe more steps: no row order.
        key = rng.choice(ints)
        vals = [n for n in kinds if n != key]
        aggs = [col(key).count().alias("n")] + ([col(rng.choice(vals)).sum().alias("s")] if vals else [])
        lf = lf.group_by(key).agg(aggs)
        if rng.random() < 0.5:
            lf = lf.filter(col("n") > 1)
        ordered = False
    plain, optimised = collect_both(lf)
    # The engine keeps input order through the other nodes, so slices are exact.
    assert rows_of(optimised, ordered=ordered) == rows_of(plain, ordered=ordered), lf.explain()
