"""CSV reading and writing on the database-like ops benchmark's group-by table
(2*10^7 rows by default, about 1 GB as CSV), with the group-by bench's
generator and seed. Prints `name: value unit` lines: seconds per engine and
Dravik's ratios, all measured in this run:
  - scan_csv().collect() at 1, 2 and all workers (the first collect at each
    count apart, wall and CPU, then the best of two) against pyarrow's
    csv.read_csv, DuckDB's read_csv and pandas' read_csv, and against a raw
    line-feed count of the file (the physical bound);
  - DuckDB's read_csv at one thread beside its default (all cores), and
    polars' read_csv and scan_csv().collect() at 1 and all threads (a child
    process per pool size, since polars fixes its pool at import), all to a
    whole in-memory table;
    Dravik's ratio to the faster peer at one thread (DuckDB, polars, pandas)
    and at all (DuckDB, polars, pyarrow), with the rows each read;
  - csv_to_native at all workers (when the module has it);
  - DataFrame.write_csv against pyarrow's and pandas' writers.
Usage: bench_csv.py [rows] [dir]
The data file is made in dir when it is not there yet and only read after;
the native table and the written CSV go to a temporary directory of the
bench's own, removed at its end, so a shared data dir is never written to."""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import duckdb
import pandas as pd
import pyarrow as pa
import pyarrow.csv as pacsv

import dravik as dv
from benchutil import best, groupby_columns

N = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000_000
DIR = sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir()
ALL = os.cpu_count() or 1
PATH = os.path.join(DIR, f"dravik-bench-groupby-{N}.csv")
# What the bench writes besides the data file.
SCRATCH = tempfile.TemporaryDirectory(prefix="dravik-bench-csv-")


def generate(path):
    # The group-by bench's columns, drawn in its order from its seed.
    data = groupby_columns(N)
    tmp = path + ".part"
    step = 2_000_000
    with pa.OSFile(tmp, "wb") as sink:
        writer = None
        for lo in range(0, N, step):
            t = pa.table({k: pa.array(v[lo : lo + step]) for k, v in data.items()})
            if writer is None:
                writer = pacsv.CSVWriter(sink, t.schema, write_options=pacsv.WriteOptions(quoting_style="none"))
            writer.write_table(t)
        writer.close()
    os.replace(tmp, path)


if not os.path.exists(PATH):
    generate(PATH)
size = os.path.getsize(PATH)
print(f"file_bytes: {size} B")


def count_line_feeds():
    n = 0
    with open(PATH, "rb", buffering=0) as f:
        while chunk := f.read(1 << 24):
            n += chunk.count(b"\n")
    return n


t_raw = best(count_line_feeds, runs=2)
print(f"raw_line_feed_count: {t_raw:.3f} s")

times = {}
for workers in sorted({1, 2, ALL}):
    dv.set_workers(workers)
    # The first collect at each worker count apart: the process's first one
    # also pays for the first touch of the memory its blocks then keep.
    t0, c0 = time.perf_counter(), time.process_time()
    dv.scan_csv(PATH).collect()
    print(f"dravik_scan_collect_w{workers}_first: {time.perf_counter() - t0:.3f} s (cpu {time.process_time() - c0:.3f} s)")
    times[workers] = best(lambda: dv.scan_csv(PATH).collect(), runs=2)
    print(f"dravik_scan_collect_w{workers}: {times[workers]:.3f} s ({size / times[workers] / 1e6:.0f} MB/s)")
dv.set_workers(0)

t_pa = best(lambda: pacsv.read_csv(PATH), runs=2)
t_duck = best(lambda: duckdb.connect().sql(f"SELECT * FROM read_csv('{PATH}')").to_arrow_table(), runs=2)
t_pd = best(lambda: pd.read_csv(PATH, engine="c"), runs=1)
print(f"pyarrow_read_csv: {t_pa:.3f} s")
print(f"duckdb_read_csv: {t_duck:.3f} s")
print(f"pandas_read_csv: {t_pd:.3f} s")


def duckdb_read(threads):
    con = duckdb.connect()
    con.execute(f"SET threads TO {threads}")
    return con.sql(f"SELECT * FROM read_csv('{PATH}')").to_arrow_table()


