"""Opens a 200 MB bundle with 500 tensors without and with checksum verification, and compares
the engine's SHA-256 throughput with sha256sum on the same tensor file, in one run.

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

from bench_support import BENCH_BUILD  # first: puts tests/python on the import path
from fixtures.bundle_writer import write_bundle
from timing import best_time

TENSORS = 500
TOTAL_BYTES = 200_000_000


def main() -> int:
    binary = BENCH_BUILD / "bench" / "bundle_open"
    if not binary.exists():
        print(f"missing {binary}: build the benchmarks first (bench/README.md)", file=sys.stderr)
        return 1
    rng = np.random.default_rng(0)
    per_tensor = TOTAL_BYTES // TENSORS // 4
    with tempfile.TemporaryDirectory() as scratch:
        root = write_bundle(
            Path(scratch) / "bundle", processor="pos", assets={"config": {"hidden_dim": 400}},
            tensors=[(f"layer{i}.weight", rng.standard_normal(per_tensor, dtype=np.float32))
                     for i in range(TENSORS)])
        tensor_file = root / "tensors.bin"
        size_mb = tensor_file.stat().st_size / 1e6

        hash_with_sha256sum = lambda: subprocess.run(  # noqa: E731
            ["sha256sum", str(tensor_file)], check=True, capture_output=True)
        sha256sum_seconds, _ = best_time(hash_with_sha256sum, 3, warm_up=False)
        sha256sum_mb_s = size_mb / sha256sum_seconds

        result = subprocess.run(
            [str(binary), "--benchmark_format=json"],
            env={**os.environ, "CORVANE_BENCH_BUNDLE": str(root)},
            check=True, capture_output=True, text=True)
    reports = {r["name"].split("/")[0]: r for r in json.loads(result.stdout)["benchmarks"]}
    plain = reports["BM_OpenBundle"]
    verified = reports["BM_OpenBundleVerified"]
    hashing = reports["BM_Sha256TensorFile"]
    portable = reports["BM_Sha256PortableRounds"]

    print(f"bundle: {size_mb:.1f} MB tensor file, {TENSORS} tensors")
    print(f"open without verification: {plain['real_time']:.3f} ms")
    print(f"open with verification:    {verified['real_time']:.1f} ms "
          f"({verified['bytes_per_second'] / 1e6:.0f} MB/s over every hashed byte: "
          "the assets, the whole tensor file, then each tensor again)")
    print(f"corvane SHA-256 of the tensor file: {hashing['bytes_per_second'] / 1e6:8.1f} MB/s")
    print(f"corvane portable rounds alone:      {portable['bytes_per_second'] / 1e6:8.1f} MB/s")
    print(f"sha256sum of the tensor file:       {sha256sum_mb_s:8.1f} MB/s (best of 3, "
          "process start included)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
