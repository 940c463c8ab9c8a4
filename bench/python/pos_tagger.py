"""Part-of-speech tagging: the native POSProcessor.bulk_process against the eager PyTorch
reference of the tests (tests/python/reference/pos_tagger.py), on the same random bundle and the
same sentences, in one process and with the same intra-op thread count.

Bundle (realistic sizes): word embedding 75 over 20,000 words, pretrained table 50,000 x 100
projected to 125, HighwayLSTM of two layers of hidden 200, 17 UPOS, 50 XPOS and 20 feature
columns (heads of hidden 400, 400 and 100, tag embedding 50). Character part, one of:

  charlm      forward and backward character language models of hidden 1024 (embedding 100)
  characters  the character LSTM, embedding 100, hidden 400, projected to 125

Input: 2,000 sentences (--sentences) of 6 to 40 words (uniform), words of 1 to 12 characters. Each side runs
once to warm up, then --repeat times; the best time counts. The tags are compared as well
(decisions inside float noise aside), so the timing never rewards a wrong result.

    python3 bench/python/pos_tagger.py [--threads N] [--repeat 2] [--only charlm|characters]
        [--sentences 2000]
        [--native-only]   (for profiling the native side alone)
        [--profile]       (also one native run under libtorch's profiler: seconds per stage)
"""

from __future__ import annotations

import argparse
import tempfile
from pathlib import Path

import numpy as np
import torch

import bench_support  # noqa: F401  (first: puts the build and tests/python on the import path)
import _corvane
from fixtures.model_fixtures import random_words
from fixtures.pos_bundles import pos_model
from reference.pos_tagger import POSTaggerReference
from timing import best_time, timed

CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZäöüßéèàç0123456789.,;:!?'-()\"/"
UPOS = [f"U{i}" for i in range(17)]
XPOS = [f"X{i}" for i in range(50)]
CLEAR = 1e-4


def features(rng: np.random.Generator) -> dict[str, list[str]]:
    return {f"Feat{j:02d}": [f"v{k}" for k in range(int(rng.integers(2, 7)))] for j in range(20)}


def bundle(rng: np.random.Generator, charlm: bool):
    vocabulary = sorted(set(random_words(rng, 20_000, chars=CHARS, max_length=12)))
    pretrained = sorted(set(w.lower() for w in random_words(rng, 60_000, chars=CHARS, max_length=12)))
    pretrained = pretrained[:50_000 - 4]
    content = pos_model(
        rng, charlm=charlm, charlm_hidden=1024, charlm_emb=100, words=vocabulary,
        pretrained=pretrained, pretrained_width=100, chars=CHARS, features=features(rng),
        upos=UPOS, xpos=XPOS, word_emb_dim=75, transformed_dim=125, char_emb_dim=100,
        char_hidden_dim=400, hidden_dim=200, num_layers=2, tag_emb_dim=50,
        head_hidden=(400, 400, 100), scale=0.1, head_scale=0.2)
    return content, vocabulary


def sentences_of(rng: np.random.Generator, vocabulary: list[str], count: int = 2000) -> list[list[str]]:
    unseen = random_words(rng, 5_000, chars=CHARS, max_length=12)
    result = []
    for _ in range(count):
        length = int(rng.integers(6, 41))
        result.append([vocabulary[int(rng.integers(len(vocabulary)))] if rng.random() < 0.85
                       else unseen[int(rng.integers(len(unseen)))] for _ in range(length)])
    return result


