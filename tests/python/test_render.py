"""Text rendering of frames: row and column cuts, cell texts, widths and the
empty-table box, at a terminal size fixed through COLUMNS and LINES."""

import datetime as dt

import pytest

from dravik import DataFrame, Series


@pytest.fixture(autouse=True)
def terminal(monkeypatch):
    monkeypatch.setenv("COLUMNS", "100")
    monkeypatch.setenv("LINES", "24")


def body(text):
    """The cell texts of the body rows (between the header rule and the closing rule)."""
    lines = text.split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith("╞")) + 1
    end = next(i for i, l in enumerate(lines) if l.startswith("├"))
    return [[c.strip() for c in l.strip("│").split("│")] for l in lines[start:end]]


def test_rows_cut_around_a_gap_row():
    df = DataFrame([Series.int("a", list(range(100, 118)))])
    rows = body(str(df))
    assert [r[0] for r in rows] == [str(v) for v in range(100, 108)] + ["⋮"] + [str(v) for v in range(110, 118)]
    assert str(df) == repr(df)
    assert str(df).endswith("18 rows × 1 column │\n└" + "─" * (len(str(df).split("\n")[-1]) - 2) + "┘")
    assert len(body(str(DataFrame([Series.int("a", list(range(17)))])))) == 17


def test_empty_table_box():
    lines = str(DataFrame([])).split("\n")
    assert lines == ["┌" + "─" * 20 + "┐", "│ empty table        │", "├" + "─" * 20 + "┤",
                     "│ 0 rows × 0 columns │", "└" + "─" * 20 + "┘"]
    zero_rows = str(DataFrame([Series.int("a", []), Series.string("b", [])]))
    assert body(zero_rows) == [] and "0 rows × 2 columns" in zero_rows


def test_cell_texts():
    df = DataFrame([
        Series.float("f", [1.0, 0.1 + 0.2, 1e20, -0.0, float("nan"), float("-inf")]),
        Series.string("s", ["x" * 50, "a\tb", "bell\x07", None, "", "wide日本"]),
        Series.bool("b", [True, False, None, True, True, True]),
        Series.date("d", [dt.date(2024, 2, 29), None, None, None, None, None]),
    ])
    rows = body(str(df))
    assert [r[0] for r in rows] == ["1", "0.30000000000000004", "100000000000000000000", "-0", "NaN", "-inf"]
    assert rows[0][1] == "x" * 39 + "…"
    assert rows[1][1] == "a\\tb" and rows[2][1] == "bell\ufffd" and rows[3][1] == "null"
    assert rows[5][1] == "wide日本"
    assert [r[2] for r in rows[:3]] == ["true", "false", "null"]
    assert rows[0][3] == "2024-02-29"


def test_large_floats_show_their_shortest_digits():
    rows = body(str(DataFrame([Series.float("x", [1e23, 2.0**70, 1e300, -1.5e17])])))
    assert [r[0] for r in rows] == [
        "100000000000000000000000",
        "1180591620717411300000",
        "1" + "0" * 38 + "…",  # 301 digits, cut at the cell limit of 40
        "-150000000000000000",
    ]


def test_numbers_align_right_and_text_left():
    lines = str(DataFrame([Series.int("number", [1, None]), Series.string("text", ["a", None])])).split("\n")
    # Widened from 6 and 4 to 8 and 7 so that "2 rows × 2 columns" fits.
    assert lines[4] == "│        1 │ a       │"
    assert lines[5] == "│     null │ null    │"


def test_too_many_columns_keep_both_ends():
    df = DataFrame([Series.int(f"column_{i:02}", [i]) for i in range(30)])
    text = str(df)
    header = [c.strip() for c in text.split("\n")[1].strip("│").split("│")]
    assert "…" in header
    gap = header.index("…")
    assert header[:gap] == [f"column_{i:02}" for i in range(gap)]
    right = header[gap + 1:]
    assert right == [f"column_{i:02}" for i in range(30 - len(right), 30)]
    assert gap - len(right) in (0, 1)
    assert all(len(line) <= 100 for line in text.split("\n"))
    assert "1 row × 30 columns" in text


def test_narrow_frame_widens_to_the_shape_line():
    lines = str(DataFrame([Series.int("a", [1])])).split("\n")
    assert lines[-2] == "│ 1 row × 1 column │"
    assert len(lines[0]) == len(lines[-2])
