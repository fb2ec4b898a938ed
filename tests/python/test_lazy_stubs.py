"""The type stubs beside the extension describe the runtime module: every
class, method and function is present, strict mypy accepts them, and `stubtest`
finds no difference beyond the binding layer's own (listed in the allowlist)."""

import os
import pathlib
import subprocess
import sys

import pytest

import dravik

ALLOWLIST = pathlib.Path(__file__).resolve().parents[2] / "py" / "module" / "stubtest_allowlist.txt"


def test_stub_and_marker_beside_the_extension():
    package = pathlib.Path(dravik.__file__).parent
    stub = (package / "_dravik.pyi").read_text()
    assert (package / "py.typed").exists()
    for name in ("class DataFrame", "class LazyFrame", "class GroupBy", "class QueryCtx",
                 "def collect(self, ctx: QueryCtx | None = None) -> DataFrame",
                 "def concat(frames: Sequence[LazyFrame]) -> LazyFrame"):
        assert name in stub


def test_stubtest_passes(tmp_path):
    pytest.importorskip("mypy")
    # The package as this test imported it, from a scratch directory so that
    # mypy's cache stays out of the tree.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(dravik.__file__).parents[1]))
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "dravik", "--allowlist", str(ALLOWLIST)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def test_stubs_pass_strict_mypy(tmp_path):
    pytest.importorskip("mypy")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(dravik.__file__).parents[1]))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "-p", "dravik"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr
