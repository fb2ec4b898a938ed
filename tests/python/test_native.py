"""Native tables from Python: write/read round trips, the refusal to replace
what is not a table, appends (schema checks, concurrent threads and
processes), killed writers that leave the old table, collect_to_native, and
scans with pruning that agree with unpruned reads."""

import datetime as dt
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import dravik as dv
from dravik import ComputeError, DataFrame, Series, col


def mixed(n, seed=0):
    base = dt.datetime(2024, 1, 1)
    return DataFrame(
        [
            Series.int("i", [None if k % 7 == 3 else k * 3 + seed for k in range(n)]),
            Series.float("f", [None if k % 5 == 0 else k / 4 for k in range(n)]),
            Series.bool("b", [None if k % 11 == 0 else k % 2 == 0 for k in range(n)]),
            Series.string("low", [None if k % 13 == 0 else ["red", "green", "blue"][k % 3] for k in range(n)]),
            Series.string("short", [f"s{k}" for k in range(n)]),
            Series.string("long", [None if k % 9 == 0 else "long text value " * 2 + str(k) for k in range(n)]),
            Series.timestamp("ts", [base + dt.timedelta(seconds=k) for k in range(n)]),
            Series.date("d", [dt.date(2020, 1, 1) + dt.timedelta(days=k % 400) for k in range(n)]),
        ]
    )


def test_round_trip_every_kind(tmp_path):
    p = str(tmp_path / "t")
    df = mixed(5000)
    df.write_native(p)
    assert DataFrame.read_native(p).to_dict() == df.to_dict()
    assert sorted(os.listdir(tmp_path)) == ["t", "t.lock"]
    assert dv.scan_native(p).collect().to_dict() == df.to_dict()


def test_trailing_slash_and_replacement(tmp_path):
    p = str(tmp_path / "out")
    mixed(10).write_native(p + "/")
    assert os.path.isdir(p)
    small = mixed(3, seed=100)
    small.write_native(p)
    assert DataFrame.read_native(p).to_dict() == small.to_dict()
    assert not os.path.exists(p + ".old") and not os.path.exists(p + ".tmp")


def snapshot(path):
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if os.path.isfile(path):
        return ("file", open(path, "rb").read())
    return ("dir", {f: open(os.path.join(path, f), "rb").read() for f in sorted(os.listdir(path))})


def test_refuses_to_replace_what_is_not_a_table(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "notes.txt").write_text("keep")
    f = tmp_path / "file"
    f.write_text("data")
    table = tmp_path / "table"
    mixed(3).write_native(str(table))
    link = tmp_path / "link"
    link.symlink_to(table)
    for target in (home, f, link):
        before = snapshot(str(target))
        with pytest.raises(OSError, match="exists and is not a native table; refusing to replace it"):
            mixed(3).write_native(str(target))
        assert snapshot(str(target)) == before
    stale = tmp_path / "table.tmp"
    stale.mkdir()
    (stale / "notes.txt").write_text("keep")
    with pytest.raises(OSError, match="table.tmp"):
        mixed(3).write_native(str(table))
    assert (stale / "notes.txt").read_text() == "keep"


def test_append_checks_schema_and_accumulates(tmp_path):
    p = str(tmp_path / "a")
    a, b = mixed(3000), mixed(1000, seed=1)
    a.write_native(p)
    with pytest.raises(ComputeError, match="shape mismatch"):
        DataFrame([Series.int("i", [1])]).append_native(p)
    a.append_native(p)
    b.append_native(p)
    got = DataFrame.read_native(p).to_dict()
    want_a, want_b = a.to_dict(), b.to_dict()
    assert got == {k: want_a[k] * 2 + want_b[k] for k in want_a}


APPENDER = """
import sys, dravik as dv
path, who = sys.argv[1], int(sys.argv[2])
for b in range(50):
    dv.DataFrame([dv.Series.int("batch", [who * 1000 + b] * 1000), dv.Series.int("v", list(range(1000)))]).append_native(path)
"""


