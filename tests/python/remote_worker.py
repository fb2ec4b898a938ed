"""A worker process for the remote-execution tests.

It speaks the engine's worker protocol byte for byte: u32 little-endian frame
lengths, the hello ("DVKW", protocol 2, engine version "0.1.0"), then Request
frames answered with Progress, Header, Column and Done frames. Each request's
plan runs through this engine's own `LazyFrame.deserialize(...).collect()`;
the result is written as a native table and its column files are sent as the
column images.

    python remote_worker.py [--mode MODE] [--progress N] [--delay SECONDS]
                            [--dump DIR]

It listens on 127.0.0.1, port 0, prints "PORT <n>" on its first line and
serves connections until killed. Other lines it prints: "cancel received"
when a Cancel frame arrives.

--mode (default ok) chooses the worker's behaviour:
  ok                  answer every request with its result
  bad-magic           hello reply with the magic "XXXX"
  bad-protocol        hello reply with protocol byte 3
  wrong-version       hello reply with the version "0.1.1"
  short-hello         hello reply of 4 bytes (the magic only)
  close-at-hello      close the connection instead of the hello reply
  error               answer every request with an Error frame "boom"
  error-column        Header, then Error "boom" in place of the first column
  truncated-progress  a Progress frame holding two varints only
  done-first          answer the request with Done
  progress-after-header  a Progress frame after the Header
  error-after-columns an Error frame where Done is due
  close-after-header  close the connection after the Header
  close-mid-column    close halfway through the first Column frame
  bad-kind            first Column frame of kind 4 (Table)
  short-length        first Column frame whose image length is one short
  wrong-name          first Column frame naming another column
  empty-image         first Column frame with an empty image
  bad-image           first Column frame whose image has its records cut off
  bad-text            in the images of text columns, the first byte of every
                      "~^~" set to 0xFF
  huge-length         a frame announcing 4294967295 bytes, then silence
  silent              read the request and never answer
  drip-header         announce a 1 MiB Header frame, then send one byte of it
                      every 0.5 s
  drip-column         a whole Header, then announce a 1 MiB Column frame and
                      send one byte of it every 0.5 s
--progress N   send N Progress frames (7, 9, k, N, 100*k) before the result
               (default 0).
--delay S      before answering, keep sending Progress frames for S seconds
               (every 20 ms), watching for Cancel; on Cancel print
               "cancel received" and answer Error "cancelled".
--dump DIR     write each request body to DIR/request-<k>.bin.
"""

import argparse
import itertools
import os
import select
import socket
import struct
import sys
import tempfile
import threading
import time

import dravik
from dravik import _dravik

MAGIC = b"DVKW"
PROTOCOL = 2
VERSION = b"0.1.0"

REQUEST, HEADER, COLUMN, DONE, PROGRESS, CANCEL, ERROR = 0, 1, 2, 3, 4, 5, 255


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def string(s):
    b = s.encode() if isinstance(s, str) else s
    return varint(len(b)) + b


def frame(body):
    return struct.pack("<I", len(body)) + body


