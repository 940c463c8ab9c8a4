"""Shared pytest set-up: the freshly built modules come first on the import path.

The tests sit in one directory per area (core, shared, text, syntax, analysis, pipeline, fuzz);
what several areas use are the packages beside them: fixtures (bundle generators, the pipeline
tests' model directory, documents and texts), checks and reference (the eager implementations
the engine is compared with)."""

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


@pytest.fixture(scope="module")
def one_torch_thread():
    """Runs a module's tests with one intra-op thread: small models gain nothing from threads,
    and on a loaded machine idle pool threads slow every operation down. The native models
    share this libtorch and its setting."""
    import torch

    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture(scope="session")
def model_dir(tmp_path_factory):
    """The pipeline tests' model directory (pipeline_models.py), written once per session; tests
    only read it. Tests that need a directory of their own define their own ``model_dir``."""
    from fixtures.pipeline_models import write_pipeline_models

    directory = tmp_path_factory.mktemp("models")
    write_pipeline_models(directory)
    return directory


# AOTInductor packages take seconds to compile: each is built once per session, and only when a
# test asks for it (aoti_models.py).
# The model directory of the pipeline tests holds the same encoder package, so both come from
# one scratch directory of the process.
@pytest.fixture(scope="session")
def probe_package():
    """A package whose output row i is (input id, position i within the call, mask value)."""
    from fixtures.aoti_models import process_package

    return process_package("probe", None)


@pytest.fixture(scope="session")
def encoder_package():
    """A one-layer encoder of hidden size 16 over 64 token ids."""
    from fixtures.aoti_models import TEST_ENCODER, process_package

    return process_package("encoder", TEST_ENCODER)

