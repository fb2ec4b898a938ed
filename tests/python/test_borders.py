"""The line builders of the table text rendering."""

import pytest

from dravik._dravik import _testing as t

H, V = 0x2500, 0x2502


@pytest.mark.parametrize("width, text", [
    (10, "┌────────┐"), (3, "┌─┐"), (2, "┌┐"), (1, "┌┐"), (0, "┌┐"),
])
def test_box_line(width, text):
    line = t.box_line(width, 0x250C, 0x2510)
    assert line == text
    assert len(line.encode()) == 3 * len(text)


def test_box_line_uses_only_the_low_byte_of_corners():
    assert t.box_line(3, 0x1014, 0x1018) == "└─┘"


@pytest.mark.parametrize("widths, chars, text", [
    ([1, 3], (0x251C, 0x2534, 0x2524, H), "├───┴─────┤"),
    ([], (0x251C, 0x2534, 0x2524, H), "├┤"),
    ([0, 2], (0x255E, 0x256A, 0x2561, 0x2550), "╞══╪════╡"),
])
def test_column_rule(widths, chars, text):
    assert t.column_rule(widths, *chars) == text


@pytest.mark.parametrize("cells, widths, aligns, text", [
    (["a", "bb"], [1, 3], [0, 0], "│ a │ bb  │"),
    (["a", "bb"], [1, 3], [0, 1], "│ a │  bb │"),
    (["abcdef"], [4], [0], "│ abc… │"),
    (["abcdef"], [1], [0], "│ … │"),
    (["abc"], [0], [0], "│  │"),
    (["a", "b", "c"], [1, 1], [0, 0, 0], "│ a │ b │"),
    ([], [], [], "││"),
    (["日本語"], [4], [0], "│ 日…  │"),
    (["日本"], [5], [1], "│  日本 │"),
])
def test_table_row(cells, widths, aligns, text):
    assert t.table_row(cells, widths, aligns) == text


def test_rules_and_rows_line_up():
    widths = [3, 1, 6]
    rule = t.column_rule(widths, 0x250C, 0x252C, 0x2510, H)
    row = t.table_row(["x", "y", "zz"], widths, [0, 1, 0])
    assert len(rule) == len(row) == sum(widths) + 3 * len(widths) + 1
    assert [i for i, c in enumerate(rule) if c == "┬"] == [i for i, c in enumerate(row[1:-1], 1) if c == "│"]


@pytest.mark.parametrize("text, width", [("abc", 3), ("日本", 4), ("e\u0301", 1), ("", 0)])
def test_display_width(text, width):
    assert t.display_width(text) == width
