"""CSV files from Python: scans with inferred kinds, their errors with line
numbers, worker counts that must not change results, changes to a file under
a running scan, and DataFrame.write_csv with its quoting and number forms."""

import datetime
import math
import os
import subprocess
import sys
import threading
import time

import pytest

import dravik as dv


def write(tmp_path, text, name="t.csv"):
    p = tmp_path / name
    p.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(p)


def collect(path, **kw):
    return dv.scan_csv(path, **kw).collect()


def dtypes(df, names):
    return [df.column(n).dtype for n in names]


def test_scan_reads_quotes_nulls_and_kinds(tmp_path):
    p = write(tmp_path, 'a,b,c\n1,2.5,x\n2,,"y,""z"""\n')
    assert collect(p).to_dict() == {"a": [1, 2], "b": [2.5, None], "c": ["x", 'y,"z"']}


@pytest.mark.parametrize(
    "values, dtype",
    [
        (["1", "2", "3"], "int"),
        (["1", "2.5"], "float"),
        (["1", "true"], "str"),
        (["TRUE"], "str"),
        (["true", "false"], "bool"),
        (["007"], "int"),
        (["1e3", "NaN"], "float"),
        (["2024-01-05"], "date"),
        (["2024-01-05T10:20:30"], "timestamp"),
        (["10:20:30"], "time"),
        (["", ""], "str"),
    ],
)
def test_inference_ladder(tmp_path, values, dtype):
    p = write(tmp_path, "a,z\n" + "".join(f"{v},0\n" for v in values))
    assert dtypes(collect(p), ["a"]) == [dtype]


def test_inference_options(tmp_path):
    p = write(tmp_path, "a,b\n1,2\n")
    assert dtypes(collect(p, infer_rows=0), ["a", "b"]) == ["str", "str"]
    assert dtypes(collect(p, kind_overrides={"a": "str"}), ["a", "b"]) == ["str", "int"]
    headless = collect(p, has_header=False)
    assert headless.to_dict() == {"column0": ["a", "1"], "column1": ["b", "2"]}
    tabbed = write(tmp_path, "a\tb\n1\t2\n", "tab.csv")
    assert collect(tabbed, delimiter="\t").to_dict() == {"a": [1], "b": [2]}


@pytest.mark.parametrize(
    "kind, text, want",
    [
        ("int", "+5", 5),
        ("float", "1e400", math.inf),
        ("float", ".5", 0.5),
        ("float", "5.", 5.0),
        ("bool", "false", False),
    ],
)
def test_value_forms(tmp_path, kind, text, want):
    p = write(tmp_path, f"a\n{text}\n")
    assert collect(p, kind_overrides={"a": kind}).to_dict() == {"a": [want]}


@pytest.mark.parametrize(
    "kind, text, message",
    [
        ("int", "9223372036854775808", "invalid i64 value 9223372036854775808"),
        ("bool", "True", "invalid bool value True"),
    ],
)
def test_refused_values(tmp_path, kind, text, message):
    p = write(tmp_path, f"a\n{text}\n")
    with pytest.raises(dv.ComputeError, match=f"^csv parse error at line 2: {message}$"):
        collect(p, kind_overrides={"a": kind})


@pytest.mark.parametrize("kind", ["int", "float", "bool", "str", "date", "timestamp", "time"])
def test_empty_field_and_two_quotes_are_null_in_every_kind(tmp_path, kind):
    p = write(tmp_path, 'a,b\n,1\n"",2\n')
    assert collect(p, kind_overrides={"a": kind}).to_dict()["a"] == [None, None]


def records_1025(tmp_path):
    return write(tmp_path, "a\n" + "".join(f"{i}\n" for i in range(1024)) + "2.5\n")


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "csv parse error at line 0: empty file"),
        (b'a\n"x\n', "csv parse error at line 2: unterminated quoted field"),
        (b'"x" ,1\n', "csv parse error at line 1: unexpected characters after closing quote"),
        (b"a\n\xff\n", "csv parse error at line 2: field is not valid utf-8"),
        (b"a,b,c\n1,2,3\n\n4,5,6\n", "csv parse error at line 3: expected 3 fields, found 1"),
        (None, "csv parse error at line 1026: invalid i64 value 2.5"),
    ],
)
def test_errors_name_their_line(tmp_path, content, message):
    p = records_1025(tmp_path) if content is None else write(tmp_path, content)
    lf = dv.scan_csv(p)  # a failed inference is kept for the first use
    with pytest.raises(dv.ComputeError) as e:
        lf.collect()
    assert str(e.value) == message


