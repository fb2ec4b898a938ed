"""collect_on against test workers on the loopback address: results equal
local collects, the request's bytes, every fault a worker can make, time-outs,
progress and cancellation."""

import errno
import os
import socket
import threading
import time

import pytest

import dravik
from dravik import CancelledError, ComputeError, QueryCtx, SchemaError, col
from dravik import _dravik
from remote_helpers import bounded, worker, write_table


def os_error_text(code):
    return f"io error: {os.strerror(code)} (os error {code})"


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("remote") / "t")
    write_table(path, 5000)
    return path


@pytest.fixture
def short_timeout():
    was = _dravik._testing.set_net_timeout_ms(400)
    yield
    _dravik._testing.set_net_timeout_ms(was)


def plans(table):
    scan = dravik.scan_native(table)
    return {
        "scan": scan,
        "filter": scan.filter((col("v") % 3 == 1) & col("s").is_not_null()).select(["v", "s", "d", "ts"]),
        "group": scan.group_by("k").agg([col("v").sum().alias("sv"), col("x").mean().alias("mx")]).sort("k"),
        "empty": scan.filter(col("v") < 0),
        "sorted": scan.sort("u", descending=True).head(17),
    }


@pytest.mark.parametrize("name", ["scan", "filter", "group", "empty", "sorted"])
def test_collect_on_equals_collect(table, tmp_path, name):
    lf = plans(table)[name]
    with worker("ok", "--dump", tmp_path) as w:
        got = lf.collect_on(w.addr)
    assert got.columns == lf.collect().columns
    assert got.to_dict() == lf.collect().to_dict()
    # The Request body is the tag byte 0 followed by the plan's wire form.
    with open(tmp_path / "request-0.bin", "rb") as f:
        assert f.read() == b"\x00" + lf.serialize()


def test_one_connection_serves_requests_in_turn(table):
    # Results of several runs on one worker stay valid after the worker is gone.
    lfs = list(plans(table).values())
    with worker() as w:
        got = [lf.collect_on(w.addr) for lf in lfs]
    for lf, g in zip(lfs, got):
        assert g.to_dict() == lf.collect().to_dict()


FAULTS = [
    ("bad-magic", OSError, "io error: protocol mismatch"),
    ("bad-protocol", OSError, "io error: protocol mismatch"),
    ("wrong-version", OSError, "io error: engine version mismatch"),
    ("short-hello", OSError, "io error: truncated body"),
    ("close-at-hello", OSError, "io error: failed to fill whole buffer"),
    ("error", OSError, "io error: worker: boom"),
    ("error-column", OSError, "io error: worker: boom"),
    ("truncated-progress", OSError, "io error: truncated body"),
    ("done-first", OSError, "io error: unexpected frame"),
    ("progress-after-header", OSError, "io error: unexpected frame"),
    ("error-after-columns", OSError, "io error: missing done frame"),
    ("close-after-header", OSError, "io error: failed to fill whole buffer"),
    ("close-mid-column", OSError, "io error: failed to fill whole buffer"),
    ("bad-kind", OSError, "io error: bad column kind"),
    ("short-length", OSError, "io error: column image length disagrees with frame"),
    ("wrong-name", OSError, "io error: column order mismatch"),
    ("empty-image", ComputeError, "format error: empty column image"),
    ("bad-image", ComputeError, "format error: "),
    ("huge-length", OSError, "io error: frame too large"),
]


@pytest.mark.parametrize("mode, exc, message", FAULTS, ids=[f[0] for f in FAULTS])
def test_worker_faults_raise_the_protocol_errors(table, mode, exc, message):
    lf = plans(table)["filter"]
    with worker(mode) as w:
        with pytest.raises(exc) as info:
            lf.collect_on(w.addr)
    assert str(info.value).startswith(message)
    if exc is OSError:
        assert str(info.value) == message