def model_flops(content, sentences) -> float:
    """Floating-point operations of one tagging run (a multiply-add counts 2): the language
    models or the character model (once per distinct word form, as the native tagger runs it),
    the HighwayLSTM with its highway and gate maps, and the heads (the biaffine classifiers
    contracted with the tag's embedding row first). Elementwise work is left out."""
    t = content.tensors
    config = content.assets["config"]
    words = sum(map(len, sentences))
    flops = 0.0
    if config["charlm"]:
        for direction in ("forward", "backward"):
            gates, width = t[f"charmodel_{direction}.charlstm.lstm.weight_ih_l0"].shape
            hidden = gates // 4
            steps = sum(len(w) + 1 for s in sentences for w in s) + len(sentences)
            flops += 2 * steps * gates * (width + hidden)
    else:
        gates, width = t["charmodel.charlstm.lstm.weight_ih_l0"].shape
        hidden = gates // 4
        forms = {w for s in sentences for w in s}
        flops += 2 * sum(len(w) for w in forms) * gates * (width + hidden)
        flops += 2 * len(forms) * (hidden + t["trans_char.weight"].size)
    for layer in range(config["num_layers"]):
        prefix = f"taggerlstm.lstm.{layer}.lstm."
        gates, width = t[prefix + "weight_ih_l0"].shape
        flops += 2 * words * 2 * gates * (width + gates // 4)
        flops += 2 * words * 2 * t[f"taggerlstm.highway.{layer}.weight"].size
    for name in ("upos_hid.weight", "upos_clf.weight", "xpos_hid.weight", "ufeats_hid.weight",
                 "trans_pretrained.weight"):
        flops += 2 * words * t[name].size
    for name, weight in t.items():
        if name.endswith("W_bilin.weight"):
            flops += 2 * words * weight.shape[0] * weight.shape[1]
    return flops


def documents(sentences):
    return [_corvane.Document.from_dict(
        [[{"id": i + 1, "text": w} for i, w in enumerate(s)] for s in sentences[d::10]])
        for d in range(10)]


STAGES = ("pos.word_forms", "pos.language_models", "pos.word_lstm", "pos.heads")


def profile_stages(run, total: float) -> None:
    """One more native run under libtorch's profiler; the tagger names its stages for it. The
    profiler's own bookkeeping makes this run slower, so the shares count, not the seconds."""
    from torch.profiler import ProfilerActivity, profile

    with profile(activities=[ProfilerActivity.CPU]) as recorded:
        elapsed, _ = timed(run)
    seconds = {event.key: event.cpu_time_total / 1e6 for event in recorded.key_averages()
               if event.key in STAGES}
    shares = ", ".join(f"{stage} {seconds.get(stage, 0.0):.2f} s "
                       f"({100 * seconds.get(stage, 0.0) / elapsed:.0f}%)" for stage in STAGES)
    print(f"  profiled run {elapsed:.2f} s (unprofiled best {total:.2f} s): {shares}", flush=True)


def bench(directory: Path, kind: str, repeat: int, native_only: bool, count: int,
          profiled: bool = False) -> None:
    rng = np.random.default_rng(0)
    content, vocabulary = bundle(rng, charlm=kind == "charlm")
    path = content.write(directory / kind)
    sentences = sentences_of(rng, vocabulary, count)
    words = sum(map(len, sentences))
    processor = _corvane.POSProcessor(str(path))

    def native():
        tagged = processor.bulk_process(documents(sentences))
        # Back in input order: document d holds sentences d, d + 10, ...
        by_sentence = [None] * len(sentences)
        for d, document in enumerate(tagged):
            for k, sentence in enumerate(document.sentences):
                by_sentence[d + 10 * k] = [(w.upos, w.xpos or "_", w.feats or "_") for w in sentence.words]
        return by_sentence

    native_time, native_tags = best_time(native, repeat)
    flops = model_flops(content, sentences)
    print(f"{kind}: {len(sentences)} sentences, {words} words; native bulk_process "
          f"{native_time:.2f} s ({words / native_time:,.0f} words/s, {flops / 1e9:,.0f} GFLOP, "
          f"{flops / native_time / 1e9:.1f} GFLOP/s)", flush=True)
    if profiled:
        profile_stages(native, native_time)
    if native_only:
        return
    reference = POSTaggerReference(content)
    eager_time, eager_tags = best_time(lambda: reference.tag(sentences), repeat)
    pairs = [(n, e) for ns, es in zip(native_tags, eager_tags) for n, e in zip(ns, es)]
    clear = [(n, e) for n, e in pairs if e.margin > CLEAR]
    same = sum(n == e.tags for n, e in clear)
    print(f"{kind}: eager reference {eager_time:.2f} s ({words / eager_time:,.0f} words/s); "
          f"ratio {eager_time / native_time:.2f}x; identical tags {same}/{len(clear)} clear words "
          f"({len(pairs) - len(clear)} within float noise)", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--only", choices=["charlm", "characters"])
    parser.add_argument("--native-only", action="store_true")
    parser.add_argument("--sentences", type=int, default=2000)
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)  # one libtorch, one pool: both sides use this count
    print(f"threads: {torch.get_num_threads()}, torch {torch.__version__}", flush=True)
    with tempfile.TemporaryDirectory() as directory:
        for kind in ("characters", "charlm"):
            if args.only in (None, kind):
                bench(Path(directory), kind, args.repeat, args.native_only, args.sentences,
                      args.profile)


if __name__ == "__main__":
    main()
