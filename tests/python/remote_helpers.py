"""Test workers as subprocesses (tests/python/remote_worker.py documents the
modes and flags) and a native table to run plans over."""

import contextlib
import os
import subprocess
import sys
import threading

import dravik

def bounded(call, limit=60):
    """What call() raised (None when it returned), waiting at most `limit`
    seconds for it, so that a hang fails the test instead of stalling it."""
    out = []

    def run():
        try:
            call()
            out.append(None)
        except BaseException as e:  # noqa: B036 -- handed to the test
            out.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(limit)
    assert out, "the call did not return"
    return out[0]


WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "remote_worker.py")


class Worker:
    def __init__(self, proc, port):
        self.proc = proc
        self.port = port
        self.addr = f"127.0.0.1:{port}"

    def output_lines(self):
        """The lines the worker printed after its port (it is stopped first)."""
        stop(self.proc)
        return self.proc.stdout.read().splitlines()


def stop(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=10)


@contextlib.contextmanager
def workers(count=1, mode="ok", *flags):
    """`count` workers of one mode, each started with the extra flags."""
    procs = []
    try:
        out = []
        for _ in range(count):
            proc = subprocess.Popen(
                [sys.executable, WORKER, "--mode", mode, *map(str, flags)],
                stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
            procs.append(proc)
            line = proc.stdout.readline()
            assert line.startswith("PORT "), line
            out.append(Worker(proc, int(line.split()[1])))
        yield out
    finally:
        for p in procs:
            stop(p)
            p.stdout.close()


@contextlib.contextmanager
def worker(mode="ok", *flags):
    with workers(1, mode, *flags) as ws:
        yield ws[0]


def write_table(path, n=1000):
    """A native table of n rows: keys with nulls, ints, floats, text, bools,
    dates and times of day."""
    import datetime as dt
    from dravik import DataFrame, Series
    df = DataFrame([
        Series.int("k", [i % 7 if i % 11 else None for i in range(n)]),
        Series.int("v", list(range(n))),
        Series.float("x", [None if i % 5 == 0 else i * 0.5 for i in range(n)]),
        Series.string("s", [None if i % 9 == 0 else f"s{i % 13}" for i in range(n)]),
        Series.string("u", [f"unique text {i}" for i in range(n)]),
        Series.bool("b", [i % 3 == 0 for i in range(n)]),
        Series.date("d", [dt.date(2020, 1, 1) + dt.timedelta(days=i % 400) for i in range(n)]),
        Series.timestamp("ts", [dt.datetime(2024, 1, 1) + dt.timedelta(seconds=i) for i in range(n)]),
    ])
    df.write_native(str(path))
    return df
