"""Timing helpers shared by the Python benchmarks."""

from __future__ import annotations

import contextlib
import subprocess
import sys
import time
from typing import Callable, TypeVar

T = TypeVar("T")


def timed(function: Callable[[], T]) -> tuple[float, T]:
    """The wall seconds of one run of `function`, and its result."""
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def best_time(function: Callable[[], T], repeat: int, warm_up: bool = True) -> tuple[float, T]:
    """Runs `function` once to warm up (unless `warm_up` is false), then `repeat` times; the best
    time and the last result."""
    result = function() if warm_up else None
    best = float("inf")
    for _ in range(repeat):
        seconds, result = timed(function)
        best = min(best, seconds)
    return best, result


def best_times(calls: list[Callable[[], object]], repeat: int,
               warm_up: bool = True) -> list[tuple[float, float]]:
    """The best (wall, CPU) seconds of each call over `repeat` runs after one warm-up run (unless
    `warm_up` is false), the calls taking turns so that a change in the machine's load reaches
    them alike."""
    if warm_up:
        for call in calls:
            call()
    best = [(float("inf"), float("inf")) for _ in calls]
    for _ in range(repeat):
        for i, call in enumerate(calls):
            wall, cpu = time.perf_counter(), time.process_time()
            call()
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            best[i] = (min(best[i][0], wall), min(best[i][1], cpu))
    return best


def sgemm_rate(size: int = 2048, repeat: int = 5, clock: Callable[[], float] = time.perf_counter
               ) -> float:
    """The best FLOP/s of torch.mm on two float32 size x size matrices at the current intra-op
    thread count, by `clock` (time.process_time counts the CPU time of every thread: pass it
    only at one thread): the machine's matrix-product peak."""
    import torch

    a, b = torch.rand(size, size), torch.rand(size, size)
    torch.mm(a, b)
    best = float("inf")
    for _ in range(repeat):
        start = clock()
        torch.mm(a, b)
        best = min(best, clock() - start)
    return 2.0 * size ** 3 / best


@contextlib.contextmanager
def busy_cores(cores: list[int]):
    """A busy loop on each of `cores` (a child process pinned there) for the length of the
    block, as another program that wants the whole core would be; the children end with it."""
    loop = "import os, sys\nos.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True:\n    pass\n"
    children = [subprocess.Popen([sys.executable, "-c", loop, str(core)]) for core in cores]
    try:
        yield
    finally:
        for child in children:
            child.kill()
            child.wait()
