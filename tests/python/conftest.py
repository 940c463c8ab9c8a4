"""Shared pytest set-up: the freshly built modules come first on the import path."""

import os
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("CORVANE_BUILD_DIR", REPO / "build"))

# The build tree's modules (_corvane and the test-only _corvane_testing) win over any installed
# copy, so the tests always run the code just built.
sys.path.insert(0, str(BUILD_DIR / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parent))


@pytest.fixture(scope="session")
def corvane():
    import _corvane

    return _corvane


@pytest.fixture(scope="session")
def corvane_testing():
    import _corvane_testing

    return _corvane_testing
