"""Stream joins over native tables: when a join chains (read from the
DVK_TRACE_STREAM lines on standard error), that a chained join equals the
resident join, and that a group-by or global aggregate fused onto the probe
equals the joined rows aggregated by a plain reference."""

import collections
import math

import pytest

import dravik as dv
from dravik import DataFrame, Series, col


@pytest.fixture(autouse=True)
def _trace(monkeypatch):
    monkeypatch.setenv("DVK_TRACE_STREAM", "1")


def write(path, **cols):
    series = [Series.int(name, values) if isinstance(next(v for v in values if v is not None), int)
              else Series.string(name, values) for name, values in cols.items()]
    DataFrame(series).write_native(str(path))
    return str(path)


def rows(df):
    d = df.to_dict()
    names = list(d)
    return sorted(zip(*(d[n] for n in names)), key=repr), names


def resident(path):
    return dv.scan_native(path).collect().lazy()


def traced(capfd, lf):
    capfd.readouterr()
    out = lf.collect()
    return out, capfd.readouterr().err


def test_two_level_chain_equals_the_resident_join(tmp_path, capfd):
    n = 100_000
    probe = write(tmp_path / "p", k1=[i % 5000 for i in range(n)], k2=[i % 700 for i in range(n)],
                  x=list(range(n)))
    a = write(tmp_path / "a", k1=list(range(0, 5000, 2)), a=[f"a{i}" for i in range(2500)])
    b = write(tmp_path / "b", k2=[i % 350 for i in range(1000)], b=list(range(1000)))
    on1, on2 = [("k1", "k1")], [("k2", "k2")]
    streamed, err = traced(capfd, dv.scan_native(probe).inner_join(dv.scan_native(a), on1)
                           .inner_join(dv.scan_native(b), on2))
    assert "[stream_join] levels=2" in err
    ref = resident(probe).inner_join(resident(a), on1).inner_join(resident(b), on2).collect()
    assert streamed.columns == ref.columns
    assert rows(streamed) == rows(ref)


@pytest.mark.parametrize("case", ["small probe", "three keys"])
def test_joins_that_never_chain(tmp_path, capfd, case):
    n = 65_535 if case == "small probe" else 70_000
    probe = write(tmp_path / "p", k=[i % 100 for i in range(n)], j=[i % 7 for i in range(n)],
                  m=[i % 3 for i in range(n)])
    build = write(tmp_path / "b", k=list(range(100)), j=[i % 7 for i in range(100)], m=[i % 3 for i in range(100)],
                  v=list(range(100)))
    on = [("k", "k")] if case == "small probe" else [("k", "k"), ("j", "j"), ("m", "m")]
    out, err = traced(capfd, dv.scan_native(probe).inner_join(dv.scan_native(build), on))
    assert err == ""
    ref = resident(probe).inner_join(resident(build), on).collect()
    assert rows(out) == rows(ref)


@pytest.mark.parametrize("kind", ["inner_join", "left_join", "semi_join", "anti_join"])
@pytest.mark.parametrize("keys", [1, 2])
def test_every_kind_equals_the_resident_join(tmp_path, capfd, kind, keys):
    n = 66_000
    probe = write(tmp_path / "p", k=[None if i % 97 == 0 else (i * 13) % 3000 for i in range(n)],
                  j=[i % 4 for i in range(n)], x=list(range(n)))
    # Build keys 0..2999 step 2, some twice; j takes two of the four values.
    bk = list(range(0, 3000, 2)) + list(range(0, 3000, 10)) + [None]
    build = write(tmp_path / "b", k=bk, j=[i % 2 for i in range(len(bk))], v=list(range(len(bk))))
    on = [("k", "k")] if keys == 1 else [("k", "k"), ("j", "j")]
    dv.set_workers(3)
    out, err = traced(capfd, getattr(dv.scan_native(probe), kind)(dv.scan_native(build), on))
    assert "[stream_join] levels=1" in err
    ref = getattr(resident(probe), kind)(resident(build), on).collect()
    assert out.columns == ref.columns
    if kind == "inner_join":
        assert rows(out) == rows(ref)
    else:  # Left, Semi and Anti keep the probe's row order
        assert out.to_dict() == ref.to_dict()


