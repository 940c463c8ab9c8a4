"""The shared LSTM kernel (through the test-only LstmStack) against libtorch's LSTM over packed
sequences, as the Python references run it, on the same weights and rows in one process, at the
same intra-op thread count.

Shapes: the character language models (input 100, hidden 1024, one layer, forward only, rows of
~150 steps, 1 to 64 rows), the word LSTMs of the tagger, the parser and the seq2seq encoder
(hidden 400 and 200, bidirectional, one to three layers, rows of ~25 steps, 16 to 250 rows), and
the tokenizer's (input 41, hidden 64, bidirectional, rows of ~300 steps). Lengths vary within
+-20% around the stated steps. Each side runs once to warm up, then --repeat times, alternating;
the best time counts, and the outputs are compared. Each run is timed by the wall clock and by
the process's CPU time: on a loaded machine the CPU time of a one-thread run moves much less
than the wall time (it leaves out the time the process waits for a core), so at one thread the
ratio is taken from CPU time. The FLOP rate counts the products only (2 * 4H * (input + H) per
direction per step), over the CPU time at one thread and the wall time at more; "of sgemm"
compares it with torch.mm's rate on 2048 x 2048 matrices at the same thread count and by the
same clock, measured before each thread count's runs (and printed again after them).

    taskset -c 6 python3 bench/python/lstm_kernel.py [--threads 1 2] [--repeat 5] [--shapes "char LM" ...]

The build's modules are taken from $CORVANE_BUILD_DIR/python (default build/python).
"""

from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence  # noqa: E402

import bench_support  # noqa: E402,F401  (first: puts the build on the import path)
import _corvane  # noqa: E402,F401
import _corvane_testing  # noqa: E402
from timing import best_times, sgemm_rate  # noqa: E402

# (label, input size, hidden, layers, directions, steps, batch sizes)
SHAPES = [
    ("char LM", 100, 1024, 1, 1, 150, (1, 4, 16, 32, 64)),
    ("word 400 x1", 400, 400, 1, 2, 25, (16, 32, 64, 128, 250)),
    ("word 400 x3", 400, 400, 3, 2, 25, (16, 32, 64, 128, 250)),
    ("word 200 x1", 200, 200, 1, 2, 25, (16, 32, 64, 128, 250)),
    ("word 200 x2", 200, 200, 2, 2, 25, (16, 32, 64, 128, 250)),
    ("tokenizer", 41, 64, 1, 2, 300, (1, 32)),
]


def bench_shape(label, input_size, hidden, layers, directions, steps, batch, repeat, rng):
    torch.manual_seed(0)
    lstm = torch.nn.LSTM(input_size, hidden, num_layers=layers, batch_first=True,
                         bidirectional=directions == 2).eval()
    params = [p.detach().contiguous() for p in lstm._flat_weights]
    native = _corvane_testing.LstmStack([p.numpy() for p in params], input_size, hidden, layers,
                                        directions)
    lengths = [int(x) for x in rng.integers(int(steps * 0.8), int(steps * 1.2) + 1, batch)]
    longest = max(lengths)
    x = torch.randn(batch, longest, input_size)
    x_numpy = x.numpy()

    def eager():
        with torch.inference_mode():
            packed = pack_padded_sequence(x, torch.tensor(lengths), batch_first=True,
                                          enforce_sorted=False)
            out, _ = lstm(packed)
            return pad_packed_sequence(out, batch_first=True, total_length=longest)[0]

    def ours():
        return native.run(x_numpy, lengths)[0]

    difference = float(np.abs(np.asarray(ours()) - eager().numpy()).max())
    eager_times, native_times = best_times([eager, ours], repeat)
    flops = 0
    for layer in range(layers):
        width = input_size if layer == 0 else directions * hidden
        flops += directions * sum(lengths) * 2 * 4 * hidden * (width + hidden)
    return eager_times, native_times, flops, difference


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--shapes", nargs="*", help="labels to run (default: all)")
    args = parser.parse_args()
    print(f"torch {torch.__version__}, load {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'shape':14} {'threads':>7} {'batch':>5} {'at::lstm ms':>11} {'kernel ms':>9} "
          f"{'ratio':>6} {'at::lstm CPU ms':>15} {'kernel CPU ms':>13} {'CPU ratio':>9} "
          f"{'kernel GFLOP/s':>14} {'of sgemm':>8} {'max diff':>9}")
    for threads in args.threads:
        torch.set_num_threads(threads)
        clock = time.process_time if threads == 1 else time.perf_counter
        sgemm = sgemm_rate(clock=clock)
        print(f"sgemm at {threads} threads: {sgemm / 1e9:.1f} GFLOP/s", flush=True)
        for label, input_size, hidden, layers, directions, steps, batches in SHAPES:
            if args.shapes and label not in args.shapes:
                continue
            rng = np.random.default_rng(1)
            for batch in batches:
                (eager_wall, eager_cpu), (native_wall, native_cpu), flops, difference = bench_shape(
                    label, input_size, hidden, layers, directions, steps, batch, args.repeat, rng)
                rate = flops / (native_cpu if threads == 1 else native_wall)
                print(f"{label:14} {threads:7} {batch:5} {eager_wall * 1e3:11.2f} "
                      f"{native_wall * 1e3:9.2f} {eager_wall / native_wall:6.2f} "
                      f"{eager_cpu * 1e3:15.2f} {native_cpu * 1e3:13.2f} "
                      f"{eager_cpu / native_cpu:9.2f} {rate / 1e9:14.1f} {rate / sgemm:8.2f} "
                      f"{difference:9.1e}", flush=True)
        later = sgemm_rate(clock=clock)
        print(f"sgemm at {threads} threads, after: {later / 1e9:.1f} GFLOP/s", flush=True)
    print(f"load {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
