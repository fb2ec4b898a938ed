"""Join outputs that carry text columns of a million distinct values (short
strings, long strings, a repeating dictionary, and text imported through
Arrow), with few and with many matches, on either side of the join and at one
and eight workers, against a plain Python join of the same rows."""

import random

import pyarrow as pa
import pytest

import dravik as dv
from dravik import DataFrame, Series
from dravik._dravik import set_workers

N = 1_000_000


@pytest.fixture(autouse=True)
def restore_workers():
    yield
    set_workers(0)


def text_columns(keys):
    return {
        "short": ["s" + str(v) for v in keys],
        "long": ["row-" + str(v) + "-with-a-tail-past-the-inline-bytes" for v in keys],
        "dict": ["d" + str(v % 500) for v in keys],
    }


@pytest.fixture(scope="module")
def left():
    rng = random.Random(20261218)
    keys = list(range(N))
    rng.shuffle(keys)
    cols = text_columns(keys)
    frame = DataFrame([Series.int("k", keys)] + [Series.string(n, v) for n, v in cols.items()])
    arrow = dv.from_arrow(pa.table({"k": keys, "arrow": cols["long"]}))
    return keys, cols, frame, arrow


def right_side(matches):
    rng = random.Random(matches)
    keys = [rng.randrange(N) for _ in range(matches)] + [N + i for i in range(matches)]
    rng.shuffle(keys)
    tags = ["r" + str(i) for i in range(len(keys))]
    return keys, tags, DataFrame([Series.int("k", keys), Series.string("tag", tags)])


def reference(lkeys, lcols, rkeys, rtags, how):
    at = {k: i for i, k in enumerate(lkeys)}
    rows = []
    for k, t in zip(rkeys, rtags):
        i = at.get(k)
        if i is not None:
            rows.append((k, t) + tuple(lcols[n][i] for n in sorted(lcols)))
        elif how == "left_join":
            rows.append((k, t) + (None,) * len(lcols))
    return sorted(rows, key=lambda r: (r[0], r[1]))


def rows_of(out, names):
    d = out.to_dict()
    return sorted(zip(*(d[n] for n in names)), key=lambda r: (r[0], r[1]))


@pytest.mark.parametrize("matches", [10, 100_000])
@pytest.mark.parametrize("how", ["inner_join", "left_join"])
@pytest.mark.parametrize("workers", [1, 8])
def test_text_outputs_match_reference(left, matches, how, workers):
    lkeys, lcols, lframe, arrow = left
    rkeys, rtags, rframe = right_side(matches)
    set_workers(workers)
    names = ["k", "tag"] + sorted(lcols)
    expected = reference(lkeys, lcols, rkeys, rtags, how)
    # The right side drives the output rows; the million-row left side's text
    # columns are gathered (as the build side of the left join, and on
    # whichever side the inner join builds).
    out = getattr(rframe.lazy(), how)(lframe.lazy(), [("k", "k")]).collect()
    assert rows_of(out, names) == expected
    if how == "inner_join":
        out = lframe.lazy().inner_join(rframe.lazy(), [("k", "k")]).collect()
        assert rows_of(out, names) == expected
    arrow_expected = [r[:2] + (r[names.index("long")],) for r in expected]
    out = getattr(rframe.lazy(), how)(arrow.lazy(), [("k", "k")]).collect()
    assert rows_of(out, ["k", "tag", "arrow"]) == arrow_expected


@pytest.mark.parametrize("how", ["inner_join", "left_join", "semi_join", "anti_join"])
@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("distinct", [300_000, 2_000])
def test_text_keys_absent_from_the_other_side(how, workers, distinct):
    # Long text keys (interned, not packed inline), mostly distinct or few
    # and dictionary-coded: most left keys have no partner, some right keys
    # none either; repeated keys on both sides.
    n = 300_000
    rng = random.Random(7)
    lk = ["key-" + str(rng.randrange(distinct)) + "-past-inline" for _ in range(n)]
    rk = ["key-" + str(rng.randrange(distinct)) + "-past-inline" for _ in range(3_000)] + \
         ["other-" + str(i) + "-past-inline" for i in range(500)]
    left = DataFrame([Series.string("k", lk), Series.int("li", list(range(n)))])
    right = DataFrame([Series.string("k", rk), Series.int("ri", list(range(len(rk))))])
    set_workers(workers)
    out = getattr(left.lazy(), how)(right.lazy(), [("k", "k")]).collect().to_dict()
    by_key = {}
    for i, k in enumerate(rk):
        by_key.setdefault(k, []).append(i)
    if how in ("semi_join", "anti_join"):
        keep = [i for i, k in enumerate(lk) if (k in by_key) == (how == "semi_join")]
        assert sorted(out["li"]) == keep
        assert sorted(zip(out["li"], out["k"])) == [(i, lk[i]) for i in keep]
    else:
        expected = []
        for i, k in enumerate(lk):
            for j in by_key.get(k, [None] if how == "left_join" else []):
                expected.append((k, i, j))
        assert sorted(zip(out["k"], out["li"], out["ri"]), key=lambda r: (r[1], r[2] if r[2] is not None else -1)) == \
            sorted(expected, key=lambda r: (r[1], r[2] if r[2] is not None else -1))
    # The thread's key scratch interns again afterwards: a group-by on the
    # same strings still tells them apart.
    groups = left.lazy().group_by(["k"]).agg([dv.col("li").count().alias("c")]).collect().to_dict()
    assert len(groups["k"]) == len(set(lk))
