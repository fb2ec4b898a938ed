"""The binding's own error texts, word for word: every argument that takes a
pair of texts refuses another length alike, and the call-time checks of the
lazy-frame builders raise their fixed texts in full."""

import pytest

import dravik as dv


@pytest.fixture
def csv_path(tmp_path):
    path = tmp_path / "a.csv"
    path.write_text("a,b\n1,2\n")
    return str(path)


@pytest.fixture
def lf():
    return dv.DataFrame([dv.Series.int("x", [1, 2]), dv.Series.int("y", [3, 4])]).lazy()


PAIR_LENGTH = "expected tuple of length 2, but got tuple of length {}"

CASES = [
    # (id, call, exception class, full text)
    ("kind override of three", lambda p, lf: dv.scan_csv(p, kind_overrides=KeyTriples()),
     TypeError, PAIR_LENGTH.format(3)),
    ("kind override of one", lambda p, lf: dv.scan_csv(p, kind_overrides=KeySingles()),
     TypeError, PAIR_LENGTH.format(1)),
    ("csv_to_native override", lambda p, lf: dv.csv_to_native(p, p + ".dv", kind_overrides=KeyTriples()),
     TypeError, PAIR_LENGTH.format(3)),
    ("join key of three", lambda p, lf: lf.inner_join(lf, [("x", "x", "x")]), TypeError, PAIR_LENGTH.format(3)),
    ("asof on-key of one", lambda p, lf: lf.join_asof(lf, ("x",)), TypeError, PAIR_LENGTH.format(1)),
    ("asof strategy", lambda p, lf: lf.join_asof(lf, ("x", "x"), strategy="near"), ValueError,
     "join_asof: strategy must be 'backward', 'forward', or 'nearest', got near"),
    ("asof duration on an Int key", lambda p, lf: lf.join_asof(lf, ("x", "x"), tolerance="1s"), ValueError,
     "join_asof: a duration-string tolerance requires a Timestamp on-key"),
    ("asof tolerance kind", lambda p, lf: lf.join_asof(lf, ("x", "x"), tolerance=1.5), ValueError,
     "join_asof: tolerance must be a duration string or an int"),
    ("asof tolerance sign", lambda p, lf: lf.join_asof(lf, ("x", "x"), tolerance=-2), ValueError,
     "join_asof: tolerance must be positive"),
    ("bar width", lambda p, lf: lf.group_by_bar("x", "5min"), ValueError,
     'invalid duration: 5min (use e.g. "250ms", "5m", "1h", "1d")'),
    ("expr duration", lambda p, lf: dv.col("x").rolling_sum_by("t", "5min"), ValueError,
     'invalid duration: "5min" (use e.g. "250ms", "5m", "1h", "1d")'),
    ("delimiter", lambda p, lf: dv.scan_csv(p, delimiter=";;"), TypeError, "delimiter must be exactly one byte"),
    ("dtype name", lambda p, lf: dv.scan_csv(p, kind_overrides={"a": "Int64"}), TypeError,
     "unknown Dravik dtype: Int64"),
]


class KeyTriples:
    """A mapping-like object whose items are not pairs."""

    def items(self):
        return [("a", "int", "extra")]


class KeySingles:
    def items(self):
        return [("a",)]


@pytest.mark.parametrize("call, exc, text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_binding_texts(csv_path, lf, call, exc, text):
    with pytest.raises(exc) as info:
        call(csv_path, lf)
    assert type(info.value) is exc
    assert str(info.value) == text