def polars_read(threads):
    """(best seconds of pl.read_csv, rows, best seconds of pl.scan_csv().collect(), its rows) from a
    child process with a polars pool of `threads`."""
    prog = f"""
import json, sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import polars as pl
from benchutil import best
rows = pl.read_csv({PATH!r}).height
t_read = best(lambda: pl.read_csv({PATH!r}), runs=2)
scan_rows = pl.scan_csv({PATH!r}).collect().height
t_scan = best(lambda: pl.scan_csv({PATH!r}).collect(), runs=2)
print(json.dumps([t_read, rows, t_scan, scan_rows, pl.thread_pool_size()]))
"""
    env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", prog], env=env, capture_output=True, text=True, check=True)
    t, rows, t_scan, scan_rows, pool = json.loads(out.stdout.split("\n")[-2])
    assert pool == threads, (pool, threads)
    return t, rows, t_scan, scan_rows


rows_duck1 = duckdb_read(1).num_rows
t_duck1 = best(lambda: duckdb_read(1), runs=2)
print(f"duckdb_read_csv_w1: {t_duck1:.3f} s")
print(f"duckdb_read_csv_w1_rows: {rows_duck1} rows")
assert rows_duck1 == N, (rows_duck1, N)
t_pl, t_pl_scan = {}, {}
for threads in sorted({1, ALL}):
    t_pl[threads], rows_pl, t_pl_scan[threads], rows_pl_scan = polars_read(threads)
    print(f"polars_read_csv_w{threads}: {t_pl[threads]:.3f} s")
    print(f"polars_read_csv_w{threads}_rows: {rows_pl} rows")
    print(f"polars_scan_csv_collect_w{threads}: {t_pl_scan[threads]:.3f} s")
    print(f"polars_scan_csv_collect_w{threads}_rows: {rows_pl_scan} rows")
    assert rows_pl == N, (threads, rows_pl, N)
    assert rows_pl_scan == N, (threads, rows_pl_scan, N)
# pandas reads on one thread; pyarrow and the default DuckDB use every core.
peers = {1: {"duckdb_w1": t_duck1, "polars_w1": t_pl[1], "polars_scan_w1": t_pl_scan[1], "pandas": t_pd}}
peers.setdefault(ALL, {}).update(
    {"duckdb": t_duck, f"polars_w{ALL}": t_pl[ALL], f"polars_scan_w{ALL}": t_pl_scan[ALL], "pyarrow": t_pa}
)
for workers in sorted(peers):
    name, t_peer = min(peers[workers].items(), key=lambda kv: kv[1])
    print(f"ratio_dravik_w{workers}_to_faster_peer: {times[workers] / t_peer:.2f} x ({name})")
for workers, t in times.items():
    print(f"ratio_dravik_w{workers}_to_pyarrow: {t / t_pa:.2f} x")
    print(f"ratio_dravik_w{workers}_to_duckdb: {t / t_duck:.2f} x")
    print(f"ratio_dravik_w{workers}_to_pandas: {t / t_pd:.2f} x")
    print(f"ratio_dravik_w{workers}_to_raw_count: {t / t_raw:.2f} x")
print(f"scaling_1_to_{ALL}_workers: {times[1] / times[ALL]:.2f} x")

if hasattr(dv, "csv_to_native"):
    dst = os.path.join(SCRATCH.name, f"dravik-bench-groupby-{N}.dvk")
    t_native = best(lambda: dv.csv_to_native(PATH, dst), runs=1)
    print(f"dravik_csv_to_native_w{ALL}: {t_native:.3f} s")
    print(f"ratio_csv_to_native_to_scan_collect: {t_native / times[ALL]:.2f} x")

df = dv.scan_csv(PATH).collect()
print(f"dravik_scan_collect_rows: {df.shape[0]} rows")
assert df.shape[0] == N, (df.shape[0], N)
table = pacsv.read_csv(PATH)
frame = table.to_pandas()
out = os.path.join(SCRATCH.name, "written.csv")
t_w = best(lambda: df.write_csv(out), runs=1)
t_wpa = best(lambda: pacsv.write_csv(table, out, write_options=pacsv.WriteOptions(quoting_style="none")), runs=1)
t_wpd = best(lambda: frame.to_csv(out, index=False), runs=1)
os.remove(out)
print(f"dravik_write_csv: {t_w:.3f} s")
print(f"pyarrow_write_csv: {t_wpa:.3f} s")
print(f"pandas_to_csv: {t_wpd:.3f} s")
print(f"ratio_write_dravik_to_pyarrow: {t_w / t_wpa:.2f} x")
print(f"ratio_write_dravik_to_pandas: {t_w / t_wpd:.2f} x")
print(f"peak_rss: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")
SCRATCH.cleanup()