def test_addresses_are_checked(table):
    lf = plans(table)["scan"]
    with pytest.raises(OSError, match="^io error: invalid socket address$"):
        lf.collect_on("localhost")
    with pytest.raises(OSError, match="^io error: invalid port value$"):
        lf.collect_on("127.0.0.1:70000")
    with pytest.raises(OSError, match="^io error: failed to lookup address information: "):
        lf.collect_on("no-such-host.invalid:1")
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with pytest.raises(OSError) as info:
        lf.collect_on(f"127.0.0.1:{port}")
    assert str(info.value) == os_error_text(errno.ECONNREFUSED)


def test_host_names_try_every_address(table):
    # "localhost" may resolve to ::1 first, where nothing listens.
    lf = plans(table)["filter"]
    with worker() as w:
        assert lf.collect_on(f"localhost:{w.port}").to_dict() == lf.collect().to_dict()


def test_plans_without_wire_form_fail_before_connecting():
    frame = dravik.DataFrame([dravik.Series.int("a", [1, 2])])
    with pytest.raises(SchemaError, match="type mismatch"):
        frame.lazy().collect_on("127.0.0.1:1")
    # A stored build error comes back as it is.
    with pytest.raises(SchemaError, match="zz"):
        frame.lazy().select([col("zz")]).collect_on("127.0.0.1:1")


def test_silent_worker_times_out(table, short_timeout):
    with worker("silent") as w:
        start = time.monotonic()
        with pytest.raises(OSError) as info:
            plans(table)["scan"].collect_on(w.addr)
    assert str(info.value) == os_error_text(errno.ETIMEDOUT)
    assert time.monotonic() - start < 10


def test_progress_frames_reach_the_context(table):
    ctx = QueryCtx()
    lf = plans(table)["filter"]
    with worker("ok", "--progress", 3) as w:
        got = _dravik._testing.run_on_worker(lf, w.addr, ctx)
    assert got.to_dict() == lf.collect().to_dict()
    # The first two varints are not used: stage 0 of 1, then done, total, rows.
    assert ctx.progress() == (0, 1, 3, 3, 300)


def test_cancel_reaches_the_worker(table, tmp_path):
    ctx = QueryCtx()
    lf = plans(table)["scan"]
    with worker("ok", "--delay", 20) as w:
        timer = threading.Timer(0.3, ctx.cancel)
        timer.start()
        start = time.monotonic()
        with pytest.raises(CancelledError):
            _dravik._testing.run_on_worker(lf, w.addr, ctx)
        timer.join()
        assert time.monotonic() - start < 10
        # Progress frames kept coming until the cancel.
        assert ctx.progress()[2] > 0
        assert "cancel received" in w.output_lines()


def test_cancelled_context_sends_nothing(table, tmp_path):
    ctx = QueryCtx()
    ctx.cancel()
    with worker("ok", "--dump", tmp_path) as w:
        with pytest.raises(CancelledError):
            _dravik._testing.run_on_worker(plans(table)["scan"], w.addr, ctx)
    assert os.listdir(tmp_path) == []




@pytest.fixture
def drip_timeout():
    # Longer than the drip's gap, so only a transfer deadline can end a drip.
    was = _dravik._testing.set_net_timeout_ms(2000)
    yield
    _dravik._testing.set_net_timeout_ms(was)


@pytest.mark.parametrize("mode", ["drip-header", "drip-column"])
def test_dripping_worker_fails_and_can_be_cancelled(table, drip_timeout, mode):
    lf = plans(table)["filter"]
    with worker(mode) as w:
        err = bounded(lambda: lf.collect_on(w.addr))
        assert isinstance(err, OSError) and str(err) == os_error_text(errno.ETIMEDOUT)
        err = bounded(lambda: lf.collect_distributed([w.addr]))
        assert isinstance(err, OSError) and str(err) == os_error_text(errno.ETIMEDOUT)
        ctx = QueryCtx()
        threading.Timer(0.3, ctx.cancel).start()
        assert isinstance(bounded(lambda: _dravik._testing.run_on_worker(lf, w.addr, ctx)), CancelledError)