def test_argument_errors(tmp_path):
    p = write(tmp_path, "a\n1\n")
    for bad in ["ab", "", "é"]:
        with pytest.raises(TypeError, match="^delimiter must be exactly one byte$"):
            dv.scan_csv(p, delimiter=bad)
    with pytest.raises(TypeError, match="^unknown Dravik dtype: integer$"):
        dv.scan_csv(p, kind_overrides={"a": "integer"})
    with pytest.raises(TypeError):
        dv.scan_csv(p, kind_overrides={"a": 1})
    with pytest.raises(OverflowError):
        dv.scan_csv(p, infer_rows=-1)
    with pytest.raises(OSError):
        dv.scan_csv(str(tmp_path / "missing.csv")).collect()


def big_csv(rows):
    lines = ["id,name,score,day"]
    for i in range(rows):
        name = "" if i % 7 == 0 else f'"n,{i % 13}"' if i % 5 == 0 else f"n{i % 31}"
        lines.append(f"{i * 7919 % 100003},{name},{(i % 1000) / 8},2024-01-{10 + i % 18}")
    return "\n".join(lines) + "\n"


def test_large_files_read_the_same_at_any_worker_count(tmp_path):
    text = big_csv(400_000)
    assert len(text) >= 10 * 1024 * 1024
    p = write(tmp_path, text)
    dv.set_workers(1)
    one = collect(p).to_dict()
    dv.set_workers(4)
    four = collect(p).to_dict()
    assert one == four
    assert len(one["id"]) == 400_000
    # A bad value near the end is reported at its line on every route.
    lines = text.split("\n")
    lines[-50] = "1,x,oops,2024-01-01"
    bad = write(tmp_path, "\n".join(lines), "bad.csv")
    want = f"csv parse error at line {len(lines) - 49}: invalid f64 value oops"
    for workers in (1, 4):
        dv.set_workers(workers)
        with pytest.raises(dv.ComputeError, match=f"^{want}$"):
            collect(bad)
    dst = str(tmp_path / "native")
    with pytest.raises(dv.ComputeError, match=f"^{want}$"):
        dv.csv_to_native(bad, dst)
    assert not os.path.exists(dst) and not os.path.exists(dst + ".tmp")


@pytest.mark.parametrize("workers", [1, 8])
def test_a_record_far_wider_than_the_header_is_refused_on_every_route(tmp_path, workers):
    # Five megabytes of one record, beside the records around it: each route
    # keeps no more than the header's width of fields (see the record parser's
    # own test), and still reports the record's whole count at its line.
    dv.set_workers(workers)
    fields = 2_600_000
    p = write(tmp_path, "a,b,c\n1,x,2\n" + "7," * (fields - 1) + "7\n4,y,5\n")
    want = f"^csv parse error at line 3: expected 3 fields, found {fields}$"
    routes = {
        "inference": lambda: collect(p),
        "scan": lambda: collect(p, infer_rows=0),
        "native": lambda: dv.csv_to_native(p, str(tmp_path / "native"), infer_rows=0),
    }
    for name, run in routes.items():
        with pytest.raises(dv.ComputeError, match=want):
            run()


def test_csv_to_native_equals_the_scan_and_keeps_the_old_table_on_error(tmp_path):
    src = write(tmp_path, "a,b,s\n" + "".join(f"{i},{i / 2},x{i % 3}\n" for i in range(5000)))
    dst = str(tmp_path / "native")
    dv.csv_to_native(src, dst)
    assert dv.scan_native(dst).collect().to_dict() == collect(src).to_dict()
    with open(src, "a") as f:
        f.write("zz,1,2\n")
    with pytest.raises(dv.ComputeError, match="^csv parse error at line 5002: invalid i64 value zz$"):
        dv.csv_to_native(src, dst)
    assert dv.scan_native(dst).collect().shape == (5000, 3)
    assert not os.path.exists(dst + ".tmp")


@pytest.mark.parametrize("workers", [1, 8])
def test_csv_to_native_over_many_windows_keeps_row_order_and_the_first_error(tmp_path, workers):
    dv.set_workers(workers)
    lines = [f"{i},{i % 7 / 4},s{i % 5}\n" for i in range(150_000)]
    src = write(tmp_path, "a,b,s\n" + "".join(lines))
    dst = str(tmp_path / "native")
    dv.csv_to_native(src, dst)
    assert dv.scan_native(dst).collect().to_dict() == collect(src).to_dict()
    lines[120_000] = "y,1,2\n"
    lines[70_000] = "x,1,2\n"
    with pytest.raises(dv.ComputeError, match="^csv parse error at line 70002: invalid i64 value x$"):
        dv.csv_to_native(write(tmp_path, "a,b,s\n" + "".join(lines), "bad.csv"), dst, infer_rows=10)
    assert dv.scan_native(dst).collect().shape == (150_000, 3)


