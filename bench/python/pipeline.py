"""Words per second of whole pipelines: the default pipeline ("tokenize,mwt,pos,lemma,depparse",
as far as its processors run here) and every processor given, with bundles of trained models'
sizes, against the eager PyTorch references of the tests run on the same text in the same
process.

The bundles are those of the per-model benchmarks (bench/python/<model>.py), with random
weights: the tokenizer of the tests with hand-set weights that split at spaces and punctuation
(hidden 64; tokens ending in "u" are multi-word tokens), the language identifier of langid.py,
the sequence-to-sequence expander of mwt.py, the tagger of pos_tagger.py (character language
models of hidden 1024), the lemmatizer of lemmatizer.py behind a dictionary of nine in ten of
the text's words, the parser of depparse_pipeline.py (a HighwayLSTM of three layers of hidden
400, deep biaffine scorers of hidden 400, 40 relations) over the text's words, reading the
tagger's character language models as released models do (its own, of the same size, without
the tagger), the recognizer of ner.py (character language models), the sentiment
classifier of sentiment.py, the constituency parser of constituency.py (the last three also
reading the tagger's character language models when the tagger runs), the coreference
resolver of coref.py (over its compiled encoder package, which the reference runs from Python)
and the segmenter of morphseg.py. The text is mwt.py's: documents of one to three paragraphs of sentences of 6 to 20
words, about one token in seven a contraction.

For each pipeline and each intra-op thread count (--threads, default 1 and 4; both sides use
the same count) it reports:
  - native, one document at a time (``pipeline(text)`` per text) and ``bulk_process`` of the
    list, in words per second (words after multi-word-token expansion), against the references
    run one document at a time and over all documents together;
  - where the time goes: each processor's ``bulk_process`` timed in turn over the documents the
    processor before it produced, and the eager reference of the same model on the same inputs
    (the tokenizer's reference is its network over each paragraph's ids and features; the
    others take the words, tags, lemmas and tokens of the native documents before that step);
  - the ratios of the references' summed times to the native times of the same road;
  - peak RSS of a child process that loads the pipeline and runs ``bulk_process`` over the text
    (the generated bundles and references never live in it).

    python3 bench/python/pipeline.py [--processors tokenize,mwt,pos,...] [--documents 200]
        [--threads 1,4] [--no-reference] [--busy 7 ...]

--busy runs a busy loop on each core given (a child process pinned there) for the whole run, as
other programs on a shared machine would: pinned to cores 4-7 with --busy 7, the 4-thread runs
share one of their cores; with --busy 4 5 6 7, all of them.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from functools import partial
from pathlib import Path
from typing import Any, Callable

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

import bench_support  # noqa: E402,F401  (first: puts the build and tests/python on the import path)
import _corvane  # noqa: E402
from timing import busy_cores, timed  # noqa: E402

LANGUAGE = "en"
DEFAULT_PIPELINE = ["tokenize", "mwt", "pos", "lemma", "depparse"]
ORDER = ["tokenize", "langid", "mwt", "pos", "lemma", "depparse", "ner", "sentiment",
         "constituency", "coref", "morphseg"]


def bench_module(name: str):
    """A per-model benchmark script of this directory, imported for its model generator."""
    spec = importlib.util.spec_from_file_location(f"bench_{name}", Path(__file__).with_name(f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# -- the models --------------------------------------------------------------------------------

@dataclass
class Model:
    """A processor's bundle writer and its reference: ``write(directory, text, states)`` writes
    the bundle and returns the reference's state (``states`` holds those of the processors
    written before it, in pipeline order); ``reference(state, documents)`` returns the work of
    the eager reference on what the native documents held before the processor ran, as a
    function to time."""
    write: Callable[[Path, "Text", dict], Any]
    reference: Callable[[Any, list], Callable[[], Any]]


@dataclass
class Text:
    texts: list[str]
    expansions: dict[str, str]
    words: list[str]  # the distinct whitespace-separated words of the texts


def word_lists(documents) -> list[list[str]]:
    return [[w.text for w in s.words] for d in documents for s in d.sentences]


def token_lists(documents) -> list[list[str]]:
    return [[t.text for t in s.tokens] for d in documents for s in d.sentences]


def write_tokenizer(directory: Path, text: Text, states: dict):
    from fixtures.tokenizer_bundles import (rule_tokenizer_tensors, vocabulary,
                                            write_tokenizer_bundle)

    vocab = vocabulary()
    config, tensors = rule_tokenizer_tensors(vocab, hidden=64, mwt_endings="u")
    write_tokenizer_bundle(directory, config=config, vocab=vocab, tensors=tensors)
    return directory, config, tensors


def tokenizer_reference(state, documents):
    import _corvane_testing
    from reference.tokenizer import ReferenceTokenizer

    directory, config, tensors = state
    probe = _corvane_testing.TokenizerProbe(str(directory))
    inputs = []
    for document in documents:
        for paragraph in document.text.split("\n\n"):
            if paragraph.strip():
                ids, features = probe.paragraph_inputs(paragraph)
                inputs.append((ids, np.asarray(features, np.float32).reshape(len(ids), -1)))
    reference = ReferenceTokenizer(tensors, config)
    return lambda: [reference.batch_scores(inputs[s:s + 32]) for s in range(0, len(inputs), 32)]


def write_langid(directory: Path, text: Text, states: dict):
    from fixtures.langid_bundles import write_langid_bundle

    config, chars, tags, tensors = bench_module("langid").realistic_model()
    write_langid_bundle(directory, config=config, chars=chars, tags=tags, tensors=tensors)
    return config, chars, tags, tensors


def langid_reference(state, documents):
    from reference.langid import ReferenceLangID

    config, chars, tags, tensors = state
    reference = ReferenceLangID({"config": config, "char_to_idx": chars, "tag_to_idx": tags},
                                {name: torch.from_numpy(value) for name, value in tensors.items()})
    texts = [d.text for d in documents]
    return lambda: reference.identify_many(texts)


def written(make: Callable[[Text], Any]):
    """The bundle writer of a model generator that returns the model's content (the reference's
    state)."""
    def write(directory: Path, text: Text, states: dict):
        content = make(text)
        content.write(directory)
        return content
    return write


def reading_the_taggers_language_models(make: Callable[[Text], Any], prefixes: tuple[str, str]):
    """The bundle writer of a model generator whose model has character language models of the
    tagger's sizes: when the tagger is written too, the model reads the tagger's language models
    (under its own tensor prefixes, forward then backward), as the released models of a language
    do, so that a pipeline computes their rows once."""
    def write(directory: Path, text: Text, states: dict):
        content = make(text)
        tagger = states.get("pos")
        if tagger is not None:
            content.assets["charlm"] = dict(tagger.assets["charlm"])
            for direction, prefix in zip(("forward", "backward"), prefixes):
                own = f"charmodel_{direction}."
                content.tensors.update({prefix + name[len(own):]: value
                                        for name, value in tagger.tensors.items()
                                        if name.startswith(own)})
        content.write(directory)
        return content
    return write


def lemma_content(text: Text):
    lemmatizer = bench_module("lemmatizer")
    dictionary = lemmatizer.dictionary_for(text.words, ["*"] * len(text.words), 0.9,
                                           np.random.default_rng(3))
    return lemmatizer.realistic_model(dictionary)


def mwt_reference(content, documents):
    from reference.mwt import MWTReference, expand_many

    reference = MWTReference(content, track_margins=False)
    marked = [sorted({t.text for t in d.iter_tokens() if "MWT=Yes" in (t.misc or "").split("|")})
              for d in documents]
    return lambda: [expand_many(reference, tokens) for tokens in marked]


def pos_reference(content, documents):
    from reference.pos_tagger import POSTaggerReference

    return partial(POSTaggerReference(content).tag, word_lists(documents))


def lemma_reference(content, documents):
    from reference.lemma import LemmaReference

    words = [w for d in documents for w in d.iter_words()]
    return partial(LemmaReference(content, track_margins=False).lemmatize_many,
                   [w.text for w in words], [w.upos for w in words])


def write_depparse(directory: Path, text: Text, states: dict):
    """depparse_pipeline.py's parser over the text's words, reading the tagger's character
    language models when the tagger is written too (as the released models of a language do)."""
    depparse = bench_module("depparse_pipeline")
    tagger = bench_module("pos_tagger")
    rng = np.random.default_rng(4)
    content = depparse.parser_model(rng, text.words, depparse.pretrained_words(rng), states.get("pos"),
                                    chars=tagger.CHARS, upos=tagger.UPOS, xpos=tagger.XPOS)
    content.write(directory)
    return content


def depparse_reference(content, documents):
    from reference.depparse import DepparseReference

    # (text, lemma, upos, xpos) of each word; no xpos where the tagger left "_"
    sentences = [[(w.text, w.lemma, w.upos, w.xpos if w.xpos not in (None, "_") else None)
                  for w in s.words] for d in documents for s in d.sentences]
    return partial(DepparseReference(content).parse, sentences)


def ner_reference(content, documents):
    from reference.ner import NERReference

    return partial(NERReference(content).tag_many, token_lists(documents))


def sentiment_reference(content, documents):
    from reference.sentiment import SentimentReference

    return partial(SentimentReference(content).classify_many, token_lists(documents))


def constituency_reference(content, documents):
    from reference.constituency import ConstituencyReference

    tags = [[w.upos or "_" for w in s.words] for d in documents for s in d.sentences]
    return partial(ConstituencyReference(content, batch_charlm=True).parse_many,
                   word_lists(documents), tags)


def morphseg_reference(content, documents):
    from reference.morphseg import MorphSegReference

    return partial(MorphSegReference(content, track_margins=False).segment_many,
                   [w.text for d in documents for w in d.iter_words()])


def write_coref(directory: Path, text: Text, states: dict):
    coref = bench_module("coref")
    vocabulary, _ = coref.vocabulary_and_sentences(np.random.default_rng(0))
    package, content = coref.realistic_model(vocabulary, directory.parent / "packages")
    content.write(directory)
    return {"pieces": coref.word_pieces(vocabulary), "package": package, "content": content}


def coref_reference(state, documents):
    from reference.coref import CorefReference

    if "runner" not in state:  # the package run from Python, loaded once
        state["runner"] = torch._inductor.aoti_load_package(str(state["package"]))
    runner = state["runner"]

    def window(ids):
        ids = torch.tensor([ids])
        return runner(ids, torch.ones_like(ids))[0]

    content = state["content"]
    reference = CorefReference(content.assets, content.tensors, window, state["pieces"])
    inputs = [([w.text for s in d.sentences for w in s.words],
               [s.index for s in d.sentences for _ in s.words]) for d in documents]

    def resolve():
        with torch.inference_mode():
            return [reference.predict(words, ids) for words, ids in inputs if words]
    return resolve


MODELS = {
    "tokenize": Model(write_tokenizer, tokenizer_reference),
    "langid": Model(write_langid, langid_reference),
    "mwt": Model(written(lambda text: bench_module("mwt").expanders(text.expansions)["seq2seq"]),
                 mwt_reference),
    "pos": Model(written(lambda text: bench_module("pos_tagger").bundle(
        np.random.default_rng(0), charlm=True)[0]), pos_reference),
    "lemma": Model(written(lemma_content), lemma_reference),
    "depparse": Model(write_depparse, depparse_reference),
    "ner": Model(reading_the_taggers_language_models(
        lambda text: bench_module("ner").realistic_model(sorted(set(text.words)), charlm=True),
        ("charmodel_forward.", "charmodel_backward.")), ner_reference),
    "sentiment": Model(reading_the_taggers_language_models(
        lambda text: bench_module("sentiment").bench_model(np.random.default_rng(0))[0],
        ("forward_charlm.", "backward_charlm.")), sentiment_reference),
    "constituency": Model(reading_the_taggers_language_models(
        lambda text: bench_module("constituency").realistic_model(
            np.random.default_rng(0), sorted(set(text.words))),
        ("forward_charlm.", "backward_charlm.")), constituency_reference),
    "coref": Model(write_coref, coref_reference),
    "morphseg": Model(written(lambda text: bench_module("morphseg").realistic_model()),
                      morphseg_reference),
}


# -- measuring ---------------------------------------------------------------------------------

def write_models(root: Path, processors: list[str], text: Text) -> dict[str, Any]:
    from fixtures.bundle_writer import write_index

    language_dir = root / "1.14.0" / LANGUAGE
    states = {}
    for name in processors:
        states[name] = MODELS[name].write(language_dir / name, text, states)
    write_index(root, language=LANGUAGE, bundles=[(name, "default", name) for name in processors])
    return states


def peak_rss(model_dir: Path, processors: list[str], threads: int, documents: int) -> float:
    """Peak RSS in MB of a fresh process that loads the pipeline and runs bulk_process."""
    output = subprocess.run(
        [sys.executable, __file__, "--rss-child", str(model_dir), "--processors",
         ",".join(processors), "--threads", str(threads), "--documents", str(documents)],
        check=True, capture_output=True, text=True).stdout
    return float(output.split()[-1])


def rss_child(args) -> None:
    torch.set_num_threads(int(args.threads))
    texts, _ = bench_module("mwt").generate(args.documents)
    pipeline = _corvane.Pipeline(LANGUAGE, processors=args.processors.split(","),
                                 model_dir=args.rss_child)
    pipeline.bulk_process(texts)
    # The high-water mark of this process's own memory: ru_maxrss would also count what the
    # forking parent held, since Linux keeps it across exec.
    status = Path("/proc/self/status").read_text()
    print(int(next(line for line in status.splitlines() if line.startswith("VmHWM:")).split()[1]) / 1024)


def bench(label: str, processors: list[str], model_dir: Path, states: dict, text: Text,
          threads: int, reference: bool) -> None:
    torch.set_num_threads(threads)
    pipeline = _corvane.Pipeline(LANGUAGE, processors=processors, model_dir=model_dir)
    texts = text.texts
    pipeline.bulk_process(texts[:5])  # warm-up (first runs of each shape)
    one_seconds, _ = timed(lambda: [pipeline(t) for t in texts])
    bulk_seconds, documents = timed(lambda: pipeline.bulk_process(texts))
    words = sum(d.num_words for d in documents)

    # Step by step: each processor on what the one before produced; the reference on the same
    # inputs, all documents together and one document at a time.
    stages = []
    current = [_corvane.Document(t) for t in texts]
    for processor in pipeline.processors:
        eager_list = eager_each = float("nan")
        if reference:
            model, state = MODELS[processor.name], states[processor.name]
            eager_list = timed(model.reference(state, current))[0]
            works = [model.reference(state, [d]) for d in current]
            eager_each = timed(lambda: [work() for work in works])[0]
        native_seconds, current = timed(lambda: processor.bulk_process(current))
        stages.append((processor.name, native_seconds, eager_list, eager_each))

    rss = peak_rss(model_dir, processors, threads, len(texts))
    print(f"{label} [{','.join(processors)}], {threads} thread(s), {len(texts)} documents, "
          f"{words} words, load {os.getloadavg()[0]:.1f}:")
    print(f"  native: one document at a time {words / one_seconds:8,.0f} words/s "
          f"({one_seconds:6.2f} s); bulk_process {words / bulk_seconds:8,.0f} words/s "
          f"({bulk_seconds:6.2f} s); peak RSS {rss:,.0f} MB")
    eager_list = sum(stage[2] for stage in stages)
    eager_each = sum(stage[3] for stage in stages)
    if reference:
        print(f"  eager: one document at a time {words / eager_each:8,.0f} words/s "
              f"({eager_each:6.2f} s), ratio {eager_each / one_seconds:.2f}x; all documents "
              f"together {words / eager_list:8,.0f} words/s ({eager_list:6.2f} s), ratio "
              f"{eager_list / bulk_seconds:.2f}x")
    native_total = sum(stage[1] for stage in stages)
    for name, native_seconds, list_seconds, each_seconds in stages:
        line = (f"    {name:13s} native bulk {native_seconds:7.2f} s "
                f"({native_seconds / native_total:4.0%})")
        if reference:
            line += (f"   eager together {list_seconds:7.2f} s ({list_seconds / eager_list:4.0%})"
                     f" ratio {list_seconds / native_seconds:6.2f}x   eager per document "
                     f"{each_seconds:7.2f} s")
        print(line, flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processors", default=",".join(n for n in ORDER if n in MODELS),
                        help="the processors of the whole pipeline, in a valid order")
    parser.add_argument("--documents", type=int, default=200)
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--no-reference", action="store_true")
    parser.add_argument("--busy", type=int, nargs="*", default=[],
                        help="cores that run a busy loop meanwhile (one child process each)")
    parser.add_argument("--rss-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rss_child:
        rss_child(args)
        return
    processors = [p.strip() for p in args.processors.split(",") if p.strip()]
    missing = [p for p in processors if p not in MODELS]
    if missing:
        sys.exit(f"no benchmark model for: {', '.join(missing)}")
    default = [p for p in DEFAULT_PIPELINE if p in processors]
    mwt = bench_module("mwt")
    texts, expansions = mwt.generate(args.documents)
    words = sorted({w.strip(".,") for t in texts for w in t.split()} - {""})
    text = Text(texts, expansions, words)
    print(f"torch {torch.__version__}; default pipeline here: {','.join(default)} "
          f"(not built: {','.join(p for p in DEFAULT_PIPELINE if p not in MODELS) or 'none'})",
          flush=True)
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        states = write_models(root, processors, text)
        if args.busy:
            print(f"busy loops on cores {args.busy}", flush=True)
        with busy_cores(args.busy):
            for threads in (int(t) for t in args.threads.split(",")):
                for label, chosen in (("default pipeline", default),
                                      ("all processors", processors)):
                    if chosen and (label == "all processors" or chosen != processors):
                        bench(label, chosen, root, states, text, threads, not args.no_reference)


if __name__ == "__main__":
    main()
