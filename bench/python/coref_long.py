"""Time and peak memory of coreference on long documents: one document of each size (5,000,
20,000 and 100,000 words by default) through ``CorefProcessor.process``, each in a fresh
process, with the resolver of coref.py (a trained model's sizes over its compiled encoder
package; set CORVANE_AOTI_CACHE to a directory to keep the package between runs).

The documents are coref.py's: sentences of 10 to 30 words drawn from the transformer
benchmark's words; with ``--sentence-words N`` the same words in sentences of N words (N at
least the size: one sentence), where the span predictor's work grows with the sentences. A preparing child writes the bundle and the documents; then one child per
size loads the processor, builds the document from its dict form and resolves it once. Each
child reports its peak RSS (``resource.getrusage`` ru_maxrss) after loading and after
resolving, the wall and CPU seconds of ``process``, and the chains it stored; a child that
fails reports its error instead. This process imports nothing heavy, so that the children's
ru_maxrss (which Linux carries over from the forking parent) is their own.

Only the native side runs: the eager reference computes the whole words-by-words score matrix,
which is what a long document cannot afford.

    python3 bench/python/coref_long.py [--sizes 5000,20000,100000] [--threads 1]
        [--sentence-words N]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_support import BUILD  # also puts the build on the import path


def prepare(scratch: Path, sizes: list[int], sentence_words: int) -> None:
    """Writes the bundle (scratch/coref) and one document per size (scratch/words-N.json)."""
    import numpy as np
    from coref import make_documents, realistic_model
    from transformer_encode import vocabulary_and_sentences

    rng = np.random.default_rng(0)
    vocabulary, sentences = vocabulary_and_sentences(rng)
    pool = [word for sentence in sentences for word in sentence]
    _, content = realistic_model(vocabulary, scratch)
    content.write(scratch / "coref")
    for size in sizes:
        (document,) = make_documents(np.random.default_rng(size), pool, 1, size)
        if sentence_words:
            words = [word for sentence in document for word in sentence]
            document = [words[i:i + sentence_words] for i in range(0, len(words), sentence_words)]
        (scratch / f"words-{size}.json").write_text(json.dumps(document))


def peak_rss_mb() -> float:
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def resolve_one(bundle: Path, document: Path, threads: int) -> dict:
    """Loads the processor and resolves one document; the figures as a dict."""
    import time

    import _corvane

    sentences = json.loads(document.read_text())
    processor = _corvane.CorefProcessor(bundle)
    doc = _corvane.Document.from_dict(
        [[{"id": i + 1, "text": word} for i, word in enumerate(sentence)] for sentence in sentences])
    figures = {"words": sum(map(len, sentences)), "loaded_mb": peak_rss_mb()}
    wall, cpu = time.perf_counter(), time.process_time()
    try:
        processor.process(doc)
    except Exception as error:  # noqa: BLE001 - the failure is the figure
        figures["error"] = f"{type(error).__name__}: {error}"
    figures["seconds"] = time.perf_counter() - wall
    figures["cpu_seconds"] = time.process_time() - cpu
    figures["peak_mb"] = peak_rss_mb()
    figures["chains"] = len(doc.coref)
    figures["mentions"] = sum(len(chain.mentions) for chain in doc.coref)
    return figures


def child(args: list[str], threads: int) -> subprocess.CompletedProcess:
    environment = dict(os.environ, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
    return subprocess.run([sys.executable, __file__, *args, "--threads", str(threads)],
                          capture_output=True, text=True, env=environment)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="5000,20000,100000")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--sentence-words", type=int, default=0)
    parser.add_argument("--prepare", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--resolve", nargs=2, type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    sizes = [int(size) for size in args.sizes.split(",")]
    if args.prepare:
        prepare(args.prepare, sizes, args.sentence_words)
        return 0
    if args.resolve:
        print(json.dumps(resolve_one(*args.resolve, args.threads)))
        return 0

    shape = f"sentences of {args.sentence_words} words" if args.sentence_words else "sentences of 10 to 30 words"
    print(f"native build {BUILD}; {args.threads} intra-op thread(s); {shape}")
    with tempfile.TemporaryDirectory() as directory:
        scratch = Path(directory)
        prepared = child(["--prepare", str(scratch), "--sizes", args.sizes,
                          "--sentence-words", str(args.sentence_words)], args.threads)
        if prepared.returncode:
            print(prepared.stderr, file=sys.stderr)
            return 1
        print(f"{'words':>8} {'seconds':>8} {'cpu s':>8} {'loaded MB':>10} {'peak MB':>9} {'chains':>7} "
              f"{'mentions':>9}  load (1 min) before, after")
        failed = False
        for size in sizes:
            before = os.getloadavg()[0]
            run = child(["--resolve", str(scratch / "coref"), str(scratch / f"words-{size}.json")], args.threads)
            after = os.getloadavg()[0]
            if run.returncode:
                print(f"{size:>8} child exited with {run.returncode}: {run.stderr.strip()[-300:]}")
                failed = True
                continue
            f = json.loads(run.stdout.splitlines()[-1])
            print(f"{f['words']:>8} {f['seconds']:>8.2f} {f['cpu_seconds']:>8.2f} {f['loaded_mb']:>10.0f} "
                  f"{f['peak_mb']:>9.0f} {f['chains']:>7} {f['mentions']:>9}  {before:.1f}, {after:.1f}")
            if "error" in f:
                print(f"{'':>8} failed: {f['error'][:300]}")
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