def test_left_join_streams_its_left_input_when_the_right_is_larger(tmp_path, capfd):
    n = 100_000
    left = write(tmp_path / "l", k=[i % 120_000 for i in range(n)])
    m = 150_000
    right = write(tmp_path / "r", k=[(i * 7) % 200_000 for i in range(m)], s=[f"wide text value {i}" for i in range(m)],
                  t=[f"{i:020d}" for i in range(m)])
    on = [("k", "k")]
    out, err = traced(capfd, dv.scan_native(left).left_join(dv.scan_native(right), on))
    assert "[chain] probe~100000 builds=150000" in err
    assert "[stream_join] levels=1" in err
    ref = resident(left).left_join(resident(right), on).collect()
    assert out.columns == ref.columns
    assert rows(out) == rows(ref)


MILLION = 1_000_000


@pytest.fixture(scope="module")
def million_probe(tmp_path_factory):
    n = MILLION
    return write(tmp_path_factory.mktemp("probe") / "p", k=[i % 300_000 for i in range(n)], f=[i % 10 for i in range(n)])


@pytest.mark.parametrize("build_rows, chains", [(150_000, True), (250_000, False)])
def test_filtered_probe_estimate_decides(tmp_path, capfd, million_probe, build_rows, chains):
    n, probe = MILLION, million_probe
    build = write(tmp_path / "b", k=list(range(build_rows)), v=list(range(build_rows)))
    lf = dv.scan_native(probe).filter(col("f") == 3).inner_join(dv.scan_native(build), [("k", "k")])
    out, err = traced(capfd, lf)
    assert f" builds={build_rows}\n" in err
    assert err.startswith("[chain] probe~")
    estimate = int(err.split("probe~")[1].split()[0])
    assert 90_000 <= estimate <= 110_000
    assert ("[stream_join] levels=1" in err) == chains
    # Rows i with i % 10 == 3 and i % 300000 below the build size.
    expected = sum(1 for i in range(3, n, 10) if i % 300_000 < build_rows)
    assert out.shape[0] == expected


def reference_aggregate(probe_k, probe_x, build):
    """Group by probe key over the inner join with a build of unique keys:
    sum, count, mean and first of x and first of the build value."""
    groups = collections.OrderedDict()
    for k, x in zip(probe_k, probe_x):
        if k not in build:
            continue
        g = groups.setdefault(k, {"s": 0, "c": 0, "f": x, "fb": build[k]})
        g["s"] += x
        g["c"] += 1
    return groups


def test_fused_join_aggregate_equals_the_joined_rows_aggregated(tmp_path, capfd):
    n = 120_000
    probe_k = [(i * 7919) % 40_000 for i in range(n)]
    probe_x = [(i * 31) % 1000 - 300 for i in range(n)]
    probe = write(tmp_path / "p", k=probe_k, x=probe_x)
    build_keys = list(range(0, 40_000, 3))
    build = write(tmp_path / "b", k=build_keys, y=[k * 10 for k in build_keys])
    joined = dv.scan_native(probe).inner_join(dv.scan_native(build), [("k", "k")])
    grouped = joined.group_by("k").agg([col("x").sum().alias("s"), col("x").count().alias("c"),
                                        col("x").mean().alias("m"), col("x").first().alias("f"),
                                        col("y").first().alias("fb")])
    dv.set_workers(4)
    out, err = traced(capfd, grouped)
    assert "[stream_join]" not in err and "[chain] probe~120000" in err  # fused: no materialised join
    again = grouped.collect()
    assert again.to_dict() == out.to_dict()

    ref = reference_aggregate(probe_k, probe_x, {k: k * 10 for k in build_keys})
    got = out.to_dict()
    by_key = {k: i for i, k in enumerate(got["k"])}
    assert set(by_key) == set(ref)
    for k, g in ref.items():
        i = by_key[k]
        assert (got["s"][i], got["c"][i], got["f"][i], got["fb"][i]) == (g["s"], g["c"], g["f"], g["fb"])
        assert math.isclose(got["m"][i], g["s"] / g["c"], rel_tol=1e-12, abs_tol=1e-12)

    total = joined.filter(col("x") > 0).select([col("x").sum().alias("s"), col("y").count().alias("c"),
                                                col("y").max().alias("mx")])
    got = total.collect().to_dict()
    assert total.collect().to_dict() == got
    kept = [(x, k * 10) for k, x in zip(probe_k, probe_x) if k % 3 == 0 and x > 0]
    assert got == {"s": [sum(x for x, _ in kept)], "c": [len(kept)], "mx": [max(y for _, y in kept)]}


