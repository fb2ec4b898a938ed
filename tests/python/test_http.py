"""Native tables and Parquet files named by http:// URLs: fetched once into the
per-user object cache, the exact request, refused responses and URLs, and the
cache directory's safety checks. Every test has its own TMPDIR, so its own
cache."""

import http.server
import os
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

import dravik
from dravik import CancelledError, ComputeError, DataFrame, QueryCtx, col
from dravik import _dravik
from remote_helpers import bounded, write_table


@pytest.fixture(autouse=True)
def own_tmpdir(tmp_path, monkeypatch):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    was = _dravik._testing.set_net_timeout_ms(2000)
    yield tmp
    _dravik._testing.set_net_timeout_ms(was)


def cache_dir(tmp):
    return tmp / f"dravik-objects-{os.getuid()}"


def cached_files(tmp):
    return sorted(str(p.relative_to(cache_dir(tmp))) for p in cache_dir(tmp).rglob("*") if p.is_file())


FILE_SERVER = r"""
import http.server, sys

class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=sys.argv[1], **k)

    def do_GET(self):
        print("GET " + self.path, flush=True)
        super().do_GET()

    def log_message(self, *a):
        pass

httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % httpd.server_address[1], flush=True)
httpd.serve_forever()
"""


class FileServer:
    """A ThreadingHTTPServer over a directory on loopback, in its own process
    (plan building holds the interpreter lock while it fetches a manifest),
    reporting the paths it was asked for."""

    def __init__(self, root):
        self.proc = subprocess.Popen([sys.executable, "-c", FILE_SERVER, str(root)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])
        self._paths = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self._paths.append(line.split(" ", 1)[1].rstrip("\n"))

    @property
    def paths(self):
        # The server prints before it answers, so every path of a finished
        # fetch has been read once a round trip of our own has come back.
        try:
            urllib.request.urlopen(self.url("__sync__")).close()
        except urllib.error.HTTPError:
            pass
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with self._lock:
                if "/__sync__" in self._paths:
                    self._paths.remove("/__sync__")
                    return list(self._paths)
            time.sleep(0.005)
        raise AssertionError("the file server stopped reporting")

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def served(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    df = write_table(root / "t", 3000)
    srv = FileServer(root)
    yield srv, root, df
    srv.close()


class RawServer:
    """A loopback socket server answering every connection with fixed bytes
    (optionally closing early) and keeping each request it read."""

    def __init__(self, response):
        self.response = response
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.requests.append(data)
                try:
                    conn.sendall(self.response)
                except OSError:
                    pass

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self):
        self.sock.close()


def test_native_table_over_http_is_fetched_once(served, own_tmpdir):
    srv, root, df = served
    url = srv.url("t")
    got = dravik.scan_native(url).filter(col("v") % 2 == 0).collect()
    assert got.to_dict() == dravik.scan_native(str(root / "t")).filter(col("v") % 2 == 0).collect().to_dict()
    assert DataFrame.read_native(url).to_dict() == df.to_dict()
    fetched = list(srv.paths)
    assert "/t/manifest.dvk" in fetched and len(fetched) == len(set(fetched))
    # A second read is served from the cache without any connection.
    assert DataFrame.read_native(url).to_dict() == df.to_dict()
    assert dravik.scan_native(url).collect().to_dict() == df.to_dict()
    assert srv.paths == fetched
    prefix = f"127.0.0.1_{srv.port}/t/"
    assert set(cached_files(own_tmpdir)) == {prefix + os.path.basename(p) for p in fetched}
    mode = os.lstat(cache_dir(own_tmpdir)).st_mode
    assert stat.S_IMODE(mode) == 0o700


def test_parquet_file_over_http(tmp_path, own_tmpdir):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    root = tmp_path / "root"
    root.mkdir()
    pq.write_table(pa.table({"a": list(range(500)), "s": [f"x{i % 9}" for i in range(500)]}), str(root / "f.parquet"))
    srv = FileServer(root)
    try:
        url = srv.url("f.parquet")
        want = DataFrame.read_parquet(str(root / "f.parquet")).to_dict()
        assert DataFrame.read_parquet(url).to_dict() == want
        assert dravik.scan_parquet(url).filter(col("a") > 10).collect().to_dict() == \
            dravik.scan_parquet(str(root / "f.parquet")).filter(col("a") > 10).collect().to_dict()
        assert srv.paths == ["/f.parquet"]
    finally:
        srv.close()