def recv_exact(conn, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return bytes(buf)


def read_frame(conn):
    (n,) = struct.unpack("<I", recv_exact(conn, 4))
    return recv_exact(conn, n)


# ---- the result as a native table ----

def parse_manifest(data):
    """(total rows, [(name, kind, file, [(offset, lanes)], has_dict_extent)])."""
    assert data[:8] == b"dvkman\x00\x00"
    (version,) = struct.unpack_from("<H", data, 8)
    (count,) = struct.unpack_from("<I", data, 10)
    (rows,) = struct.unpack_from("<Q", data, 14)
    pos = 22
    cols = []

    def text():
        nonlocal pos
        (n,) = struct.unpack_from("<I", data, pos)
        pos += 4
        s = data[pos:pos + n].decode()
        pos += n
        return s

    for _ in range(count):
        name = text()
        kind = data[pos]
        pos += 1
        file = text()
        (r,) = struct.unpack_from("<I", data, pos)
        pos += 4
        recs = [struct.unpack_from("<QQ", data, pos + 16 * i) for i in range(r)]
        pos += 16 * r
        has_dict = False
        if version == 2:
            (e,) = struct.unpack_from("<I", data, pos)
            pos += 4
            for _ in range(e):
                (tag,) = struct.unpack_from("<H", data, pos)
                pos += 2 + 16
                (p,) = struct.unpack_from("<I", data, pos)
                pos += 4 + 16 * p
                has_dict |= tag in (2, 3)
        cols.append((name, kind, file, recs, has_dict))
    return rows, cols


def column_frames(df):
    """Header, Column and Done bodies of the result table."""
    names = df.columns
    bodies = [bytes([HEADER]) + varint(len(names)) + b"".join(string(n) for n in names)]
    if names:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "result")
            df.write_native(path)
            with open(os.path.join(path, "manifest.dvk"), "rb") as f:
                rows, cols = parse_manifest(f.read())
            for name, kind, file, recs, has_dict in cols:
                if has_dict:
                    # A dictionary-coded column file needs its side extent,
                    # which a Column frame cannot carry: send plain records.
                    image, recs = _dravik._testing.plain_column_image(df, name)
                else:
                    with open(os.path.join(path, file), "rb") as f:
                        image = f.read()
                body = bytes([COLUMN]) + string(name) + bytes([kind]) + varint(rows) + varint(len(recs))
                body += b"".join(varint(o) + varint(l) for o, l in recs)
                body += varint(len(image)) + image
                bodies.append(body)
    bodies.append(bytes([DONE]))
    return bodies


def column_parts(body):
    """A Column body split into (bytes before the image length, image)."""
    pos = 1

    def read_varint():
        nonlocal pos
        v, shift = 0, 0
        while True:
            b = body[pos]
            pos += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v

    name_length = read_varint()
    pos += name_length + 1  # the name and the kind
    read_varint()  # rows
    for _ in range(2 * read_varint()):
        read_varint()
    head = body[:pos]
    m = read_varint()
    return head, body[pos:pos + m]


# ---- one connection ----

