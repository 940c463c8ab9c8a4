#!/usr/bin/env bash
# Installs what is missing on a fresh machine and builds everything. Safe to run again: every
# step is skipped or incremental when its work is already done.
#   BUILD_DIR   build tree (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PYTHON=${PYTHON:-python3}

# Debian packages: ICU, RE2, GoogleTest, Google Benchmark, and the Unicode 15.0 character
# database (unicode-data) that the table generators in tools/ read.
missing=()
for package in libicu-dev libre2-dev libgtest-dev libbenchmark-dev unicode-data; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "== installing ${missing[*]}"
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
    { $sudo apt-get update -qq && $sudo apt-get install -y -qq "${missing[@]}"; }
fi

# Python packages, pinned in one file (torch comes from the CPU wheel on disk).
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore -r requirements.txt

# Configure once, then build incrementally.
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
    -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD_DIR"

# Make the built module importable from anywhere: a .pth file points site-packages at the
# build tree's python/ directory.
site=$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$(cd "$BUILD_DIR/python" && pwd)" > "$site/corvane-build.pth"
