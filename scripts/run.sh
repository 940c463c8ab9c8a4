#!/usr/bin/env bash
# Sets everything up, then runs the main job: annotate a sample text and print CoNLL-U. Arguments
# go to examples/annotate.py (a text of one's own, --model-dir, --processors, --lang; --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
exec "${PYTHON:-python3}" examples/annotate.py "$@"
