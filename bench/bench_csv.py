"""CSV reading and writing on the database-like ops benchmark's group-by table
(2*10^7 rows by default, about 1 GB as CSV), with the group-by bench's
generator and seed. Prints `name: value unit` lines: seconds per engine and
Dravik's ratios, all measured in this run:
  - scan_csv().collect() at 1, 2 and all workers against pyarrow's
    csv.read_csv, DuckDB's read_csv and pandas' read_csv, and against a raw
    line-feed count of the file (the physical bound);
  - csv_to_native at all workers (when the module has it);
  - DataFrame.write_csv against pyarrow's and pandas' writers.
Usage: bench_csv.py [rows] [dir]"""

import os
import resource
import sys
import tempfile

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
    times[workers] = best(lambda: dv.scan_csv(PATH).collect(), runs=2)
    print(f"dravik_scan_collect_w{workers}: {times[workers]:.3f} s ({size / times[workers] / 1e6:.0f} MB/s)")
dv.set_workers(0)

t_pa = best(lambda: pacsv.read_csv(PATH), runs=2)
t_duck = best(lambda: duckdb.connect().sql(f"SELECT * FROM read_csv('{PATH}')").to_arrow_table(), runs=2)
t_pd = best(lambda: pd.read_csv(PATH, engine="c"), runs=1)
print(f"pyarrow_read_csv: {t_pa:.3f} s")
print(f"duckdb_read_csv: {t_duck:.3f} s")
print(f"pandas_read_csv: {t_pd:.3f} s")
for workers, t in times.items():
    print(f"ratio_dravik_w{workers}_to_pyarrow: {t / t_pa:.2f} x")
    print(f"ratio_dravik_w{workers}_to_duckdb: {t / t_duck:.2f} x")
    print(f"ratio_dravik_w{workers}_to_pandas: {t / t_pd:.2f} x")
    print(f"ratio_dravik_w{workers}_to_raw_count: {t / t_raw:.2f} x")
print(f"scaling_1_to_{ALL}_workers: {times[1] / times[ALL]:.2f} x")

if hasattr(dv, "csv_to_native"):
    dst = os.path.join(DIR, f"dravik-bench-groupby-{N}.dvk")
    t_native = best(lambda: dv.csv_to_native(PATH, dst), runs=1)
    print(f"dravik_csv_to_native_w{ALL}: {t_native:.3f} s")
    print(f"ratio_csv_to_native_to_scan_collect: {t_native / times[ALL]:.2f} x")

df = dv.scan_csv(PATH).collect()
table = pacsv.read_csv(PATH)
frame = table.to_pandas()
out = PATH + ".out"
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
