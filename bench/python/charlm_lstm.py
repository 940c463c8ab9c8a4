"""The character language model's LSTM (a 100-character vocabulary embedded in 100 values, one
layer, one direction) three ways, on the same weights and rows in one process, at the same
intra-op thread count, each from the characters' ids to the states at the rows' word ends (every
sixth character, as words of five letters and a space):

  kernel     the shared LSTM kernel (the test-only LstmStack) on the ids, rows stopping at their
             lengths, writing only the picked states, as CharLM runs it;
  packed     libtorch's embedding, its LSTM over a packed sequence, then the word ends gathered,
             as the eager references run it;
  segments   libtorch's embedding, its dense LSTM run in segments of steps over the rows still
             going (the test-only LstmSegments, what CharLM runs for bundles that are not
             float32), then the word ends gathered.

Rows are sentences of 40 to 250 characters (uniform), sorted longest first, in batches of 1, 4,
16, 32 and 64 (`--batches`), at hidden 1024 (`--hidden` adds other widths). The sides take
turns: each runs once to warm up, then --repeat times; the best time counts, by the wall clock
and by the process's CPU time (at one thread on a loaded machine the CPU time is the steadier
measure: it leaves out the time the process waits for a core). The kernel's rate counts its
products (2 * 4H * (input + H) per character), over the CPU time at one thread and the wall time
at more, against torch.mm's rate on 2048 x 2048 matrices measured by the same clock at the same
thread count in the same run ("of sgemm"). The outputs are compared with the packed run's, and
for the segmented run the first and last row of each batch also with the same rows run alone,
bit for bit.

    taskset -c 6 python3 bench/python/charlm_lstm.py [--threads 1 2] [--repeat 3] [--hidden 1024 512]

With --sentences N (--batches with no value skips the table above) it also runs what one
encode_batch call of a tagger's batch runs: N sentences of 6 to 40 words of 1 to 12 characters
(a line feed, then each word's characters and a space: about 15 to 530 characters),
their states read at the word ends, at hidden 1024 (the first --hidden), on the kernel in
chunks of 64 sentences sorted longest first (as CharLM ran them, one kernel run per chunk) and
in one run over them all (as CharLM runs them now), and libtorch's packed LSTM in chunks of 64
(as the eager references run them). Each line gives the rate against sgemm and the share of
the row-steps that ran in steps of fewer than 16, 32 and 64 rows: for the chunks, the rows
still running in the chunk; for the one run, the rows in the kernel's slots (--slots, as the
kernel chooses them at one thread), replayed from the lengths.

    taskset -c 6 python3 bench/python/charlm_lstm.py --threads 1 --batches --sentences 200

--busy 7 runs a busy loop on core 7 meanwhile (a child process pinned there), as another
program on a shared machine would: with the benchmark pinned to cores 6 and 7, its threads then
share one of their two cores.

The build's modules are taken from $CORVANE_BUILD_DIR/python (default build/python).
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
import torch
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

import bench_support  # noqa: F401  (first: puts the build on the import path)
import _corvane  # noqa: F401
import _corvane_testing
from timing import best_times, busy_cores, sgemm_rate

INPUT = 100
VOCABULARY = 100


def bench(hidden: int, batch: int, repeat: int, rng: np.random.Generator):
    torch.manual_seed(0)
    lstm = torch.nn.LSTM(INPUT, hidden, batch_first=True).eval()
    embedding = torch.randn(VOCABULARY, INPUT)
    params = [p.detach().contiguous().numpy() for p in lstm._flat_weights]
    kernel = _corvane_testing.LstmStack(params, INPUT, hidden, 1, 1, embedding=embedding.numpy())
    segments = _corvane_testing.LstmSegments(params, 1)
    lengths = sorted((int(n) for n in rng.integers(40, 251, batch)), reverse=True)
    longest = lengths[0]
    ids = torch.from_numpy(rng.integers(0, VOCABULARY, (batch, longest)))
    ids_numpy = ids.numpy()
    picks = [(row, end) for row, length in enumerate(lengths) for end in range(5, length, 6)]
    rows = torch.tensor([row for row, _ in picks])
    ends = torch.tensor([end for _, end in picks])

    def packed():
        with torch.inference_mode():
            x = torch.nn.functional.embedding(ids, embedding)
            sequence = pack_padded_sequence(x, torch.tensor(lengths), batch_first=True)
            out = pad_packed_sequence(lstm(sequence)[0], batch_first=True, total_length=longest)[0]
            return out[rows, ends].numpy()

    def on_kernel():
        return np.asarray(kernel.run_picked(ids_numpy, lengths, picks))

    def segments_all():
        with torch.inference_mode():
            x = torch.nn.functional.embedding(ids, embedding).numpy()
        return np.asarray(segments.run(x, lengths)), x

    def in_segments():
        return segments_all()[0][rows.numpy(), ends.numpy()]

    expected = packed()
    differences = [float(np.abs(side() - expected).max()) for side in (on_kernel, in_segments)]
    batched, x_numpy = segments_all()
    exact = all(
        np.array_equal(segments.run(np.ascontiguousarray(x_numpy[b:b + 1, :lengths[b]]),
                                    [lengths[b]])[0], batched[b, :lengths[b]])
        for b in {0, batch - 1})
    times = best_times([on_kernel, packed, in_segments], repeat)
    return times, differences, exact, sum(lengths)


CHUNK = 64


def tagger_word_ends(count: int, rng: np.random.Generator) -> list[list[int]]:
    """The word ends of the tagger benchmark's sentences as CharLM reads them, longest sentence
    first: a line feed, then each word's characters and its space (a word's end)."""
    sentences = []
    for words in rng.integers(6, 41, count):
        ends = np.cumsum(rng.integers(1, 13, int(words)) + 1)
        sentences.append([int(end) for end in ends])
    return sorted(sentences, key=lambda ends: -ends[-1])


def chunk_rows_per_step(lengths: list[int]) -> list[int]:
    """The rows of every step of the sentences run in chunks of 64, sorted longest first."""
    ordered = sorted(lengths, reverse=True)
    rows = []
    for first in range(0, len(ordered), CHUNK):
        chunk = ordered[first:first + CHUNK]
        rows += [sum(length > step for length in chunk) for step in range(chunk[0])]
    return rows


def slot_rows_per_step(lengths: list[int], slots: int) -> list[int]:
    """The rows of every step of the sentences streamed through `slots` slots, longest first,
    a free slot taking the next sentence before the step."""
    queue = sorted(lengths, reverse=True)
    running: list[int] = []
    rows = []
    taken = 0
    while taken < len(queue) or running:
        while len(running) < slots and taken < len(queue):
            running.append(queue[taken])
            taken += 1
        rows.append(len(running))
        running = [left - 1 for left in running if left > 1]
    return rows


def below_shares(rows_per_step: list[int]) -> list[float]:
    """The share of the row-steps that ran in steps of fewer than 16, 32 and 64 rows."""
    total = sum(rows_per_step)
    return [sum(r for r in rows_per_step if r < limit) / total for limit in (16, 32, 64)]


def bench_sentences(hidden: int, count: int, slots: int, repeat: int, threads: int,
                    sgemm: float) -> None:
    rng = np.random.default_rng(2)
    torch.manual_seed(0)
    lstm = torch.nn.LSTM(INPUT, hidden, batch_first=True).eval()
    embedding = torch.randn(VOCABULARY, INPUT)
    params = [p.detach().contiguous().numpy() for p in lstm._flat_weights]
    kernel = _corvane_testing.LstmStack(params, INPUT, hidden, 1, 1, embedding=embedding.numpy())
    ends = tagger_word_ends(count, rng)
    lengths = [sentence[-1] + 1 for sentence in ends]
    ids = rng.integers(0, VOCABULARY, (count, lengths[0]))
    chunks = [range(first, min(first + CHUNK, count)) for first in range(0, count, CHUNK)]

    def chunk_picks(chunk):
        return [(row - chunk.start, end) for row in chunk for end in ends[row]]

    def kernel_chunks():
        return np.concatenate([np.asarray(kernel.run_picked(
            np.ascontiguousarray(ids[chunk.start:chunk.stop, :lengths[chunk.start]]),
            lengths[chunk.start:chunk.stop], chunk_picks(chunk))) for chunk in chunks])

    every_pick = [(row, end) for row in range(count) for end in ends[row]]

    def kernel_all():
        return np.asarray(kernel.run_picked(ids, lengths, every_pick))

    def packed_chunks():
        outputs = []
        with torch.inference_mode():
            for chunk in chunks:
                width = lengths[chunk.start]
                x = torch.nn.functional.embedding(
                    torch.from_numpy(ids[chunk.start:chunk.stop, :width]), embedding)
                sequence = pack_padded_sequence(x, torch.tensor(lengths[chunk.start:chunk.stop]),
                                                batch_first=True)
                out = pad_packed_sequence(lstm(sequence)[0], batch_first=True,
                                          total_length=width)[0]
                picks = chunk_picks(chunk)
                outputs.append(out[[r for r, _ in picks], [e for _, e in picks]].numpy())
        return np.concatenate(outputs)

    expected = packed_chunks()
    chunked, whole = kernel_chunks(), kernel_all()
    difference = float(np.abs(whole - expected).max())
    times = best_times([kernel_chunks, kernel_all, packed_chunks], repeat)
    flops = sum(lengths) * 2 * 4 * hidden * (INPUT + hidden)
    print(f"{count} sentences of {min(lengths)} to {max(lengths)} characters ({sum(lengths)} in "
          f"all), hidden {hidden}, {threads} threads; chunks equal one run bit for bit: "
          f"{np.array_equal(chunked, whole)}; largest difference from packed {difference:.1e}")
    shares = {"kernel, chunks of 64": below_shares(chunk_rows_per_step(lengths)),
              "kernel, one run": below_shares(slot_rows_per_step(lengths, slots)),
              "packed, chunks of 64": below_shares(chunk_rows_per_step(lengths))}
    packed_time = times[2][0 if threads > 1 else 1]
    print(f"{'':22} {'ms wall':>8} {'ms CPU':>8} {'GFLOP/s':>8} {'of sgemm':>8} "
          f"{'packed/this':>11} | row-steps in steps of < 16, 32, 64 rows")
    for (name, below), (wall, cpu) in zip(shares.items(), times):
        seconds = cpu if threads == 1 else wall
        print(f"{name:22} {wall * 1e3:8.1f} {cpu * 1e3:8.1f} {flops / seconds / 1e9:8.1f} "
              f"{flops / seconds / sgemm:8.2f} {packed_time / seconds:11.2f} | "
              + " ".join(f"{share:5.1%}" for share in below), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--hidden", type=int, nargs="+", default=[1024])
    parser.add_argument("--batches", type=int, nargs="*", default=[1, 4, 16, 32, 64])
    parser.add_argument("--sentences", type=int, default=0)
    parser.add_argument("--slots", type=int, default=64)
    parser.add_argument("--busy", type=int, nargs="*", default=[],
                        help="cores that run a busy loop meanwhile (one child process each)")
    args = parser.parse_args()
    with busy_cores(args.busy):
        run(args)


def run(args: argparse.Namespace) -> None:
    print(f"torch {torch.__version__}, load {' '.join(f'{x:.1f}' for x in os.getloadavg())}, "
          f"cores {sorted(os.sched_getaffinity(0))}, busy loops on {args.busy or 'none'}")
    print(f"{'hidden':>6} {'threads':>7} {'batch':>5} {'chars':>6} | {'kernel':>8} {'packed':>8} "
          f"{'segments':>8} ms wall | {'kernel':>8} {'packed':>8} {'segments':>8} ms CPU | "
          f"{'packed/kernel':>13} {'seg/kernel':>10} | {'GFLOP/s':>7} {'of sgemm':>8} | "
          f"{'diff kernel':>11} {'diff seg':>9} {'alone=batch':>11}")
    for threads in args.threads:
        torch.set_num_threads(threads)
        clock = time.process_time if threads == 1 else time.perf_counter
        sgemm = sgemm_rate(clock=clock)
        print(f"sgemm at {threads} threads: {sgemm / 1e9:.1f} GFLOP/s", flush=True)
        for hidden in args.hidden:
            rng = np.random.default_rng(1)
            for batch in args.batches:
                times, differences, exact, chars = bench(hidden, batch, args.repeat, rng)
                (kw, kc), (pw, pc), (sw, sc) = times
                # At one thread the ratios and the rate come from CPU time, at more from the
                # wall clock.
                k, p, s = (kc, pc, sc) if threads == 1 else (kw, pw, sw)
                rate = chars * 2 * 4 * hidden * (INPUT + hidden) / k
                print(f"{hidden:6} {threads:7} {batch:5} {chars:6} | {kw * 1e3:8.1f} "
                      f"{pw * 1e3:8.1f} {sw * 1e3:8.1f}         | {kc * 1e3:8.1f} "
                      f"{pc * 1e3:8.1f} {sc * 1e3:8.1f}        | {p / k:13.2f} {s / k:10.2f} | "
                      f"{rate / 1e9:7.1f} {rate / sgemm:8.2f} | "
                      f"{differences[0]:11.1e} {differences[1]:9.1e} {str(exact):>11}",
                      flush=True)
        if args.sentences:
            bench_sentences(args.hidden[0], args.sentences, args.slots, args.repeat, threads,
                            sgemm)
        print(f"sgemm at {threads} threads, after: {sgemm_rate(clock=clock) / 1e9:.1f} GFLOP/s",
              flush=True)
    print(f"load {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
