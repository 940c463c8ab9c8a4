#!/usr/bin/env bash
# Sets up what the main job needs, then runs it: annotate a sample text and print CoNLL-U.
# Arguments go to examples/annotate.py (a text of one's own, --model-dir, --processors, --lang,
# --package; --help). The example runs in the caller's directory, so a relative --model-dir means
# what it says where the command was typed.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup.sh" --module-only >&2
exec "${PYTHON:-python3}" "$repo/examples/annotate.py" "$@"
