"""Runs model cases in child processes, so that a crash, a hang or a runaway allocation fails
the one case that caused it and not the whole test run.

A row names a model and what to do with it: ``load(corvane, bundle path)`` gives a processor
and ``calls(corvane)`` the named steps to run on it (see hostile_models.py). A child serves one
row: it imports the engine, loads and runs the row's good bundle once, so that libtorch and the
allocator have made their lazy, one-time reservations, and then bounds its own address space
(RLIMIT_AS) to what it holds at that point plus a fixed headroom. An allocation beyond that
fails in the child (MemoryError, or the engine's error saying so) instead of taking the
machine's memory. Then the child runs the cases one at a time, announcing each case before it
starts and reporting each step's result after it.

The parent gives every case a deadline. A child that dies or overruns is killed and blamed on
the case it had announced; a new child takes the cases that are left.
"""

from __future__ import annotations

import importlib
import json
import os
import queue
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable

HERE = Path(__file__).resolve().parent


@dataclass(frozen=True)
class Limits:
    timeout: float = 60.0  # seconds a case may take
    startup: float = 180.0  # seconds a child may take to import the engine and warm up
    headroom: int = 512 << 20  # bytes of address space a case may add to the warmed-up child


@dataclass
class CaseResult:
    """``status`` is "ran" (``steps`` holds [step, error type or None, message] per step run),
    "signal" or "exit" (the child died in the case; ``detail`` says how) or "hang"."""
    case: int
    status: str
    steps: list = field(default_factory=list)
    detail: str = ""


class HarnessError(RuntimeError):
    """The child failed outside any case (it could not import the engine, or the row's good
    bundle does not load and run): no case can be judged."""


def run_cases(table: str, row: str, base: Path, cases: Iterable[tuple[int, Path]],
              build_dir: Path, limits: Limits = Limits()) -> dict[int, CaseResult]:
    """Runs every case (id, bundle path) of ``row`` of the row table ``table`` ("module:name")
    and returns each case's result by id."""
    results: dict[int, CaseResult] = {}
    remaining = [(case, str(path)) for case, path in cases]
    while remaining:
        results.update(_one_child(table, row, str(base), remaining, build_dir, limits))
        remaining = [c for c in remaining if c[0] not in results]
    return results


def _child_environment(build_dir: Path) -> dict[str, str]:
    env = dict(os.environ)
    # The row tables beside this file, and tests/python above it (the fixtures and the conftest
    # that the tables import).
    paths = [str(build_dir / "python"), str(HERE), str(HERE.parent)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    # One intra-op thread: the cases are tiny, and every pool thread would take its stack out of
    # the bounded address space.
    env["OMP_NUM_THREADS"] = "1"
    env["MKL_NUM_THREADS"] = "1"
    return env


def _one_child(table: str, row: str, base: str, cases: list[tuple[int, str]], build_dir: Path,
               limits: Limits) -> dict[int, CaseResult]:
    """Runs cases in one child until they are all done or the child dies or overruns; returns
    the results it got, the failing case's included."""
    header = {"table": table, "row": row, "base": base, "headroom": limits.headroom,
              "cases": cases}
    results: dict[int, CaseResult] = {}
    with tempfile.TemporaryFile() as stderr:
        child = subprocess.Popen([sys.executable, "-u", __file__], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=stderr,
                                 env=_child_environment(build_dir))
        lines: queue.Queue = queue.Queue()
        reader = threading.Thread(target=_read_lines, args=(child.stdout, lines), daemon=True)
        reader.start()
        child.stdin.write(json.dumps(header).encode())
        child.stdin.close()

        def stderr_tail() -> str:
            stderr.seek(0)
            return stderr.read().decode(errors="replace")[-2000:]

        current = None
        ready = False
        deadline = time.monotonic() + limits.startup
        try:
            while True:
                try:
                    message = lines.get(timeout=max(0.0, deadline - time.monotonic()))
                except queue.Empty:
                    child.kill()
                    child.wait()
                    if current is None:
                        raise HarnessError(f"the {row} child did not start in time:\n{stderr_tail()}")
                    results[current] = CaseResult(current, "hang",
                                                  detail=f"no result within {limits.timeout} s")
                    return results
                if message is None:  # the child's output ended
                    code = child.wait()
                    if current is not None:
                        how = (f"signal {signal.Signals(-code).name}" if code < 0
                               else f"exit status {code}")
                        results[current] = CaseResult(current, "signal" if code < 0 else "exit",
                                                      detail=f"{how}\n{stderr_tail()}")
                        return results
                    if not ready or len(results) < len(cases):
                        raise HarnessError(f"the {row} child ended outside a case (status "
                                           f"{code}):\n{stderr_tail()}")
                    return results
                if "ready" in message:
                    ready = True
                elif "warmup" in message:
                    raise HarnessError(f"the good {row} bundle fails: {message['warmup']}")
                elif "start" in message:
                    current = message["start"]
                    deadline = time.monotonic() + limits.timeout
                elif "done" in message:
                    results[message["done"]] = CaseResult(message["done"], "ran", message["steps"])
                    current = None
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            reader.join(timeout=5)
            child.stdout.close()


def _read_lines(stream, lines: queue.Queue) -> None:
    for line in stream:
        try:
            lines.put(json.loads(line))
        except ValueError:  # not one of our messages: something in the child wrote to stdout
            continue
    lines.put(None)


# -- the child ---------------------------------------------------------------------------------


def _address_space() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def run_steps(corvane: Any, row: Any, path: str) -> list[list]:
    """Loads the bundle at ``path`` and runs every step of the row on it; one entry
    [step, error type name or None, message] per step attempted."""
    try:
        processor = row.load(corvane, path)
    except Exception as error:  # noqa: BLE001 - every failure is reported, none is judged here
        return [["load", type(error).__name__, str(error)]]
    steps: list[list] = [["load", None, ""]]
    for name, call in row.calls(corvane):
        try:
            call(processor)
            steps.append([name, None, ""])
        except Exception as error:  # noqa: BLE001
            steps.append([name, type(error).__name__, str(error)])
    return steps


def _send(message: dict) -> None:
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def _child_main() -> None:
    header = json.loads(sys.stdin.read())
    import _corvane

    module, name = header["table"].split(":")
    row = getattr(importlib.import_module(module), name)[header["row"]]
    steps = run_steps(_corvane, row, header["base"])
    if any(error is not None for _, error, _ in steps):
        _send({"warmup": steps})
        return
    limit = _address_space() + header["headroom"]
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    _send({"ready": limit})
    for case, path in header["cases"]:
        _send({"start": case})
        _send({"done": case, "steps": run_steps(_corvane, row, path)})


if __name__ == "__main__":
    _child_main()
