"""The character language model's LSTM (one layer, one direction, input 100) three ways, on the
same weights and rows in one process, at the same intra-op thread count:

  kernel     the shared LSTM kernel (the test-only LstmStack), rows stopping at their lengths;
  packed     libtorch's LSTM over a packed sequence, as the eager references run it;
  segments   libtorch's dense LSTM run in segments of steps over the rows still going (the
             test-only LstmSegments, what CharLM runs at wide hidden sizes).

Rows are sentences of 6 to 40 words, 40 to 250 characters (uniform), sorted longest first, in
batches of 1, 8, 32 and 64 (`--batches`), at hidden 1024 (`--hidden` adds other widths). The
sides take turns: each runs once to warm up, then --repeat times; the best time counts, by the
wall clock and by the process's CPU time (at one thread on a loaded machine the CPU time is the
steadier measure: it leaves out the time the process waits for a core). The outputs are
compared with the packed run's, and for the segmented run the first and last row of each batch
also with the same rows run alone, bit for bit.

    python3 bench/python/charlm_lstm.py [--threads 1 4] [--repeat 3] [--hidden 1024 512]

The build's modules are taken from $CORVANE_BUILD_DIR/python (default build/python).
"""

from __future__ import annotations

import argparse
import os

import numpy as np
import torch
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

import bench_support  # noqa: F401  (first: puts the build on the import path)
import _corvane  # noqa: F401
import _corvane_testing
from timing import best_times

INPUT = 100


def bench(hidden: int, batch: int, repeat: int, rng: np.random.Generator):
    torch.manual_seed(0)
    lstm = torch.nn.LSTM(INPUT, hidden, batch_first=True).eval()
    params = [p.detach().contiguous().numpy() for p in lstm._flat_weights]
    kernel = _corvane_testing.LstmStack(params, INPUT, hidden, 1, 1)
    segments = _corvane_testing.LstmSegments(params, 1)
    lengths = sorted((int(n) for n in rng.integers(40, 251, batch)), reverse=True)
    longest = lengths[0]
    x = torch.randn(batch, longest, INPUT)
    x_numpy = x.numpy()

    def packed():
        with torch.inference_mode():
            sequence = pack_padded_sequence(x, torch.tensor(lengths), batch_first=True)
            return pad_packed_sequence(lstm(sequence)[0], batch_first=True,
                                       total_length=longest)[0].numpy()

    def on_kernel():
        return np.asarray(kernel.run(x_numpy, lengths)[0])

    def in_segments():
        return np.asarray(segments.run(x_numpy, lengths))

    expected = packed()
    differences = [float(np.abs(side() - expected).max()) for side in (on_kernel, in_segments)]
    batched = in_segments()
    exact = all(
        np.array_equal(segments.run(np.ascontiguousarray(x_numpy[b:b + 1, :lengths[b]]),
                                    [lengths[b]])[0], batched[b, :lengths[b]])
        for b in {0, batch - 1})
    times = best_times([on_kernel, packed, in_segments], repeat)
    return times, differences, exact, sum(lengths)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--hidden", type=int, nargs="+", default=[1024])
    parser.add_argument("--batches", type=int, nargs="+", default=[1, 8, 32, 64])
    args = parser.parse_args()
    print(f"torch {torch.__version__}, load {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'hidden':>6} {'threads':>7} {'batch':>5} {'chars':>6} | {'kernel':>8} {'packed':>8} "
          f"{'segments':>8} ms wall | {'kernel':>8} {'packed':>8} {'segments':>8} ms CPU | "
          f"{'seg/kernel':>10} {'seg/packed':>10} | {'diff kernel':>11} {'diff seg':>9} "
          f"{'alone=batch':>11}")
    for threads in args.threads:
        torch.set_num_threads(threads)
        for hidden in args.hidden:
            rng = np.random.default_rng(1)
            for batch in args.batches:
                times, differences, exact, chars = bench(hidden, batch, args.repeat, rng)
                (kw, kc), (pw, pc), (sw, sc) = times
                # At one thread the ratios come from CPU time, at more from the wall clock.
                k, p, s = (kc, pc, sc) if threads == 1 else (kw, pw, sw)
                print(f"{hidden:6} {threads:7} {batch:5} {chars:6} | {kw * 1e3:8.1f} "
                      f"{pw * 1e3:8.1f} {sw * 1e3:8.1f}         | {kc * 1e3:8.1f} "
                      f"{pc * 1e3:8.1f} {sc * 1e3:8.1f}        | {k / s:10.2f} {p / s:10.2f} | "
                      f"{differences[0]:11.1e} {differences[1]:9.1e} {str(exact):>11}",
                      flush=True)
    print(f"load {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
