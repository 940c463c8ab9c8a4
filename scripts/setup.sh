#!/usr/bin/env bash
# Installs what is missing on a fresh machine and builds. Safe to run again: every step is
# skipped or incremental when its work is already done.
#   setup.sh                everything: the module, the C++ tests, the test-only module, and the
#                           packages the tests use (what scripts/test.sh needs)
#   setup.sh --module-only  the `_corvane` module and the packages it and the example need (what
#                           scripts/run.sh needs)
#   BUILD_DIR   build tree (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PYTHON=${PYTHON:-python3}

case "${1:-}" in
  "") scope=all ;;
  --module-only) scope=module ;;
  *) echo "usage: $0 [--module-only]" >&2; exit 2 ;;
esac

# Debian packages: ICU and RE2 for the module; for the tests also GoogleTest, Google Benchmark
# and the Unicode 15.0 character database (unicode-data) that the table generators in tools/
# read (a test runs them).
packages=(libicu-dev libre2-dev)
[ "$scope" = module ] || packages+=(libgtest-dev libbenchmark-dev unicode-data)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "== installing ${missing[*]}"
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
    { $sudo apt-get update -qq && $sudo apt-get install -y -qq "${missing[@]}"; }
fi

# Python packages, pinned: the build's and the module's in requirements.txt (torch comes from the
# CPU wheel on disk), the tests' own in requirements-test.txt.
requirements=(-r requirements.txt)
[ "$scope" = module ] || requirements+=(-r requirements-test.txt)
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore "${requirements[@]}"

# Configure once, then build incrementally. A tree first configured for the module alone leaves
# the tests out (they would need GoogleTest); setting up everything turns them on in that same
# tree, so the module's objects are reused.
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  tests=ON
  [ "$scope" = all ] || tests=OFF
  cmake -S . -B "$BUILD_DIR" -G Ninja -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
    -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=$tests
elif [ "$scope" = all ] && grep -qx 'CORVANE_BUILD_TESTS:BOOL=OFF' "$BUILD_DIR/CMakeCache.txt"; then
  cmake -S . -B "$BUILD_DIR" -DCORVANE_BUILD_TESTS=ON
fi
if [ "$scope" = all ]; then
  cmake --build "$BUILD_DIR"
else
  cmake --build "$BUILD_DIR" --target _corvane
fi

# Make the built module importable from anywhere: a .pth file points site-packages at the
# build tree's python/ directory.
site=$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$(cd "$BUILD_DIR/python" && pwd)" > "$site/corvane-build.pth"