@pytest.mark.parametrize("workers", [1, 4])
def test_fused_join_medians_and_distinct_counts_equal_the_joined_rows(tmp_path, capfd, workers):
    """Median, quantile and distinct counts of a probe column grouped after
    the join, fused onto the probe (the vectorised table holds them all,
    short and long texts' distinct counts included): each group's answer is
    the one worked out from the joined rows."""
    n = 90_000
    probe_k = [(i * 7919) % 30_000 for i in range(n)]
    probe_x = [(i * 37) % 101 - 50 if i % 11 else None for i in range(n)]
    probe_t = [("t" if i % 3 else "a text past the inline bytes ") + str((i * 13) % 7) for i in range(n)]
    probe = write(tmp_path / "p", k=probe_k, x=probe_x, t=probe_t)
    build_keys = list(range(0, 30_000, 4))
    build = write(tmp_path / "b", k=build_keys, y=[k % 5 for k in build_keys])
    joined = dv.scan_native(probe).inner_join(dv.scan_native(build), [("k", "k")])
    numeric = [col("x").median().alias("md"), col("x").quantile(0.3).alias("q"),
               col("x").n_unique().alias("nx"), col("y").n_unique().alias("ny")]
    members = collections.defaultdict(list)
    for k, x, t in zip(probe_k, probe_x, probe_t):
        if k % 4 == 0:
            members[k].append((x, t))

    def quantile(vals, q):
        if not vals:
            return None
        s = sorted(vals)
        pos = q * (len(s) - 1)
        lo, hi = math.floor(pos), math.ceil(pos)
        frac = pos - lo
        return float(s[lo]) if lo == hi else (s[lo] + s[hi]) * 0.5 if frac == 0.5 else s[lo] + frac * (s[hi] - s[lo])

    dv.set_workers(workers)
    try:
        for aggs in (numeric, numeric + [col("t").n_unique().alias("nt")]):
            out, err = traced(capfd, joined.group_by("k").agg(aggs))
            assert "[stream_join]" not in err, err
            got = out.to_dict()
            assert sorted(got["k"]) == sorted(members)
            for i, k in enumerate(got["k"]):
                xs = [x for x, _ in members[k] if x is not None]
                want = {"md": quantile(xs, 0.5), "q": quantile(xs, 0.3), "nx": len(set(xs)), "ny": 1,
                        "nt": len({t for _, t in members[k]})}
                for name in got:
                    if name != "k":
                        assert got[name][i] == pytest.approx(want[name], rel=1e-12), (k, name)
    finally:
        dv.set_workers(0)


def test_fused_global_aggregate_without_matches(tmp_path):
    n = 70_000
    probe = write(tmp_path / "p", k=[i % 1000 for i in range(n)])
    build = write(tmp_path / "b", k=list(range(5000, 6000)), y=list(range(1000)))
    got = (dv.scan_native(probe).inner_join(dv.scan_native(build), [("k", "k")])
           .select([col("y").sum().alias("s"), col("y").count().alias("c"), col("y").mean().alias("m")])
           .collect().to_dict())
    assert got == {"s": [0], "c": [0], "m": [None]}


