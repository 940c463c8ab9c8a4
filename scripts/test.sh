#!/usr/bin/env bash
# Sets everything up, then runs every test: C++ through ctest (the regular build and a
# sanitizer build of the core), Python through pytest. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
PYTHON=${PYTHON:-python3}
JOBS=$(nproc)

bash scripts/setup.sh || exit 1

status=0
echo "== C++ tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" || status=1

echo "== C++ core tests under AddressSanitizer and UndefinedBehaviorSanitizer"
if [ ! -f "$ASAN_BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$ASAN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
    -DCORVANE_CORE_ONLY=ON -DCORVANE_SANITIZE=address,undefined >/dev/null || status=1
fi
cmake --build "$ASAN_BUILD_DIR" && ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j "$JOBS" || status=1

echo "== Python tests"
CORVANE_BUILD_DIR="$PWD/$BUILD_DIR" "$PYTHON" -m pytest tests/python -q -ra || status=1

exit $status
