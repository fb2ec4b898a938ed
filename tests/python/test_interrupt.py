"""Ctrl-C while the engine works: the calling thread's wait runs the pending
signal handler, the query is cancelled, KeyboardInterrupt is raised at once
and the process stays usable. Each case runs in a child process that gets a
real SIGINT; the objects it reads come from a server thread in the child
that sends one byte every 0.5 s, so only the interrupt can end the call.
A forked child runs its own queries without the parent's query thread."""

import os
import select
import signal
import subprocess
import sys
import time

import pytest

CHILD = r"""
import os, signal, socket, sys, threading
# A shell that starts its jobs in the background hands them SIGINT ignored;
# the child restores Python's handler so the signal below is always seen.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[3])
import dravik
from dravik import _dravik, col
from remote_helpers import write_table

root, case = sys.argv[1], sys.argv[2]
write_table(os.path.join(root, "t"), 500)
drip = {"scan": "manifest.dvk", "collect": "c000.dvk"}[case]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(8)

def answer(conn):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            data += conn.recv(4096)
        name = data.split(b" ")[1].decode().lstrip("/")
        with open(os.path.join(root, name), "rb") as f:
            body = f.read()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
        if not name.endswith(drip):
            return conn.sendall(body)
        for b in body:
            threading.Event().wait(0.5)
            conn.sendall(bytes([b]))

def serve():
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()

threading.Thread(target=serve, daemon=True).start()
url = "http://127.0.0.1:%d/t" % srv.getsockname()[1]
_dravik._testing.set_net_timeout_ms(600000)
lf = dravik.scan_native(url) if case == "collect" else None
print("go", flush=True)
try:
    if case == "scan":
        dravik.scan_native(url)
    else:
        lf.collect()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
local = dravik.scan_native(os.path.join(root, "t")).filter(col("v") < 3).select(["v"]).collect()
print(local.to_dict()["v"], flush=True)
"""


@pytest.mark.parametrize("case", ["scan", "collect"])
def test_ctrl_c_interrupts_a_network_wait(tmp_path, case):
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path))
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(tmp_path), case, here], stdout=subprocess.PIPE,
                            text=True, env=env)
    try:
        # Bounded too: building the collect's plan fetches the manifest from
        # the child's own server thread.
        assert select.select([proc.stdout], [], [], 60)[0], "the child never started its call"
        assert proc.stdout.readline() == "go\n"
        time.sleep(0.3)  # inside the call by now; a later signal is just as good
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert out.splitlines() == ["interrupted", "[0, 1, 2]"]
    assert proc.returncode == 0


FORK_CHILD = r"""
import os, sys
import dravik as dv
frame = dv.DataFrame([dv.Series.int("v", [3, 1, 7])])
def total():
    return frame.lazy().select([dv.col("v").sum()]).collect().to_dict()["v"][0]
assert total() == 11
pid = os.fork()
if pid == 0:
    # The parent's query thread is not in the child: its collects must not
    # wait for it.
    os._exit(0 if total() == 11 and total() == 11 else 1)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), total(), flush=True)
"""


def test_collect_after_fork_runs_in_the_child():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", FORK_CHILD], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "11"]
