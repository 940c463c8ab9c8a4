"""Parses a 20 MB assets-like JSON file (vocabularies of 200,000 entries) with the engine's
reader and with Python's json.loads, in one run, and prints both throughputs in MB/s.

Build the C++ benchmark first (bench/README.md); BENCH_DIR names its build directory.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from bench_support import BENCH_BUILD
from timing import best_time

ENTRIES = 200_000
VOCABULARIES = 3  # each in both stored forms: about 20 MB in all


def word(rng: np.random.Generator, i: int) -> str:
    letters = "abcdefghijklmnopqrstuvwxyzäöüéñçøß"
    length = int(rng.integers(1, 8))
    return "".join(letters[k] for k in rng.integers(0, len(letters), length)) + str(i)


def assets_text() -> str:
    rng = np.random.default_rng(0)
    assets: dict = {"config": {"hidden_dim": 400, "dropout": 0.33, "lowercase": True,
                               "char_emb_dim": 100, "model_type": "tagger"}, "vocab": {}}
    for n in range(VOCABULARIES):
        units = [word(rng, i) for i in range(ENTRIES - 2)]
        rng.shuffle(units)
        units = ["<PAD>", "<UNK>"] + units
        assets["vocab"][f"vocab{n}"] = {
            "_id2unit": units, "_unit2id": {u: i for i, u in enumerate(units)}}
    return json.dumps(assets, ensure_ascii=False)


def main() -> int:
    binary = BENCH_BUILD / "bench" / "json_parse"
    if not binary.exists():
        print(f"missing {binary}: build the benchmarks first (bench/README.md)", file=sys.stderr)
        return 1
    text = assets_text()
    data = text.encode()
    megabytes = len(data) / 1e6
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(scratch) / "assets.json"
        path.write_bytes(data)
        result = subprocess.run(
            [str(binary), "--benchmark_format=json"],
            env={**os.environ, "CORVANE_BENCH_JSON": str(path)},
            check=True, capture_output=True, text=True)
    report = json.loads(result.stdout)["benchmarks"][0]
    native_mb_s = report["bytes_per_second"] / 1e6

    python_seconds, _ = best_time(lambda: json.loads(text), 5, warm_up=False)
    python_mb_s = megabytes / python_seconds

    print(f"assets JSON: {megabytes:.1f} MB, {ENTRIES} entries per vocabulary")
    print(f"corvane parse_json: {native_mb_s:8.1f} MB/s ({report['real_time']:.1f} ms)")
    print(f"Python json.loads:  {python_mb_s:8.1f} MB/s ({python_seconds * 1e3:.1f} ms, best of 5)")
    print(f"ratio: {native_mb_s / python_mb_s:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