@pytest.mark.parametrize(
    "text, want",
    [
        ("a\n1\n2\n\n", {"a": [1, 2]}),
        ("a\n1\n2\n\n\n", {"a": [1, 2, None]}),
        ("a\r\n1\r\n2\r\n", {"a": [1, 2]}),
        ("a\n1\n2", {"a": [1, 2]}),
    ],
)
def test_trailing_lines(tmp_path, text, want):
    assert collect(write(tmp_path, text)).to_dict() == want


def test_trailing_empty_lines_in_two_columns(tmp_path):
    p = write(tmp_path, "a,b\n1,2\n\n\n")
    with pytest.raises(dv.ComputeError, match="^csv parse error at line 3: expected 2 fields, found 1$"):
        collect(p)


def test_source_morsels_and_their_lines(tmp_path):
    assert collect(write(tmp_path, "a,b\n", "h.csv")).to_dict() == {"a": [], "b": []}
    rows = "a\n" + "".join(f"{i}\n" for i in range(2049))
    ctx = dv.QueryCtx()
    df = dv.scan_csv(write(tmp_path, rows, "m.csv")).collect(ctx=ctx)
    assert df.to_dict()["a"] == list(range(2049))
    assert ctx.progress()[3] == 2
    bad = rows.replace("\n2048\n", "\nz\n")
    with pytest.raises(dv.ComputeError, match="^csv parse error at line 2050: invalid i64 value z$"):
        collect(write(tmp_path, bad, "b.csv"))


TRUNCATOR = """
import os, sys
path, size = sys.argv[1], int(sys.argv[2])
print("ready", flush=True)
sys.stdin.readline()
os.truncate(path, size)
print("done", flush=True)
"""