class Connection:
    def __init__(self, conn, args, counter):
        self.conn = conn
        self.args = args
        self.counter = counter

    def send(self, body):
        self.conn.sendall(frame(body))

    def hello(self):
        body = read_frame(self.conn)
        assert body == MAGIC + bytes([PROTOCOL]) + string(VERSION), body
        mode = self.args.mode
        if mode == "close-at-hello":
            return False
        reply = {
            "bad-magic": b"XXXX" + bytes([PROTOCOL]) + string(VERSION),
            "bad-protocol": MAGIC + bytes([3]) + string(VERSION),
            "wrong-version": MAGIC + bytes([PROTOCOL]) + string(b"0.1.1"),
            "short-hello": MAGIC,
        }.get(mode, MAGIC + bytes([PROTOCOL]) + string(VERSION) + b"extra")
        self.send(reply)
        return True

    def drip(self):
        """One zero byte every 0.5 s until the client goes away."""
        while True:
            time.sleep(0.5)
            self.conn.sendall(b"\x00")

    def cancel_seen(self, timeout):
        r, _, _ = select.select([self.conn], [], [], timeout)
        if not r:
            return False
        body = read_frame(self.conn)
        if body == bytes([CANCEL]):
            print("cancel received", flush=True)
            return True
        return False

    def serve_request(self, body):
        args = self.args
        if args.dump:
            k = next(self.counter)
            with open(os.path.join(args.dump, f"request-{k}.bin"), "wb") as f:
                f.write(body)
        mode = args.mode
        if mode == "silent":
            while self.conn.recv(65536):
                pass
            raise EOFError
        if mode == "error":
            return self.send(bytes([ERROR]) + string("boom"))
        if mode == "done-first":
            return self.send(bytes([DONE]))
        if mode == "truncated-progress":
            return self.send(bytes([PROGRESS]) + varint(1) + varint(2))
        if mode == "drip-header":
            self.conn.sendall(struct.pack("<I", 1 << 20) + bytes([HEADER]))
            return self.drip()
        if mode == "huge-length":
            self.conn.sendall(struct.pack("<I", 0xFFFFFFFF) + bytes([HEADER]))
            while self.conn.recv(65536):
                pass
            raise EOFError
        for k in range(1, args.progress + 1):
            self.send(bytes([PROGRESS]) + varint(7) + varint(9) + varint(k) + varint(args.progress) + varint(100 * k))
        if args.delay:
            end = time.monotonic() + args.delay
            k = 0
            while time.monotonic() < end:
                k += 1
                self.send(bytes([PROGRESS]) + varint(0) + varint(1) + varint(k) + varint(1000) + varint(0))
                if self.cancel_seen(0.02):
                    return self.send(bytes([ERROR]) + string("cancelled"))
        plan = body[1:]
        try:
            df = dravik.LazyFrame.deserialize(plan).collect()
            bodies = column_frames(df)
        except Exception as e:  # the worker reports, the client raises
            return self.send(bytes([ERROR]) + string(f"{type(e).__name__}: {e}"))
        header, columns, done = bodies[0], bodies[1:-1], bodies[-1]
        self.send(header)
        if mode == "drip-column":
            self.conn.sendall(struct.pack("<I", 1 << 20) + bytes([COLUMN]))
            return self.drip()
        if mode == "progress-after-header":
            return self.send(bytes([PROGRESS]) + varint(0) * 5)
        if mode == "close-after-header":
            raise EOFError
        for i, col in enumerate(columns):
            if mode == "bad-text":
                col = _bad_text(col)
            if i == 0 and mode in FIRST_COLUMN_FAULTS:
                return FIRST_COLUMN_FAULTS[mode](self, col)
            self.send(col)
        if mode == "error-after-columns":
            return self.send(bytes([ERROR]) + string("boom"))
        self.send(done)

    def run(self):
        try:
            if not self.hello():
                return
            while True:
                body = read_frame(self.conn)
                if body[:1] == bytes([REQUEST]):
                    self.serve_request(body)
                elif body == bytes([CANCEL]):
                    print("cancel received", flush=True)
        except (EOFError, ConnectionError, OSError):
            pass
        finally:
            self.conn.close()


def _image_fault(fix):
    def send(conn, col):
        head, image = column_parts(col)
        conn.send(fix(head, image))
    return send


def _close_mid_column(conn, col):
    conn.conn.sendall(frame(col)[: 4 + len(col) // 2])
    raise EOFError


def _with_kind(col, kind):
    # Names in the tests are short: their length is one varint byte.
    head, image = column_parts(col)
    n = col[1]
    return head[:2 + n] + bytes([kind]) + head[3 + n:] + varint(len(image)) + image


def _bad_text(col):
    # Text columns only (kind 3); the tests put "~^~" into their strings alone
    # (it reads the same both ways, as short strings are stored byte-reversed).
    head, image = column_parts(col)
    if head[2 + col[1]] != 3:
        return col
    return head + varint(len(image)) + image.replace(b"~^~", b"\xff^~")


def _renamed(col):
    n = col[1]
    return bytes([COLUMN]) + string("zz" + col[2:2 + n].decode()) + col[2 + n:]


FIRST_COLUMN_FAULTS = {
    "error-column": lambda c, col: c.send(bytes([ERROR]) + string("boom")),
    "bad-kind": lambda c, col: c.send(_with_kind(col, 4)),
    "short-length": _image_fault(lambda head, image: head + varint(len(image) - 1) + image),
    "wrong-name": lambda c, col: c.send(_renamed(col)),
    "empty-image": _image_fault(lambda head, image: head + varint(0)),
    "bad-image": _image_fault(lambda head, image: head + varint(24) + image[:24]),
    "close-mid-column": _close_mid_column,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="ok")
    p.add_argument("--progress", type=int, default=0)
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--dump", default=None)
    args = p.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(f"PORT {srv.getsockname()[1]}", flush=True)
    counter = itertools.count()  # shared by the connections; next() holds the GIL
    while True:
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=Connection(conn, args, counter).run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
