"""Columnar interchange reader, one thread: footer decoding of a file of
1,000 row groups x 20 columns against pq.read_metadata, and Snappy decoding
of 64 MiB of raw streams (1 MiB pages of mixed text and numbers) against
cramjam.snappy.decompress_raw and pa.Codec("snappy").decompress, all on the
same bytes in the same run. Prints `name: value unit` lines and Dravik's
ratios to the peers (above 1: Dravik is faster)."""

import os
import sys
import tempfile
import time

import cramjam
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from dravik import _dravik

T = _dravik._testing


def best(f, runs=5):
    t = 1e30
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def footer_bench(tmp):
    path = os.path.join(tmp, "wide.parquet")
    groups, cols = 1000, 20
    table = pa.table({f"c{i}": pa.array(np.arange(groups * 2, dtype=np.int64) + i) for i in range(cols)})
    pq.write_table(table, path, row_group_size=2, compression="none")
    assert T.parquet_open_count(path) == (groups, cols)
    ours = best(lambda: T.parquet_open_count(path))
    peer = best(lambda: pq.read_metadata(path).num_row_groups)
    print(f"footer_1000x20_dravik: {ours * 1e3:.3f} ms")
    print(f"footer_1000x20_pyarrow: {peer * 1e3:.3f} ms")
    print(f"footer_1000x20_ratio_vs_pyarrow: {peer / ours:.2f} x")


def snappy_bench():
    rng = np.random.default_rng(11)
    page = 1 << 20
    words = np.array([b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"])
    raw = []
    for k in range(64):
        text = b" ".join(words[rng.integers(0, len(words), page // 12)])
        nums = (rng.integers(0, 1000, page // 16, dtype=np.int64) * (k + 1)).tobytes()
        raw.append((text + nums)[:page])
    codec = pa.Codec("snappy")
    streams = [codec.compress(r, asbytes=True) for r in raw]
    total = sum(len(r) for r in raw)
    for s, r in zip(streams, raw):
        assert T.snappy_decompress(s, len(r)) == r
    sizes = [len(r) for r in raw]
    ours = best(lambda: [T.snappy_decompress(s, n) for s, n in zip(streams, sizes)])
    cj = best(lambda: [cramjam.snappy.decompress_raw(s) for s in streams])
    pa_t = best(lambda: [codec.decompress(s, decompressed_size=n) for s, n in zip(streams, sizes)])
    mb = total / 1e6
    print(f"snappy_64MiB_dravik: {mb / ours:.0f} MB/s")
    print(f"snappy_64MiB_cramjam: {mb / cj:.0f} MB/s")
    print(f"snappy_64MiB_pyarrow: {mb / pa_t:.0f} MB/s")
    print(f"snappy_ratio_vs_cramjam: {cj / ours:.2f} x")
    print(f"snappy_ratio_vs_pyarrow: {pa_t / ours:.2f} x")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        footer_bench(tmp)
    snappy_bench()
    sys.stdout.flush()
