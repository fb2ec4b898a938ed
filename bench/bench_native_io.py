"""Native table input and output on a mixed table (10^7 rows by default: a
sorted Int key, a clustered unsorted Int key, a Float, a low-cardinality
string and a distinct short string). Prints `name: value unit` lines with
every figure measured in this run, at 1 worker and at all workers:
  - write_native / read_native in rows/s and MB/s (bytes of the native
    table), and their ratios against pyarrow writing and reading Parquet
    (zstd and snappy);
  - scan_native with a 0.1% range on the sorted key (zone maps) and with
    equality on the clustered key (block index), as ratios against a full
    scan of the same table and against DuckDB on the Parquet file;
  - a top-10 by the Float column over the native table (the key column read
    whole, the other columns fetched for the winning rows only), against the
    same top-10 over the resident frame and against DuckDB on its own table.
Usage: bench_native_io.py [rows] [dir]"""

import os
import shutil
import sys
import tempfile
import time

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import dravik as dv
from benchutil import best

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
DIR = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="dravik-bench-native-")
ALL = os.cpu_count() or 1


def dir_bytes(p):
    return sum(os.path.getsize(os.path.join(p, f)) for f in os.listdir(p))


def make_table():
    rng = np.random.default_rng(7)
    key = np.arange(N, dtype=np.int64)
    blocks = (np.arange(N) // 2048 * 7919) % max(N // 2048, 1)
    clustered = blocks * 16 + (np.arange(N) % 16)
    colors = np.array(["red", "green", "blue", "amber", "violet"])
    return pa.table(
        {
            "key": key,
            "clustered": clustered.astype(np.int64),
            "f": rng.random(N),
            "color": colors[rng.integers(0, len(colors), N)],
            "tag": np.char.add("t", (np.arange(N) % 1_000_003).astype(str)),
        }
    )


def line(name, value, unit):
    print(f"{name}: {value:.4g} {unit}", flush=True)


def main():
    at = make_table()
    df = dv.from_arrow(at)
    native = os.path.join(DIR, "t")
    pq_paths = {c: os.path.join(DIR, f"t-{c}.parquet") for c in ("zstd", "snappy")}
    lo = N // 2
    hi = lo + max(N // 1000, 1)
    probe = int(at["clustered"][N // 3].as_py())
    for workers in (1, ALL):
        dv.set_workers(workers)
        tag = f"workers={workers}"
        # Each read follows a fresh write, so it never meets cached columns.
        t_write, t_read = 1e30, 1e30
        for _ in range(2):
            t0 = time.perf_counter()
            df.write_native(native)
            t1 = time.perf_counter()
            dv.DataFrame.read_native(native)
            t2 = time.perf_counter()
            t_write, t_read = min(t_write, t1 - t0), min(t_read, t2 - t1)
        size = dir_bytes(native)
        line(f"write_native {tag}", N / t_write, "rows/s")
        line(f"write_native {tag}", size / t_write / 1e6, "MB/s")
        line(f"read_native {tag}", N / t_read, "rows/s")
        line(f"read_native {tag}", size / t_read / 1e6, "MB/s")
        for codec, path in pq_paths.items():
            pa.set_cpu_count(workers)
            t_pw = best(lambda: pq.write_table(at, path, compression=codec), runs=2)
            t_pr = best(lambda: pq.read_table(path, use_threads=workers > 1))
            line(f"write_native_vs_parquet_{codec} {tag}", t_pw / t_write, "x")
            line(f"read_native_vs_parquet_{codec} {tag}", t_pr / t_read, "x")

        full = best(lambda: dv.scan_native(native).collect())
        rng_q = best(lambda: dv.scan_native(native).filter((dv.col("key") >= lo) & (dv.col("key") < hi)).collect())
        eq_q = best(lambda: dv.scan_native(native).filter(dv.col("clustered") == probe).collect())
        con = duckdb.connect()
        con.execute(f"SET threads TO {workers}")
        con.register("arrow_copy", at)
        con.execute("CREATE TABLE own AS SELECT * FROM arrow_copy")
        p = pq_paths["zstd"]
        d_rng = best(lambda: con.sql(f"SELECT * FROM '{p}' WHERE key >= {lo} AND key < {hi}").to_arrow_table())
        d_eq = best(lambda: con.sql(f"SELECT * FROM '{p}' WHERE clustered = {probe}").to_arrow_table())
        line(f"scan_range_vs_full_scan {tag}", full / rng_q, "x")
        line(f"scan_equality_vs_full_scan {tag}", full / eq_q, "x")
        line(f"scan_range_vs_duckdb_parquet {tag}", d_rng / rng_q, "x")
        line(f"scan_equality_vs_duckdb_parquet {tag}", d_eq / eq_q, "x")
        top_native = best(lambda: dv.scan_native(native).sort("f", descending=True).head(10).collect())
        top_resident = best(lambda: df.lazy().sort("f", descending=True).head(10).collect())
        d_top = best(lambda: con.sql("SELECT * FROM own ORDER BY f DESC LIMIT 10").to_arrow_table())
        line(f"topk_native {tag}", top_native * 1e3, "ms")
        line(f"topk_native_vs_resident {tag}", top_resident / top_native, "x")
        line(f"topk_native_vs_duckdb_table {tag}", d_top / top_native, "x")
        head_native = best(lambda: dv.scan_native(native).head(100).collect())
        head_resident = best(lambda: df.lazy().head(100).collect())
        d_head = best(lambda: con.sql("SELECT * FROM own LIMIT 100").to_arrow_table())
        line(f"head_native {tag}", head_native * 1e3, "ms")
        line(f"head_native_vs_resident {tag}", head_resident / head_native, "x")
        line(f"head_native_vs_duckdb_table {tag}", d_head / head_native, "x")
        line(f"scan_range {tag}", N / rng_q, "rows/s")
        line(f"scan_equality {tag}", N / eq_q, "rows/s")
    if len(sys.argv) <= 2:
        shutil.rmtree(DIR, ignore_errors=True)


if __name__ == "__main__":
    main()
