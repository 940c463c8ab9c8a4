"""Timing helpers shared by the Python benchmarks."""

from __future__ import annotations

import time
from typing import Callable, TypeVar

T = TypeVar("T")


def best_time(function: Callable[[], T], repeat: int) -> tuple[float, T]:
    """Runs `function` once to warm up, then `repeat` times; the best time and the last result."""
    result = function()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return min(times), result
