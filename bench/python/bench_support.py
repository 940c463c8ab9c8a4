"""Where the benchmarks find what they run: the repository, the build whose modules they time
(``$CORVANE_BUILD_DIR``, by default the repository's build/), the build of the C++ benchmarks
(``$BENCH_DIR``, by default build-bench/) and tests/python, whose ``fixtures`` generate the
bundles and whose ``reference`` package holds the eager implementations timed beside the engine.

Importing this module puts the build's Python modules (``_corvane``, ``_corvane_testing``) and
tests/python first on the import path, so a benchmark times the code just built, not an installed
copy."""

from __future__ import annotations

import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("CORVANE_BUILD_DIR", REPO / "build"))
BENCH_BUILD = Path(os.environ.get("BENCH_DIR", REPO / "build-bench"))
TESTS = REPO / "tests" / "python"

for _directory in (str(TESTS), str(BUILD / "python")):
    if _directory not in sys.path:
        sys.path.insert(0, _directory)
