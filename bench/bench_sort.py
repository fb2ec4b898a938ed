"""Sort of 10^7 rows by one Int key, one Str key and two keys, at one and at
all workers, against DuckDB ORDER BY (into a table) and numpy argsort/lexsort
plus a take of the other column, all on the same data in the same run.
Prints `name: value unit` lines: rows/s per engine and Dravik's ratios."""

import os
import sys

import duckdb
import numpy as np
import pyarrow as pa

import dravik as dv
from dravik import DataFrame, Series
from benchutil import best

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
ALL = os.cpu_count() or 1


rng = np.random.default_rng(42)
a = rng.integers(0, 1_000_000_007, N, dtype=np.int64)
b = rng.integers(0, 1000, N, dtype=np.int64)
s = np.char.add("s", np.char.zfill(rng.integers(0, 10**11, N).astype(str), 11))
p = np.arange(N, dtype=np.int64)

df = DataFrame([Series.int("a", a.tolist()), Series.int("b", b.tolist()),
                Series.string("s", s.tolist()), Series.int("p", p.tolist())])
con = duckdb.connect()
con.register("src", pa.table({"a": a, "b": b, "s": s.astype(object), "p": p}))
con.execute("CREATE TABLE t AS SELECT * FROM src")
s_bytes = s.astype("S12")

cases = [
    ("int_key", ["a"], [False], "a", lambda: (lambda o: (a[o], p[o]))(np.argsort(a, kind="stable"))),
    ("str_key", ["s"], [False], "s", lambda: (lambda o: (s_bytes[o], p[o]))(np.argsort(s_bytes, kind="stable"))),
    ("two_keys", ["b", "a"], [False, True], "b, a DESC", lambda: (lambda o: (b[o], a[o], p[o]))(np.lexsort((-a, b)))),
]

for name, keys, desc, order_by, numpy_sort in cases:
    lf = df.lazy().sort(keys, descending=desc)
    t_np = best(numpy_sort)
    print(f"numpy_{name}: {N / t_np:.0f} rows/s")
    for w in (1, ALL):
        dv.set_workers(w)
        t_dv = best(lambda: lf.collect())
        con.execute(f"SET threads = {w}")
        t_dk = best(lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE r AS SELECT * FROM t ORDER BY {order_by}"))
        print(f"dravik_{name}_w{w}: {N / t_dv:.0f} rows/s")
        print(f"duckdb_{name}_w{w}: {N / t_dk:.0f} rows/s")
        print(f"ratio_dravik_over_duckdb_{name}_w{w}: {t_dk / t_dv:.2f} x")
        print(f"ratio_dravik_over_numpy_{name}_w{w}: {t_np / t_dv:.2f} x")
dv.set_workers(0)