def test_wide_text_build_join_becomes_two_levels(tmp_path, capfd):
    # An inner one-key build join whose larger input is a Parquet file of
    # over 4 MiB with text: its two inputs become two levels, never joined.
    np = pytest.importorskip("numpy")
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    rng = np.random.default_rng(1)
    n, m = 250_000, 160_000
    probe = str(tmp_path / "p")
    # Three random words per row: a probe directory larger than the file.
    dv.from_arrow(pa.table({"k": rng.integers(0, 2 * m, n), "x": rng.integers(0, 1 << 62, n),
                            "y": rng.integers(0, 1 << 62, n), "z": rng.integers(0, 1 << 62, n)})).write_native(probe)
    a = str(tmp_path / "a.parquet")
    pq.write_table(pa.table({"k": np.arange(m, dtype=np.int64), "j": np.arange(m, dtype=np.int64) % 50,
                             "s": np.char.add("text value ", np.arange(m).astype(str)).astype(object)}),
                   a, compression="none")
    b = write(tmp_path / "b", j=list(range(50)), t=[3 * i for i in range(50)])
    on_j, on_k = [("j", "j")], [("k", "k")]
    out, err = traced(capfd, dv.scan_native(probe).select(["k", "x"])
                      .inner_join(dv.scan_parquet(a).inner_join(dv.scan_native(b), on_j), on_k))
    assert "[stream_join] levels=2" in err
    ref = (resident(probe).select(["k", "x"])
           .inner_join(dv.scan_parquet(a).collect().lazy().inner_join(resident(b), on_j), on_k).collect())
    assert out.columns == ref.columns == ["k", "x", "j", "s", "t"]
    assert out.shape == ref.shape
    by = ["k", "x"]
    assert out.lazy().sort(by).collect().to_dict() == ref.lazy().sort(by).collect().to_dict()


def test_group_by_after_a_stream_join_under_a_query_budget_spills(tmp_path, capfd):
    from dravik import QueryCtx
    from dravik._dravik import _testing
    n = 70_000
    probe = write(tmp_path / "p", k=[i % 1000 for i in range(n)], x=list(range(n)))
    build = write(tmp_path / "b", k=list(range(1000)), y=list(range(1000)))
    lf = (dv.scan_native(probe).inner_join(dv.scan_native(build), [("k", "k")])
          .group_by("x").agg([col("y").sum().alias("s")]))
    ctx = QueryCtx()
    _testing.set_query_budget(ctx, 1 << 20)
    capfd.readouterr()
    got = lf.collect(ctx)
    assert "[stream_join] levels=1" in capfd.readouterr().err  # not the fused route
    assert sorted(zip(*got.to_dict().values())) == [(x, x % 1000) for x in range(n)]


@pytest.mark.parametrize("kind", ["left_join", "semi_join"])
def test_parquet_probe_of_long_row_groups_equals_the_resident_join(tmp_path, capfd, kind):
    np = pytest.importorskip("numpy")
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    n = 100_000
    probe = str(tmp_path / "p.parquet")
    pq.write_table(pa.table({"k": np.arange(n, dtype=np.int64) % 5000, "x": np.arange(n, dtype=np.int64)}), probe,
                   row_group_size=30_000)
    build = write(tmp_path / "b", k=list(range(0, 5000, 2)), a=list(range(2500)))
    on = [("k", "k")]
    lf = getattr(dv.scan_parquet(probe).filter(col("x") >= 40_000), kind)(dv.scan_native(build), on)
    out, err = traced(capfd, lf)
    assert "[stream_join] levels=1" in err
    ref = getattr(dv.scan_parquet(probe).collect().lazy().filter(col("x") >= 40_000), kind)(resident(build), on)
    assert out.to_dict() == ref.collect().to_dict()