def test_concurrent_appends_threads_and_processes(tmp_path):
    p = str(tmp_path / "c")
    DataFrame([Series.int("batch", []), Series.int("v", [])]).write_native(p)

    def work(who):
        for b in range(50):
            DataFrame([Series.int("batch", [who * 1000 + b] * 1000), Series.int("v", list(range(1000)))]).append_native(p)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(8)]
    procs = [subprocess.Popen([sys.executable, "-c", APPENDER, p, str(w)], env=os.environ) for w in (100, 101)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for pr in procs:
        assert pr.wait() == 0
    batches = DataFrame.read_native(p).to_dict()["batch"]
    assert len(batches) == 10 * 50 * 1000
    counts = {}
    for v in batches:
        counts[v] = counts.get(v, 0) + 1
    want = {w * 1000 + b: 1000 for w in list(range(8)) + [100, 101] for b in range(50)}
    assert counts == want


KILLED = """
import sys, dravik as dv
path, mode = sys.argv[1], sys.argv[2]
n = 300000
df = dv.DataFrame([dv.Series.int("i", list(range(n))), dv.Series.string("s", [f"value {k}" for k in range(n)])])
print("ready", flush=True)
while True:
    if mode == "write":
        df.write_native(path)
    elif mode == "append":
        df.append_native(path)
    else:
        dv.scan_native(path + "_src").filter(dv.col("i") >= 0).collect_to_native(path)
"""


@pytest.mark.parametrize("mode", ["write", "append", "collect"])
def test_killed_writer_leaves_the_old_table(tmp_path, mode):
    p = str(tmp_path / "k")
    n = 300000
    DataFrame([Series.int("i", list(range(n))), Series.string("s", [f"value {k}" for k in range(n)])]).write_native(p + "_src")
    old = DataFrame([Series.int("i", [1, 2, 3]), Series.string("s", ["a", "b", "c"])])
    old.write_native(p)
    before = DataFrame.read_native(p).to_dict()
    proc = subprocess.Popen([sys.executable, "-c", KILLED, p, mode], stdout=subprocess.PIPE, env=os.environ)
    assert proc.stdout.readline().strip() == b"ready"
    time.sleep(0.4)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    got = DataFrame.read_native(p).to_dict() if os.path.exists(p) else None
    if mode == "append":
        # Whole appends may have landed; the table reads back as the old rows
        # followed by complete batches.
        assert got["i"][:3] == before["i"] and (len(got["i"]) - 3) % n == 0
    else:
        # The new table is swapped in by one exchange: the old or the new one
        # stands at the path whenever the writer dies.
        assert got is not None
        assert got == before or len(got["i"]) == n
    # Whatever the killed writer left does not stop the next write.
    old.write_native(p)
    assert DataFrame.read_native(p).to_dict() == before


def test_collect_to_native_equals_collect(tmp_path):
    src = str(tmp_path / "src")
    mixed(6000).write_native(src)
    lf = dv.scan_native(src).filter(col("i") > 100).select([col("i"), col("low"), col("ts")])
    out = str(tmp_path / "out")
    assert lf.collect_to_native(out) is None
    assert DataFrame.read_native(out).to_dict() == lf.collect().to_dict()
    head = str(tmp_path / "head")
    dv.scan_native(src).head(10).collect_to_native(head)
    assert DataFrame.read_native(head).to_dict() == DataFrame.read_native(src).head(10).to_dict()


def test_scan_sees_a_rewritten_table(tmp_path):
    p = str(tmp_path / "t")
    DataFrame([Series.int("x", [1, 2]), Series.int("y", [3, 4])]).write_native(p)
    lf = dv.scan_native(p)
    DataFrame([Series.int("y", [1])]).write_native(p)
    with pytest.raises(Exception, match="column x is gone from the table"):
        lf.collect()
    lf = dv.scan_native(p)
    DataFrame([Series.string("y", ["a"])]).write_native(p)
    with pytest.raises(Exception, match="changed kind since the plan was built"):
        lf.collect()


@pytest.mark.parametrize("workers", [1, 4])
def test_pruned_scans_equal_unpruned(tmp_path, workers):
    """Equality on a block-indexed key and a 0.1% range on a sorted key (one
    Sequence record) read only the morsels holding rows; pruned morsels still
    count as done, and the rows equal the plain filter's."""
    from dravik._dravik import _testing

    dv.set_workers(workers)
    p = str(tmp_path / "t")
    n = 2048 * 80
    key = list(range(n))
    clustered = [(k // 2048 * 37 % 80) * 16 + k % 16 for k in range(n)]
    DataFrame([Series.int("key", key), Series.int("c", clustered), Series.int("v", [k % 97 for k in range(n)])]).write_native(p)
    full = DataFrame.read_native(p).to_dict()
    rows = list(zip(full["key"], full["c"], full["v"]))
    probe = clustered[2048 * 40 + 3]
    cases = [
        ("equality", col("c") == probe, lambda r: r[1] == probe, 1),
        ("range", (col("key") >= 5000) & (col("key") < 5164), lambda r: 5000 <= r[0] < 5164, 1),
        ("range over a boundary", (col("key") > 4000) & (col("key") <= 6200), lambda r: 4000 < r[0] <= 6200, 3),
        ("range on an unsorted key", col("c") >= 79 * 16, lambda r: r[1] >= 79 * 16, 1),
        ("nothing pruned", col("v") < 3, lambda r: r[2] < 3, 80),
    ]
    for name, pred, keep, read in cases:
        ctx = dv.QueryCtx()
        before = _testing.table_morsels_loaded()
        got = dv.scan_native(p).filter(pred).collect(ctx).to_dict()
        assert _testing.table_morsels_loaded() - before == read, name
        assert ctx.progress()[2:4] == (80, 80), name
        assert list(zip(got["key"], got["c"], got["v"])) == [r for r in rows if keep(r)], name


def test_scan_errors_are_kept_in_the_plan(tmp_path):
    lf = dv.scan_native(str(tmp_path / "missing"))
    with pytest.raises(OSError):
        lf.collect()
    with pytest.raises(TypeError):
        dv.scan_native(3)


def test_small_sorted_slices_fetch_only_the_winning_rows(tmp_path):
    """A sort's small slice over a native table reads the key column, then the
    other columns for the winning rows alone; the rows equal the full sort's."""
    p = str(tmp_path / "t")
    df = mixed(9000)
    df.write_native(p)
    for offset, length in ((0, 5), (100, 156)):
        got = dv.scan_native(p).sort("f", descending=True).slice(offset, length).collect().to_dict()
        want = df.lazy().sort("f", descending=True).slice(offset, length).collect().to_dict()
        assert got == want
    lf = dv.scan_native(p).sort("i").head(3)
    DataFrame([Series.int("i", [3, 1, 2]), Series.float("f", [1.0, 2.0, 3.0])]).write_native(p)
    with pytest.raises(Exception, match="column b is gone from the table"):
        lf.collect()


def test_collect_to_native_routes_write_the_same_rows(tmp_path):
    """Map-only plans stream, a trailing sort sorts into the writer, a group-by
    runs in memory: each table equals the collected result, and the streamed
    low-cardinality text leaves no scratch file."""
    src = str(tmp_path / "src")
    mixed(7000).write_native(src)
    plans = {
        "map": dv.scan_native(src).filter(col("i") > 50).select([col("i"), col("low"), col("f"), col("b"), col("d")]),
        "sort": dv.scan_native(src).select([col("low"), col("i"), col("long")]).sort(["low", "i"]),
        "group": dv.scan_native(src).group_by("low").agg([col("i").sum().alias("s")]).sort("low"),
    }
    for name, lf in plans.items():
        out = str(tmp_path / name)
        lf.collect_to_native(out)
        assert DataFrame.read_native(out).to_dict() == lf.collect().to_dict(), name
        assert not [f for f in os.listdir(out) if f.endswith(".gdict")]


def test_streamed_text_dictionaries_are_the_same_at_any_worker_count(tmp_path):
    """The finish's dictionary passes split a text column's blocks among the
    workers: the files written at 8 workers are byte for byte those written at
    one, for text of few distinct values (first seen late, with nulls, mixing
    short and long strings) and for text that stays as streamed."""
    n = 2048 * 150 + 77
    df = DataFrame(
        [
            Series.string("late", [f"value {(k * 7919) % 3001} of a longer text" if k > 5000 else "early" for k in range(n)]),
            Series.string("nulls", [None if k % 17 == 0 else ["a", "bb", "a longer entry", ""][k % 4] for k in range(n)]),
            Series.string("wide", [f"row {k}" for k in range(n)]),
            Series.int("i", list(range(n))),
        ]
    )
    files = {}
    try:
        for workers in (1, 8):
            dv.set_workers(workers)
            out = str(tmp_path / f"w{workers}")
            df.lazy().collect_to_native(out)
            assert DataFrame.read_native(out).to_dict() == df.to_dict()
            files[workers] = {f: open(os.path.join(out, f), "rb").read() for f in sorted(os.listdir(out))}
    finally:
        dv.set_workers(0)
    assert files[1] == files[8]


# ---- damaged and unusual files ----

# "~^~" reads the same both ways, as short strings are stored byte-reversed;
# the tests put it into their strings alone.
MARK = b"~^~"
TEXT_SHAPES = {
    "short": ["ab~^~", "cd~^~", "ef~^~", "gh~^~"],
    "constant": ["the same ~^~ text"] * 3000,
    "long": [f"a longer ~^~ value number {i}" for i in range(3000)],
    "low-card": [["alpha ~^~ long text", "beta ~^~ long text", None][i % 3] for i in range(5000)],
}


def corrupt_marker(path):
    """Sets the first byte of the first marker in the file to 0xFF."""
    data = bytearray(open(path, "rb").read())
    at = data.find(MARK, 16)
    assert at > 0, "the marker is not stored as it stands"
    data[at] = 0xFF
    open(path, "wb").write(bytes(data))


# Longer text is stored in native files as a compressed dictionary, which has
# its own check; these shapes are stored as text records.
@pytest.mark.parametrize("shape", ["short", "constant"])
def test_damaged_text_is_refused_by_the_read(tmp_path, shape):
    p = str(tmp_path / "t")
    DataFrame([Series.string("s", TEXT_SHAPES[shape])]).write_native(p)
    corrupt_marker(os.path.join(p, "c000.dvk"))
    refused = rf"text of the .* record at offset \d+ of {os.path.join(p, 'c000.dvk')} is not valid UTF-8"
    with pytest.raises(ComputeError, match=refused):
        DataFrame.read_native(p)
    with pytest.raises(ComputeError, match=refused):
        dv.scan_native(p).collect()


@pytest.mark.parametrize("shape", TEXT_SHAPES)
def test_damaged_text_of_a_worker_reply_is_refused(tmp_path, shape):
    from remote_helpers import worker

    p = str(tmp_path / "t")
    df = DataFrame([Series.int("i", list(range(len(TEXT_SHAPES[shape])))), Series.string("s", TEXT_SHAPES[shape])])
    df.write_native(p)
    lf = dv.scan_native(p)
    with worker("ok") as w:
        assert lf.collect_on(w.addr).to_dict() == df.to_dict()
    with worker("bad-text") as w:
        with pytest.raises(ComputeError, match=r"of the worker's reply is not valid UTF-8"):
            lf.collect_on(w.addr)


FIFO_READER = """
import sys, dravik as dv
try:
    dv.DataFrame.read_native(sys.argv[1])
except Exception as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("name", ["c000.dvk", "manifest.dvk"])
def test_a_fifo_in_a_table_is_refused_not_waited_on(tmp_path, name):
    p = str(tmp_path / "t")
    DataFrame([Series.int("i", [1, 2, 3])]).write_native(p)
    fifo = os.path.join(p, name)
    os.unlink(fifo)
    os.mkfifo(fifo)
    # In a child process, so that a read that waits cannot hang the suite.
    out = subprocess.run([sys.executable, "-c", FIFO_READER, p], capture_output=True, text=True, timeout=120,
                         env=os.environ)
    assert out.stdout.strip() == f"ComputeError format error: {fifo} is not a regular file"


def test_leftover_tmp_of_a_killed_write_is_cleared(tmp_path):
    p = str(tmp_path / "t")
    mixed(10).write_native(p)
    lf = dv.scan_native(p).filter(col("i") >= 0)
    writes = [(p, lambda: mixed(20).write_native(p), lambda: mixed(20).to_dict()),
              (p + "2", lambda: lf.collect_to_native(p + "2"), lambda: lf.collect().to_dict())]
    for target, write, want in writes:
        os.makedirs(target + ".tmp")
        open(os.path.join(target + ".tmp", "c000.dvk"), "wb").write(b"half")
        write()
        assert not os.path.exists(target + ".tmp")
        assert DataFrame.read_native(target).to_dict() == want()
    # A ".tmp" holding what no writer puts there is not removed.
    os.makedirs(p + ".tmp")
    open(os.path.join(p + ".tmp", "notes.txt"), "w").write("keep")
    with pytest.raises(OSError, match=r"t\.tmp already exists"):
        mixed(3).write_native(p)
    assert open(os.path.join(p + ".tmp", "notes.txt")).read() == "keep"


def block_index_of(path):
    """(offset of the postings, keys, offsets, postings) of the file's block index."""
    import struct

    data = open(path, "rb").read()
    at = data.find(bytes([1, 0, 0x58, 0x44, 0x49, 0x4B, 0x56, 0x44]))
    assert at > 0, "no block index"
    k, p = struct.unpack_from("<QQ", data, at + 8)
    keys = struct.unpack_from(f"<{k}q", data, at + 24)
    offsets = struct.unpack_from(f"<{k + 1}I", data, at + 24 + 8 * k)
    post_at = at + 28 + 12 * k
    postings = struct.unpack_from(f"<{p}I", data, post_at)
    return post_at, keys, offsets, postings


def test_a_moved_block_index_posting_is_refused(tmp_path):
    import struct

    p = str(tmp_path / "t")
    f = os.path.join(p, "c000.dvk")
    blocks = 100
    perm = [(b * 37) % blocks for b in range(blocks)]  # blocks out of order: the index is kept
    # Eight values per block, each in one block; the last lane of block b holds
    # 10000 + b % 50, which so sits in two blocks.
    keys = [10000 + (i // 2048) % 50 if i % 2048 == 2047 else perm[i // 2048] * 8 + i % 8
            for i in range(blocks * 2048)]
    table = DataFrame([Series.int("k", keys), Series.int("v", list(range(len(keys))))])
    table.write_native(p)
    lf = dv.scan_native(p).filter(col("k") == 123)
    assert lf.collect().shape[0] == keys.count(123)
    post_at, ks, offs, posts = block_index_of(f)
    j = offs[ks.index(123)]
    data = bytearray(open(f, "rb").read())
    struct.pack_into("<I", data, post_at + 4 * j, (posts[j] + 1) % blocks)
    open(f, "wb").write(bytes(data))
    with pytest.raises(ComputeError, match=r"block index of column k in .*c000\.dvk is damaged"):
        lf.collect()
    # Postings out of order within a key, and past the column's blocks.
    for edit in ("order", "past"):
        table.write_native(p)
        post_at, ks, offs, posts = block_index_of(f)
        i = ks.index(10007)
        assert offs[i + 1] - offs[i] == 2
        data = bytearray(open(f, "rb").read())
        if edit == "order":
            struct.pack_into("<II", data, post_at + 4 * offs[i], posts[offs[i] + 1], posts[offs[i]])
        else:
            struct.pack_into("<I", data, post_at + 4 * (offs[i] + 1), blocks)
        open(f, "wb").write(bytes(data))
        with pytest.raises(ComputeError, match="is damaged"):
            dv.scan_native(p).filter(col("k") == 10007).collect()


def test_wide_tables(tmp_path):
    n = 20000
    csv = tmp_path / "wide.csv"
    with open(csv, "w") as out:
        out.write(",".join(f"c{i}" for i in range(n)) + "\n")
        for r in range(3):
            out.write(",".join(str(i * 10 + r) for i in range(n)) + "\n")
    df = dv.scan_csv(str(csv)).collect()
    assert df.shape == (3, n)
    assert df.column(f"c{n - 1}").to_list() == [(n - 1) * 10, (n - 1) * 10 + 1, (n - 1) * 10 + 2]
    p = str(tmp_path / "t")
    df.write_native(p)
    back = DataFrame.read_native(p)
    assert back.columns == df.columns
    assert back.column("c12345").to_list() == [123450, 123451, 123452]
    picked = dv.scan_native(p).select([col(f"c{i}") for i in range(0, n, 7)]).collect()
    assert picked.columns == [f"c{i}" for i in range(0, n, 7)]
@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("route", ["map", "sort", "group"])
def test_failing_stream_leaves_the_old_table(tmp_path, route, workers):
    """A CSV record error deep in the file ends every route with that error
    after the writer has taken blocks; the old table stays and nothing is left
    beside it."""
    dv.set_workers(workers)
    rows = [f"{k},{k % 7}" for k in range(120000)]
    rows[100000] = "oops,1"
    csv = tmp_path / "bad.csv"
    csv.write_text("i,g\n" + "\n".join(rows) + "\n")
    out = str(tmp_path / "out")
    old = DataFrame([Series.int("i", [1, 2, 3])])
    old.write_native(out)
    lf = dv.scan_csv(str(csv))
    lf = {
        "map": lf.filter(col("i") >= 0),
        "sort": lf.sort("i"),
        "group": lf.group_by("g").agg([col("i").sum()]),
    }[route]
    with pytest.raises(ComputeError, match="^csv parse error at line 100002: invalid i64 value oops$"):
        lf.collect_to_native(out)
    assert DataFrame.read_native(out).to_dict() == old.to_dict()
    left = [f for _, _, files in os.walk(tmp_path) for f in files] + os.listdir(tmp_path)
    assert not [f for f in left if f.endswith((".tmp", ".old", ".gdict"))]
