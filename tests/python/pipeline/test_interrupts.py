"""Ctrl-C during a long native call: a child process (interrupted_calls.py) starts a call that
would run for seconds, the test sends it SIGINT, and the call must end within a second with the
exception the signal handler raised; afterwards the same object must still give the results of a
fresh one. A handler that does not raise runs during the call and lets it finish."""

from __future__ import annotations

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR

HERE = Path(__file__).resolve().parent

STARTUP_SECONDS = 180  # importing the engine and timing the small input, on a loaded machine
SIGNAL_AFTER = 0.3  # seconds into the call
STOP_WITHIN = 1.0


class Child:
    """A running interrupted_calls.py whose reports arrive on a queue, each with the moment it
    arrived."""

    def __init__(self, model_dir: Path, call: str, handler: str, seconds: float):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD_DIR / "python"), str(HERE)]),
                   OMP_NUM_THREADS="1")
        self.process = subprocess.Popen(
            [sys.executable, str(HERE / "interrupted_calls.py"), str(model_dir), call, handler,
             "--seconds", str(seconds)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.reports: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.process.stdout:
            self.reports.put((time.monotonic(), json.loads(line)))
        self.reports.put((time.monotonic(), None))

    def next_report(self, timeout: float) -> tuple[float, dict]:
        try:
            arrived, report = self.reports.get(timeout=timeout)
        except queue.Empty:
            self.process.kill()
            pytest.fail(f"no report from the child within {timeout} s")
        if report is None:
            self.process.wait()
            pytest.fail(f"the child ended early: {self.process.stderr.read()}")
        return arrived, report

    def interrupt_once_started(self) -> tuple[float, dict]:
        """Sends SIGINT a moment into the long call; returns the seconds until the call's outcome
        arrived, and the outcome."""
        _, started = self.next_report(STARTUP_SECONDS)
        assert started["event"] == "started"
        time.sleep(SIGNAL_AFTER)
        sent = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        arrived, outcome = self.next_report(started["expected_seconds"] * 10)
        return arrived - sent, outcome

    def finish(self) -> dict:
        _, rerun = self.next_report(60)
        assert self.process.wait(timeout=60) == 0, self.process.stderr.read()
        return rerun


@pytest.fixture
def child(model_dir):
    children = []

    def start(call: str, handler: str = "default", seconds: float = 4.0) -> Child:
        children.append(Child(model_dir, call, handler, seconds))
        return children[-1]

    yield start
    for running in children:
        if running.process.poll() is None:
            running.process.kill()
            running.process.wait()


@pytest.mark.parametrize(
    "call", ["bulk_process", "one_document", "entities", "constituency", "classify_many",
             "segment_many"])
def test_ctrl_c_stops_a_long_call_within_a_second(child, call):
    running = child(call)
    delay, outcome = running.interrupt_once_started()
    assert outcome["event"] == "stopped", outcome
    assert outcome["type"] == "KeyboardInterrupt"
    assert delay < STOP_WITHIN
    # Stopped, not finished: the call was sized to run for four seconds.
    assert outcome["call_seconds"] < SIGNAL_AFTER + STOP_WITHIN
    assert running.finish() == {"event": "rerun", "same": True}


def test_a_handler_of_the_programs_own_raises_its_own_exception(child):
    running = child("bulk_process", handler="raise")
    delay, outcome = running.interrupt_once_started()
    assert (outcome["event"], outcome["type"], outcome["message"]) == (
        "stopped", "OwnStop", "stop requested")
    assert delay < STOP_WITHIN
    assert running.finish() == {"event": "rerun", "same": True}


def test_a_handler_that_does_not_raise_runs_during_the_call_and_lets_it_finish(child):
    # A call sized well past the signal, so that a loaded machine's timing cannot end it first.
    running = child("one_document", handler="record", seconds=6.0)
    _, outcome = running.interrupt_once_started()
    assert outcome["event"] == "completed", outcome
    [handled] = outcome["handler_seconds"]
    # It ran soon after the signal, long before the call returned.
    assert handled < SIGNAL_AFTER + STOP_WITHIN < outcome["call_seconds"]
    assert running.finish() == {"event": "rerun", "same": True}