def test_request_bytes_are_exact(own_tmpdir):
    body = b"0123456789"
    srv = RawServer(b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n" + body + b"never read")
    try:
        with pytest.raises(ComputeError):  # the ten bytes are not a manifest
            DataFrame.read_native(srv.url("a/b"))
        assert srv.requests == [
            f"GET /a/b/manifest.dvk HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\nConnection: close\r\n\r\n".encode()]
        with open(cache_dir(own_tmpdir) / f"127.0.0.1_{srv.port}/a/b/manifest.dvk", "rb") as f:
            assert f.read() == body
    finally:
        srv.close()


HEADER_FILL = b"X-Fill: " + b"y" * 70000 + b"\r\n"
BAD_RESPONSES = [
    ("not-found", b"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", "object fetch {url}: HTTP/1.1 404 Not Found"),
    ("no-length", b"HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\nbody", "object fetch {url}: no content length"),
    ("oversized", b"HTTP/1.1 200 OK\r\n" + HEADER_FILL + b"\r\n", "oversized response header"),
    ("mid-body", b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial", "failed to fill whole buffer"),
    ("mid-header", b"HTTP/1.1 200 OK\r\nContent-Le", "failed to fill whole buffer"),
]


@pytest.mark.parametrize("response, message", [r[1:] for r in BAD_RESPONSES], ids=[r[0] for r in BAD_RESPONSES])
def test_bad_responses_leave_no_cache_file(own_tmpdir, response, message):
    srv = RawServer(response)
    try:
        url = srv.url("t/manifest.dvk")
        with pytest.raises(OSError) as info:
            DataFrame.read_native(srv.url("t"))
        assert str(info.value) == "io error: " + message.format(url=url)
        assert cached_files(own_tmpdir) == []
    finally:
        srv.close()


@pytest.mark.parametrize("path", ["t\r\nX-Injected: 1", "t x", "a/../t", "../t", "t\x01", "caf\xe9"])
def test_bad_urls_are_refused_without_connecting(own_tmpdir, path):
    srv = RawServer(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    try:
        url = srv.url(path)
        with pytest.raises(OSError) as info:
            DataFrame.read_native(url)
        assert str(info.value) == f"io error: bad object url {url}/manifest.dvk"
        assert srv.requests == []
    finally:
        srv.close()
    with pytest.raises(OSError, match="bad object url"):
        DataFrame.read_native("http://127.0.0.1:1@evil/t")


def unsafe_cache(kind, tmp):
    d = cache_dir(tmp)
    if kind == "symlink":
        target = tmp / "elsewhere"
        target.mkdir(mode=0o700)
        os.symlink(target, d)
    elif kind == "writable":
        d.mkdir()
        os.chmod(d, 0o777)
    elif kind == "foreign":
        if os.getuid() != 0:
            pytest.skip("needs root to give the directory to another user")
        d.mkdir(mode=0o700)
        os.chown(d, 12345, 12345)
    return d


@pytest.mark.parametrize("kind, reason", [("symlink", "not a directory"), ("writable", "writable by other users"),
                                          ("foreign", "owned by another user")])
def test_unsafe_cache_directory_is_refused(served, own_tmpdir, kind, reason):
    srv, _, _ = served
    d = unsafe_cache(kind, own_tmpdir)
    with pytest.raises(OSError) as info:
        DataFrame.read_native(srv.url("t"))
    assert str(info.value) == f"io error: unsafe object cache directory {d}: {reason}"
    assert srv.paths == []


def test_damaged_cache_file_is_refused(served, own_tmpdir):
    srv, _, df = served
    url = srv.url("t")
    assert DataFrame.read_native(url).to_dict() == df.to_dict()
    # The unique text column: its records hold most of the file.
    column = cache_dir(own_tmpdir) / f"127.0.0.1_{srv.port}/t/c004.dvk"
    with open(column, "r+b") as f:
        f.truncate(40)
    with pytest.raises(ComputeError, match="format error"):
        DataFrame.read_native(url)


class DripServer:
    """A loopback HTTP server in this process: files under root are served
    whole, except those whose name ends with `drip`, whose header announces
    their size and whose bytes then come one every 0.5 s."""

    def __init__(self, root, drip):
        self.root, self.drip = root, drip
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.closed = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.closed.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            name = data.split(b" ")[1].decode().lstrip("/")
            try:
                with open(os.path.join(self.root, name), "rb") as f:
                    body = f.read()
            except OSError:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                return
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
                if not name.endswith(self.drip):
                    return conn.sendall(body)
                for b in body:
                    if self.closed.wait(0.5):
                        return
                    conn.sendall(bytes([b]))
            except OSError:
                pass

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self):
        self.closed.set()
        self.sock.close()




@pytest.fixture
def drip_server(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    write_table(root / "t", 3000)
    servers = []

    def start(drip):
        servers.append(DripServer(root, drip))
        return servers[-1]
    yield start
    for s in servers:
        s.close()


def test_dripping_body_times_out(drip_server, own_tmpdir):
    # Longer than the drip's gap: only the body's deadline can end it.
    _dravik._testing.set_net_timeout_ms(2000)
    srv = drip_server("manifest.dvk")
    err = bounded(lambda: DataFrame.read_native(srv.url("t")))
    assert isinstance(err, OSError) and str(err) == f"io error: {os.strerror(110)} (os error 110)"
    assert cached_files(own_tmpdir) == []


def test_fetch_inside_a_query_sees_its_cancel(drip_server, own_tmpdir):
    _dravik._testing.set_net_timeout_ms(60000)
    srv = drip_server("c000.dvk")
    # The manifest comes whole; the plan is built while this thread's server
    # answers, so the fetch must not hold the interpreter lock.
    lf = bounded_value(lambda: dravik.scan_native(srv.url("t")))
    ctx = QueryCtx()
    threading.Timer(0.5, ctx.cancel).start()
    assert isinstance(bounded(lambda: lf.collect(ctx)), CancelledError)
    assert [f for f in cached_files(own_tmpdir) if f.endswith("c000.dvk")] == []


def bounded_value(call, limit=60):
    out = []
    t = threading.Thread(target=lambda: out.append(call()), daemon=True)
    t.start()
    t.join(limit)
    assert out, "the call did not return"
    return out[0]


LENGTH_FAULTS = [
    # An endless body announced far past any cache budget is refused before a
    # byte of it is written.
    ("huge", b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n" + b"\0" * 65536,
     "object fetch {url}: content length 1000000000000 exceeds the object cache budget of "),
    # Two lengths that disagree: caching either would keep a wrong body.
    ("conflicting", b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 10\r\n\r\n0123456789",
     "object fetch {url}: conflicting content lengths"),
]


@pytest.mark.parametrize("response, message", [r[1:] for r in LENGTH_FAULTS], ids=[r[0] for r in LENGTH_FAULTS])
def test_body_lengths_are_checked_before_caching(own_tmpdir, response, message):
    srv = RawServer(response)
    try:
        url = srv.url("t/manifest.dvk")
        err = bounded(lambda: DataFrame.read_native(srv.url("t")))
        assert isinstance(err, OSError) and str(err).startswith("io error: " + message.format(url=url))
        assert cached_files(own_tmpdir) == []
    finally:
        srv.close()


def test_cache_names_of_ports_and_underscored_hosts_differ(own_tmpdir):
    # "localhost:port" and a host spelt "localhost_port" used to share one
    # cache file: the first fetch's bytes answered the second URL.
    body = b"0123456789"
    srv = RawServer(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body)
    try:
        with pytest.raises(ComputeError):  # the ten bytes are not a manifest
            DataFrame.read_native(f"http://localhost:{srv.port}/t")
        with pytest.raises(OSError, match="failed to lookup address information"):
            DataFrame.read_native(f"http://localhost_{srv.port}/t")
        assert cached_files(own_tmpdir) == [f"localhost_{srv.port}/t/manifest.dvk"]
    finally:
        srv.close()
