"""Timing shared by the benchmark programs."""

import time


def best(f, runs=3):
    """The fastest of `runs` calls of `f`, in seconds."""
    t = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t