def test_a_file_truncated_under_a_collect_is_an_os_error(tmp_path):
    text = big_csv(800_000)
    p = write(tmp_path, text)
    dv.set_workers(1)
    lf = dv.scan_csv(p)
    proc = subprocess.Popen(
        [sys.executable, "-c", TRUNCATOR, p, str(len(text) // 3)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        text=True,
    )
    assert proc.stdout.readline().strip() == "ready"
    ctx = dv.QueryCtx()
    outcome = []

    def run():
        try:
            lf.collect(ctx=ctx)
            outcome.append("finished")
        except Exception as e:  # noqa: BLE001 - the test reports what it got
            outcome.append(e)

    worker = threading.Thread(target=run)
    worker.start()
    # Truncate once the scan has loaded its first morsel.
    while ctx.progress()[2] == 0 and worker.is_alive():
        time.sleep(0.0005)
    proc.stdin.write("go\n")
    proc.stdin.flush()
    assert proc.stdout.readline().strip() == "done"
    worker.join()
    proc.wait()
    assert len(outcome) == 1 and isinstance(outcome[0], OSError), outcome
    assert str(outcome[0]) == f"io error: {p} changed while it was read"
    # The interpreter lives on and reads the file once it is whole again.
    write(tmp_path, text)
    assert len(dv.scan_csv(p).collect().to_dict()["id"]) == 800_000


# ---- the writer ------------------------------------------------------------


@pytest.mark.parametrize(
    "series, written",
    [
        (dv.Series.float("v", [3.0]), "3.0"),
        (dv.Series.float("v", [1e16]), "1e16"),
        (dv.Series.float("v", [0.0001]), "0.0001"),
        (dv.Series.float("v", [1e-5]), "1e-5"),
        (dv.Series.float("v", [math.nan]), "NaN"),
        (dv.Series.float("v", [-math.inf]), "-inf"),
        (dv.Series.string("v", ["a,b"]), '"a,b"'),
        (dv.Series.string("v", ['say "hi"']), '"say ""hi"""'),
        (dv.Series.string("v", [""]), '""'),
        (dv.Series.int("v", [None]), '""'),
        (dv.Series.date("v", [datetime.date(2024, 1, 5)]), "2024-01-05"),
    ],
)
def test_writer_forms(tmp_path, series, written):
    p = str(tmp_path / "out.csv")
    dv.DataFrame([series]).write_csv(p)
    assert open(p).read() == f"v\n{written}\n"


def test_writer_null_is_empty_beside_other_columns(tmp_path):
    p = str(tmp_path / "out.csv")
    dv.DataFrame([dv.Series.int("a", [None, 1]), dv.Series.string("b", ["x", None])]).write_csv(p)
    assert open(p).read() == "a,b\n,x\n1,\n"


def test_writer_refuses_a_line_feed_and_keeps_the_old_file(tmp_path):
    p = write(tmp_path, "old\n", "out.csv")
    df = dv.DataFrame([dv.Series.string("s", ["a\nb", "c"])])
    with pytest.raises(
        dv.ComputeError, match="^csv parse error at line 2: string contains a newline, which csv cannot represent$"
    ):
        df.write_csv(p)
    assert open(p).read() == "old\n"
    assert os.listdir(tmp_path) == ["out.csv"]
    with pytest.raises(TypeError):
        df.write_csv(tmp_path / "x.csv")
    with pytest.raises(OSError):
        dv.DataFrame([dv.Series.int("a", [1])]).write_csv(str(tmp_path / "missing" / "x.csv"))


def test_write_then_scan_round_trips(tmp_path):
    df = dv.DataFrame(
        [
            dv.Series.int("i", [1, None, -3]),
            dv.Series.float("f", [0.1, 2.0, None]),
            dv.Series.bool("b", [True, None, False]),
            dv.Series.string("s", ["x, y", ' "q" ', None]),
            dv.Series.string("digits", ["12", "", "7"]),
            dv.Series.date("d", [datetime.date(2024, 1, 5), None, datetime.date(1969, 12, 31)]),
            dv.Series.timestamp("t", [datetime.datetime(2024, 1, 5, 10, 20, 30, 500000), None, None]),
            dv.Series.time("h", [None, 37230 * 10**9, 0]),
        ]
    )
    p = str(tmp_path / "rt.csv")
    df.write_csv(p)
    back = dv.scan_csv(p).collect()
    want = df.to_dict()
    want["digits"] = [12, None, 7]  # digit-only text comes back as Int, "" as null
    assert back.to_dict() == want
    assert dtypes(back, ["i", "f", "b", "s", "digits", "d", "t", "h"]) == [
        "int", "float", "bool", "str", "int", "date", "timestamp", "time",
    ]


HARD_FLOATS = [
    "0.1", "-0", "-0.0", ".5", "5.", "+.5", "9007199254740993", "9007199254740993.0000001",
    "1.7976931348623157e308", "1.7976931348623159e308", "4.9e-324", "2.4703282292062327e-324",
    "2.4703282292062328e-324", "1e400", "-1e400", "1e-400", "0.30000000000000004",
    "123456789012345678901234567890", "2.2250738585072011e-308", "0.0000000000000000000000001",
    "1E5", "1e+5", "12345678901234567890.5", "inf", "-Infinity", "NaN", "nan", "+inf",
    "9007199254740992", "900719925474099.2", "900719925474099.3", "0.9007199254740993", "00000000000000.1",
    "1234567890123456.", "0.000", "7", "41.354452", "1.2345678901234567",
]


@pytest.mark.parametrize("rows", [3_000, 300_000])
def test_floats_read_as_python_reads_them(tmp_path, rows):
    import random

    rng = random.Random(rows)
    texts = list(HARD_FLOATS)
    while len(texts) < rows:
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 20)))
        cut = rng.randint(0, len(digits))
        t = rng.choice(["", "-", "+"]) + digits[:cut] + "." + digits[cut:]
        if rng.random() < 0.3:
            # Short unsigned texts, with or without a point.
            t = t.lstrip("+-")[:16] if rng.random() < 0.7 else digits[:16]
        elif rng.random() < 0.2:
            t += f"e{rng.randint(-320, 310)}"
        texts.append(t)
    p = write(tmp_path, "x\n" + "\n".join(texts) + "\n")
    want = [float(t) for t in texts]
    for workers in (1, 4):
        dv.set_workers(workers)
        got = collect(p).to_dict()["x"]
        assert len(got) == len(want)
        def same(g, w):
            if math.isnan(w):
                return math.isnan(g)
            return g == w and math.copysign(1, g) == math.copysign(1, w)

        assert [(t, g, w) for t, g, w in zip(texts, got, want) if not same(g, w)] == []
    dv.set_workers(0)
