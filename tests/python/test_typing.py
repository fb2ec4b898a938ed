"""Typing and evaluation agree: what a plan accepts when it is built is what
its collect computes, for membership tests and recoding of every kind."""

import datetime as dt

import pytest

import dravik as dv
from dravik import col

COLUMNS = {
    "int": dv.Series.int("x", [1, None, 3]),
    "float": dv.Series.float("x", [1.5, None, -0.0]),
    "bool": dv.Series.bool("x", [True, None, False]),
    "str": dv.Series.string("x", ["a", None, ""]),
    "date": dv.Series.date("x", [dt.date(2024, 1, 5), None, dt.date(1970, 1, 1)]),
}


def collect(series, expr):
    return dv.DataFrame([series]).lazy().select([expr.alias("r")]).collect().to_dict()["r"]


@pytest.mark.parametrize("kind", sorted(COLUMNS))
def test_empty_membership_is_false_on_valid_lanes(kind):
    assert collect(COLUMNS[kind], col("x").is_in([])) == [False, None, False]


@pytest.mark.parametrize("kind", sorted(COLUMNS))
def test_recode_without_pairs_keeps_every_value(kind):
    series = COLUMNS[kind]
    assert collect(series, col("x").recode({})) == series.to_list()


def test_temporal_recode_maps_dates_and_keeps_the_kind():
    days = dv.Series.date("x", [dt.date(2024, 1, 5), None, dt.date(2024, 1, 6)])
    plan = dv.DataFrame([days]).lazy().select([col("x").recode({dt.date(2024, 1, 5): dt.date(2000, 1, 1)})])
    assert "2000-01-01" in repr(plan.collect())
    # Dates leave the engine as day counts.
    assert collect(days, col("x").recode({dt.date(2024, 1, 5): dt.date(2000, 1, 1)})) == [10957, None, 19728]


@pytest.mark.parametrize(
    "series, expr",
    [
        (COLUMNS["bool"], col("x").is_in([True])),
        (COLUMNS["str"], col("x").recode({"a": 1}, default=2)),
        (COLUMNS["float"], col("x").recode({1.5: 2.5})),
        (COLUMNS["date"], col("x").recode({dt.date(2024, 1, 5): 1}, default=2)),
        (COLUMNS["int"], col("x").shift(-1)),
        (COLUMNS["str"], col("x").shift(-2).over(["x"])),
        (COLUMNS["float"], col("x").rolling_mean(0)),
    ],
)
def test_what_no_kernel_runs_is_refused_when_the_plan_is_built(series, expr):
    with pytest.raises(dv.SchemaError, match="type mismatch"):
        dv.DataFrame([series]).lazy().select([expr]).explain()


EMPTY_STRINGS = [
    ("constant", dv.Series.string("s", ["", ""])),
    ("short", dv.Series.string("s", ["", "a", ""])),
    ("long", dv.Series.string("s", ["", "a string longer than twelve bytes", ""])),
]


@pytest.mark.parametrize("name, series", EMPTY_STRINGS)
def test_empty_strings_count_and_group_as_one_value(name, series):
    frame = dv.DataFrame([series])
    distinct = len(set(series.to_list()))
    counted = frame.lazy().select([col("s").n_unique().alias("u")]).collect().to_dict()
    assert counted == {"u": [distinct]}
    groups = frame.lazy().group_by("s").agg([col("s").count().alias("n")]).collect().to_dict()
    assert sorted(zip(groups["s"], groups["n"])) == sorted(
        (v, series.to_list().count(v)) for v in set(series.to_list())
    )
