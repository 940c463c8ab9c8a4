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


# AOTInductor packages take seconds to compile: each is built once per session, and only when a
# test asks for it (aoti_models.py).
@pytest.fixture(scope="session")
def probe_package(tmp_path_factory):
    """A package whose output row i is (input id, position i within the call, mask value)."""
    from aoti_models import cached_package

    return cached_package("probe", None, tmp_path_factory.mktemp("aoti"))


@pytest.fixture(scope="session")
def encoder_package(tmp_path_factory):
    """A one-layer encoder of hidden size 16 over 64 token ids."""
    from aoti_models import TEST_ENCODER, cached_package

    return cached_package("encoder", TEST_ENCODER, tmp_path_factory.mktemp("aoti"))
