"""The dependency parser on single long sentences: time and peak resident memory for each
sentence length, and the share of each stage (encoder, scorers, tree decoding, relation repair),
at one intra-op thread by default.

Bundles ("--scores"): "peaked", the realistic parser of depparse_pipeline.py (HighwayLSTM of
three layers of hidden 400, deep biaffine scorers of hidden 400, 40 relations, its own character
language models of hidden 1024), whose scores are peaked; "flat", the same parser with its
scorers' bilinear weights scaled by 0.05 (a word's best head has about 1% of the probability,
its best relation about 10%); "periods", the peaked parser on a sentence of nothing but periods
(rows alike, scores full of ties); "tests", the tests' small random parser (depparse_bundles.py
with its defaults), whose trees give heads many dependents of one relation group, so that the
relation repair runs its five passes. Each length runs in a fresh process (so the peak is its
own), through `DepparseProcessor.bulk_process` (after a warm-up on its first ten words) under
libtorch's profiler, which times the stages the parser names for it ("depparse.encoder",
"depparse.scorers", "depparse.tree", "depparse.repair"; a build without the last two reports
them together as "depparse.decode"). Pin it to one core and compare runs at similar loads: on
a shared machine the same build's encoder has taken from 35 to 70 ms a word from run to run.

    taskset -c 7 python3 bench/python/depparse_long.py [--words 100,300,1000,2000,5000]
        [--scores peaked,flat,tests,periods] [--threads 1] [--build DIR] [--repairs]
        [--timeout 1800]

--build runs another build's module (default: this repository's build/); --repairs also counts
the relation repair's passes and tree decodings with the test module's probe (one more parse).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_support import BUILD  # also puts tests/python on the import path
from timing import timed

STAGES = ("depparse.encoder", "depparse.scorers", "depparse.tree", "depparse.repair",
          "depparse.decode")
FLAT_SCALE = 0.05  # times the realistic bundle's scorer weights


def child(options) -> None:
    """Parses one sentence and prints one JSON line: seconds, peak RSS and stage seconds."""
    import resource

    sys.path.insert(0, str(Path(options.build) / "python"))
    import torch
    from torch.profiler import ProfilerActivity, profile

    torch.set_num_threads(options.threads)
    import _corvane

    processor = _corvane.DepparseProcessor(options.bundle)
    loaded = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    words = json.loads(Path(options.sentence).read_text())

    def document_of(words):
        return _corvane.Document.from_dict([[
            {"id": i + 1, "text": text, "lemma": lemma, "upos": upos, "xpos": xpos}
            for i, (text, lemma, upos, xpos) in enumerate(words)]])

    processor.bulk_process([document_of(words[:10])])  # first-call costs stay out of the figure
    document = document_of(words)
    with profile(activities=[ProfilerActivity.CPU]) as recorded:
        elapsed, _ = timed(lambda: processor.bulk_process([document]))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    stages = {event.key: event.cpu_time_total / 1e6 for event in recorded.key_averages()
              if event.key in STAGES}
    roots = sum(1 for w in document.sentences[0].words if w.head == 0)
    result = {"seconds": elapsed, "peak_mb": peak, "loaded_mb": loaded, "stages": stages,
              "roots": roots}
    if options.repairs:
        import _corvane_testing

        probe = _corvane_testing.DepparsePlanProbe(options.bundle)
        (passes, decodings), = probe.repairs([[tuple(w) for w in words]])
        result.update(passes=passes, decodings=decodings)
    print(json.dumps(result), flush=True)


def bundles(directory: Path, names: list[str]) -> dict[str, Path]:
    import numpy as np

    from depparse_pipeline import LETTERS, parser_model, pretrained_words
    from fixtures.depparse_bundles import depparse_model
    from fixtures.model_fixtures import random_words

    written = {}
    if "tests" in names:
        written["tests"] = depparse_model(np.random.default_rng(3)).write(directory / "tests")
    if not {"peaked", "flat", "periods"} & set(names):
        return written
    rng = np.random.default_rng(0)
    vocabulary = sorted(set(random_words(rng, 20_000, chars=LETTERS, max_length=12)))
    parser = parser_model(rng, vocabulary, pretrained_words(rng))
    for name in ("peaked", "flat"):
        if name not in names and not (name == "peaked" and "periods" in names):
            continue
        content = parser
        if name == "flat":
            content = parser.copy()
            for scorer in ("unlabeled", "deprel"):
                for tensor in ("scorer.W_bilin.weight", "scorer.W_bilin.bias"):
                    key = f"{scorer}.{tensor}"
                    content.tensors[key] = content.tensors[key] * np.float32(FLAT_SCALE)
        written[name] = content.write(directory / name)
    if "periods" in names:
        written["periods"] = written["peaked"]
    return written


def sentence_of(bundle: str, words: int, seed: int) -> list[tuple]:
    """Words of the bundle's vocabulary with a lemma and tags."""
    import numpy as np

    from depparse_pipeline import LETTERS, UPOS, XPOS
    from fixtures.depparse_bundles import random_tagged_sentences
    from fixtures.model_fixtures import random_words

    rng = np.random.default_rng(seed)
    if bundle == "tests":
        return random_tagged_sentences(rng, 1, min_words=words, max_words=words)[0]
    if bundle == "periods":
        return [(".", ".", UPOS[0], XPOS[0])] * words
    vocabulary = sorted(set(random_words(np.random.default_rng(0), 20_000, chars=LETTERS,
                                         max_length=12)))
    sentence = []
    for _ in range(words):
        text = vocabulary[int(rng.integers(len(vocabulary)))]
        sentence.append((text, text.lower(), UPOS[int(rng.integers(len(UPOS)))],
                         XPOS[int(rng.integers(len(XPOS)))]))
    return sentence


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--words", default="100,300,1000,2000,5000")
    options.add_argument("--scores", default="peaked,flat,tests")
    options.add_argument("--threads", type=int, default=1)
    options.add_argument("--build", default=BUILD)
    options.add_argument("--repairs", action="store_true")
    options.add_argument("--timeout", type=float, default=1800.0)
    options.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    options.add_argument("--bundle", help=argparse.SUPPRESS)
    options.add_argument("--sentence", help=argparse.SUPPRESS)
    args = options.parse_args()
    if args.child:
        child(args)
        return

    lengths = [int(w) for w in args.words.split(",")]
    names = args.scores.split(",")
    cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    print(f"build {args.build}; threads {args.threads}; cores {cores}; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        written = bundles(directory, names)
        print(f"{'scores':7} {'words':>5} {'seconds':>8} {'ms/word':>8} {'peak MB':>8} "
              f"{'loaded':>7}  encoder scorers    tree  repair  decode  passes decodings  load",
              flush=True)
        for score_name in names:
            bundle = written[score_name]
            for words in lengths:
                sentence = directory / f"sentence-{score_name}-{words}.json"
                sentence.write_text(json.dumps(sentence_of(score_name, words, seed=words)))
                command = [sys.executable, __file__, "--child", "--bundle", str(bundle),
                           "--sentence", str(sentence), "--threads", str(args.threads),
                           "--build", str(args.build)] + (["--repairs"] if args.repairs else [])
                try:
                    output = subprocess.run(command, check=True, capture_output=True, text=True,
                                            timeout=args.timeout).stdout
                except subprocess.TimeoutExpired:
                    print(f"{score_name:7} {words:>5} did not finish in {args.timeout:.0f} s",
                          flush=True)
                    continue
                result = json.loads(output.strip().splitlines()[-1])
                seconds = result["seconds"]
                shares = "".join(
                    f" {100 * result['stages'][stage] / seconds:6.1f}%"
                    if stage in result["stages"] else "       -" for stage in STAGES)
                counts = (f"  {result['passes']:>6} {result['decodings']:>9}" if "passes" in result
                          else f"  {'-':>6} {'-':>9}")
                print(f"{score_name:7} {words:>5} {seconds:8.2f} {1000 * seconds / words:8.2f} "
                      f"{result['peak_mb']:8.0f} {result['loaded_mb']:7.0f} {shares}{counts}  "
                      f"{os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
