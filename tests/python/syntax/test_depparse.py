"""The dependency parser over generated bundles: the encoder, the scores and the parses against
the eager reference, the one-document and many-document paths, batch budgets, storing, NaN and
element-type handling, loading with its refusals in order, and the default pipeline end to end.

Every bundle is loaded the way the engine loads it, with the tensor file mapped read-only, so a
stray write into a weight crashes the test run instead of passing unnoticed.
"""

from __future__ import annotations

import copy
import math
import random
from pathlib import Path
from types import SimpleNamespace

import conllu
import numpy as np
import pytest
import torch

import _corvane
from checks.errors import raises_message
from checks.invariance import (annotations_in_every_arrangement,
                               assert_rows_alike_alone_and_batched, assert_same_where_clear)
from fixtures.depparse_bundles import (DEPRELS, depparse_model, pipeline_depparse_model,
                                       random_tagged_sentences)
from fixtures.model_fixtures import (all_of, drop_key, set_config, set_processor, set_tensor,
                                     set_vocab)
from fixtures.pipeline_models import write_pipeline_models
from fixtures.pos_bundles import pos_model
from reference.depparse import GROUPS, DepparseReference, Relations, decode, decode_single_root
from fixtures.tokenizer_bundles import write_rule_tokenizer_bundle

pytestmark = pytest.mark.usefixtures("one_torch_thread")

F32 = np.float32

# Parses whose reference margin (the smallest gap of the decisions that made them) is below this
# sit inside float noise and are left out of exact comparisons.
CLEAR = 1e-4

VARIANTS = {
    "characters": dict(),
    "language_models": dict(charlm=True),
    "composite_lowercase": dict(composite_xpos=True, word_lower=True, lemma_lower=True,
                                num_layers=1),
    "linearization_distance": dict(linearization=True, distance=True, xpos_ignore=False),
    "small_batches": dict(batch_size=14),
}

SENTENCES = random_tagged_sentences(np.random.default_rng(7), 36, max_words=13) + [
    [("New York", "new york", "PROPN", None), ("??", None, "PUNCT", "."),
     ("Über", "über", "ADJ", "JJ"), ("über", "Über", None, "JJ")],
    [("the", "the", "DET", "DT")] * 24,
    [("dog", "dog", "NOUN", "NN")],
]


def load(tmp_path: Path, content, name: str = "depparse") -> SimpleNamespace:
    path = content.write(tmp_path / name)
    return SimpleNamespace(content=content, path=path, processor=_corvane.DepparseProcessor(str(path)))


@pytest.fixture(scope="module", params=list(VARIANTS))
def parser(request, tmp_path_factory, corvane_testing):
    content = depparse_model(np.random.default_rng(len(request.param)), **VARIANTS[request.param])
    loaded = load(tmp_path_factory.mktemp(request.param), content)
    loaded.probe = corvane_testing.DepparsePlanProbe(loaded.path)
    loaded.reference = DepparseReference(content)
    return loaded


def equal_where_clear(native: list, expected: list, margins: list[float]) -> None:
    """Whole sentences equal wherever the reference's decisions are clear of float noise (the
    native and eager scores differ by about 1e-6); most sentences must be clear."""
    assert len(native) == len(expected) == len(margins)
    clear = [margin > CLEAR for margin in margins]
    assert sum(clear) >= 0.8 * len(clear), (sum(clear), len(clear))
    differing = [i for i, ok in enumerate(clear) if ok and native[i] != expected[i]]
    assert not differing, differing


def document_of(sentences) -> _corvane.Document:
    return _corvane.Document.from_dict([[
        {"id": i + 1, "text": text, **({"lemma": lemma} if lemma is not None else {}),
         **({"upos": upos} if upos is not None else {}), **({"xpos": xpos} if xpos is not None else {})}
        for i, (text, lemma, upos, xpos) in enumerate(words)] for words in sentences])


def parses(document) -> list[list[tuple]]:
    return [[(w.head, w.deprel) for w in s.words] for s in document.sentences]


def is_tree(heads: list[int]) -> bool:
    """Heads of words 1 .. n: every word reaches the root, and exactly one word is under it."""
    for start in range(1, len(heads) + 1):
        at, steps = start, 0
        while at != 0:
            at, steps = heads[at - 1], steps + 1
            if steps > len(heads):
                return False
    return sum(1 for h in heads if h == 0) == 1


def test_scores_and_parses_match_the_reference(parser):
    for got, want in zip(parser.probe.encode(SENTENCES), parser.reference.encode(SENTENCES)):
        np.testing.assert_allclose(np.array(got), want.numpy(), rtol=1e-4, atol=1e-5)
    native_scores = parser.probe.scores(SENTENCES)
    reference_scores = parser.reference.scores(SENTENCES)
    for (arcs, relations), (want_arcs, want_relations) in zip(native_scores, reference_scores):
        n = want_arcs.shape[0]
        np.testing.assert_allclose(np.array(arcs), want_arcs, rtol=1e-4, atol=1e-4)
        np.testing.assert_allclose(np.array(relations).reshape(n, n, -1), want_relations,
                                   rtol=1e-4, atol=1e-4)

    native = parser.probe.parse(SENTENCES)
    for words, got in zip(SENTENCES, native):
        assert len(got) == len(words) and is_tree([h for h, _ in got])
    # The reference's decoder on the native scores gives the native parses exactly: the tree
    # decoding and the relation repair agree to the last tie.
    deprels = parser.content.assets["vocab"]["deprel"]["_id2unit"]
    for (arcs, relations), got in zip(native_scores, native):
        n = len(arcs)
        assert decode(np.array(arcs), np.array(relations).reshape(n, n, -1), deprels) == \
            [tuple(p) for p in got]
    equal_where_clear([[tuple(p) for p in got] for got in native], parser.reference.parse(SENTENCES),
                      parser.reference.margins(SENTENCES))

    # The comparison means something only when the fixture parses variously and its relation
    # groups clash, so that the repair runs.
    relations = {r for got in native for _, r in got}
    assert len(relations) >= 6
    clashes = 0
    for want_arcs, want_relations in reference_scores:
        matrix = [[float(v) for v in row] for row in want_arcs.astype(np.float64)]
        heads = decode_single_root(matrix)
        chosen = Relations(want_relations.astype(np.float64),
                           [GROUPS.get(name) for name in deprels[4:]])
        clashes += bool(chosen.conflicts(heads, chosen.assign(heads)))
    assert clashes >= 5


def test_long_sentences_scored_a_block_at_a_time_match_the_reference(parser):
    """Sentences of several blocks of dependents (the relation scores are computed 32 dependents
    at a time, and the decoder keeps only each relation group's best class): the scores match
    the eager reference, and the reference's decoder, which scans every relation score, gives
    the native parses exactly, repairs included."""
    sentences = random_tagged_sentences(np.random.default_rng(11), 3, min_words=33,
                                        max_words=70)
    native_scores = parser.probe.scores(sentences)
    native = parser.probe.parse(sentences)
    deprels = parser.content.assets["vocab"]["deprel"]["_id2unit"]
    repaired = 0
    for (arcs, relations), (want_arcs, want_relations), got in zip(
            native_scores, parser.reference.scores(sentences), native):
        n = want_arcs.shape[0]
        assert n > 33
        np.testing.assert_allclose(np.array(arcs), want_arcs, rtol=1e-4, atol=1e-4)
        relations = np.array(relations).reshape(n, n, -1)
        np.testing.assert_allclose(relations, want_relations, rtol=1e-4, atol=1e-4)
        assert decode(np.array(arcs), relations, deprels) == [tuple(p) for p in got]
        matrix = [[float(v) for v in row] for row in np.array(arcs, dtype=np.float64)]
        chosen = Relations(relations.astype(np.float64),
                           [GROUPS.get(name) for name in deprels[4:]])
        heads = decode_single_root(matrix)
        repaired += bool(chosen.conflicts(heads, chosen.assign(heads)))
    assert repaired >= 1


def test_the_repair_decodes_once_per_clashing_dependent_and_pass(parser, monkeypatch):
    """The passes and tree decodings of the relation repair are the reference's on the same
    scores: one decoding for each dependent of the first clash of each pass."""
    import reference.depparse as reference

    sentences = SENTENCES + random_tagged_sentences(np.random.default_rng(12), 2, min_words=40,
                                                    max_words=60)
    deprels = parser.content.assets["vocab"]["deprel"]["_id2unit"]
    counted = []
    for (arcs, relations), got in zip(parser.probe.scores(sentences),
                                      parser.probe.repairs(sentences)):
        if not arcs:
            assert tuple(got) == (0, 0)
            continue
        passes, decodings = [0], [0]
        original_conflicts, original_decode = reference.Relations.conflicts, reference.decode_single_root

        def conflicts(self, heads, classes):
            found = original_conflicts(self, heads, classes)
            passes[0] += bool(found)
            return found

        def decode_single_root(scores, *rest):
            decodings[0] += 1
            return original_decode(scores, *rest)

        monkeypatch.setattr(reference.Relations, "conflicts", conflicts)
        monkeypatch.setattr(reference, "decode_single_root", decode_single_root)
        n = len(arcs)
        decode(np.array(arcs), np.array(relations).reshape(n, n, -1), deprels)
        monkeypatch.undo()
        # The reference also decodes the tree once before the repair.
        counted.append((min(passes[0], 5), decodings[0] - 1))
        assert tuple(got) == counted[-1]
    assert sum(d for _, d in counted) >= 20


def test_documents_alone_and_in_bulk_get_the_same_parses(parser):
    sentences = list(SENTENCES)
    random.Random(3).shuffle(sentences)
    documents_sentences = [sentences[:5], [], sentences[5:6] + [[]] + sentences[6:20], [[]],
                           sentences[20:]]
    alone = [parser.processor.process(document_of(d)) for d in documents_sentences]
    bulk = parser.processor.bulk_process([document_of(d) for d in documents_sentences])
    assert len(bulk) == len(documents_sentences)
    expected = {id(s): p for s, p in zip(sentences, parser.reference.parse(sentences))}
    margins = {id(s): m for s, m in zip(sentences, parser.reference.margins(sentences))}
    flat_alone, flat_bulk, flat_expected, flat_margins = [], [], [], []
    for sentences_of, one, together in zip(documents_sentences, alone, bulk):
        assert len(one.sentences) == len(sentences_of)
        flat_alone += parses(one)
        flat_bulk += parses(together)
        flat_expected += [expected[id(s)] if s else [] for s in sentences_of]
        flat_margins += [margins[id(s)] if s else math.inf for s in sentences_of]
    equal_where_clear(flat_alone, flat_bulk, flat_margins)
    equal_where_clear(flat_bulk, flat_expected, flat_margins)
    for words, got in zip([s for d in documents_sentences for s in d], flat_bulk):
        assert len(got) == len(words)
        assert not words or is_tree([h for h, _ in got])


def test_a_sentence_is_parsed_alike_in_every_arrangement(parser):
    """Alone, in one document with the others, in shuffled lists and on four threads: the same
    parse wherever the reference's decisions are clear."""
    runs = annotations_in_every_arrangement(parser.processor, SENTENCES, document_of, parses)
    assert_same_where_clear(runs, [m > CLEAR for m in parser.reference.margins(SENTENCES)])


def test_encoder_rows_are_the_same_alone_and_batched(parser):
    """Each sentence's encoder rows, bit for bit, whatever sentences share its batch (more than
    sixteen here), in whatever order, on one thread or four."""
    assert_rows_alike_alone_and_batched(parser.probe.encode, SENTENCES)


def test_a_failing_sentence_leaves_what_parsing_one_sentence_after_another_leaves(tmp_path):
    """One document's sentences share batches, but a failure leaves what parsing and storing
    them one at a time leaves: the sentences before the failing one parsed, the others as they
    were. A list of documents is stored only once every sentence is parsed."""
    content = depparse_model(np.random.default_rng(2))
    content.assets["vocab"]["word"]["_unit2id"]["cat"] = 10_000  # past the end of its table
    processor = load(tmp_path, content).processor
    sentences = [[("dog", "dog", "NOUN", "NN"), ("runs", "run", "VERB", "VB")],
                 [("the", "the", "DET", "DT"), ("cat", "cat", "NOUN", "NN")],
                 [("big", "big", "ADJ", "JJ"), ("dog", "dog", "NOUN", "NN")]]

    def document():
        return _corvane.Document.from_dict([[
            {"id": i + 1, "text": text, "lemma": lemma, "upos": upos, "xpos": xpos, "head": 0,
             "deprel": "old"} for i, (text, lemma, upos, xpos) in enumerate(words)]
            for words in sentences])

    alone = parses(processor.process(document_of(sentences[:1])))
    one = document()
    with pytest.raises(_corvane.DepparseModelError, match="out of range"):
        processor.process(one)
    assert parses(one) == alone + [[(0, "old")] * 2] * 2
    many = [document(), document()]
    with pytest.raises(_corvane.DepparseModelError, match="out of range"):
        processor.bulk_process(many)
    assert [parses(d) for d in many] == [[[(0, "old")] * 2] * 3] * 2
    # The plan stays usable.
    assert parses(processor.process(document_of(sentences[:1]))) == alone


def test_batch_budgets_do_not_change_the_parses(tmp_path):
    sentences = SENTENCES[:30]
    runs = []
    for budget in (1, 9, 40, None):
        loaded = load(tmp_path, depparse_model(np.random.default_rng(5), batch_size=budget),
                      str(budget))
        runs.append(parses(loaded.processor.bulk_process([document_of(sentences)])[0]))
    reference = DepparseReference(depparse_model(np.random.default_rng(5)))
    margins = reference.margins(sentences)
    for run in runs[1:]:
        equal_where_clear(run, runs[0], margins)
    equal_where_clear(runs[-1], reference.parse(sentences), margins)


def test_storing_replaces_heads_and_relations_only(tmp_path):
    loaded = load(tmp_path, depparse_model(np.random.default_rng(2)))
    document = _corvane.Document.from_dict([[
        {"id": 1, "text": "dog", "lemma": "dog", "upos": "NOUN", "head": 5, "deprel": "old",
         "feats": "Number=Sing", "misc": "X=1"},
        {"id": (1, 1), "text": "ghost", "upos": "NOUN"},  # an empty word is not parsed
        {"id": 2, "text": "runs", "upos": "VERB", "xpos": "VB"},
    ], []])
    expected = loaded.processor.process(document_of([[("dog", "dog", "NOUN", None),
                                                      ("runs", None, "VERB", "VB")]]))
    assert loaded.processor.process(document) == document
    words = document.sentences[0].words
    assert parses(document) == parses(expected) + [[]]
    assert sorted(w.head for w in words) in ([0, 1], [0, 2])
    assert (words[0].feats, words[0].misc, words[0].lemma) == ("Number=Sing", "X=1", "dog")
    ghost = document.sentences[0].empty_words[0]
    assert ghost.head is None and ghost.deprel is None
    # A word whose UPOS is missing but XPOS is there passes; a sentence in which no word has
    # either was never tagged, and fails the whole call naming its first word.
    assert loaded.processor.bulk_process([document_of([[("dog", None, None, "NN")]])])
    untagged = document_of([[("dog", "dog", "NOUN", "NN")],
                            [("cat", None, None, None), ("runs", None, None, None)]])
    for run in (loaded.processor.process, lambda d: loaded.processor.bulk_process([d])[0]):
        with raises_message(_corvane.DepparseModelError, "^POS must run before depparse at sentence 1, word 1 'cat'$"):
            run(untagged)
    # process stores the sentences before the failing one; bulk_process stores nothing.
    assert untagged.sentences[0].words[0].head == 0
    fresh = document_of([[("dog", "dog", "NOUN", "NN")], [("cat", None, None, None)]])
    with pytest.raises(_corvane.DepparseModelError):
        loaded.processor.bulk_process([fresh])
    assert fresh.sentences[0].words[0].head is None
    # Nothing to parse.
    empty = _corvane.Document("")
    assert loaded.processor.process(empty) == empty
    assert len(loaded.processor.bulk_process([empty, document_of([[]])])[1].sentences[0].words) == 0


def test_words_the_tagger_left_without_tags_are_read_with_blank_tags(tmp_path):
    # The tagger leaves UPOS, XPOS or both absent where it predicts "_"; the parser reads each
    # missing tag as "_", like the reference, instead of refusing the sentence.
    content = depparse_model(np.random.default_rng(5))
    loaded = load(tmp_path, content)
    rng = np.random.default_rng(8)
    sentences = [[(text, lemma, None, None) if rng.random() < 0.3 and i else (text, lemma, upos, xpos)
                  for i, (text, lemma, upos, xpos) in enumerate(words)] for words in SENTENCES]
    bare = sum(1 for words in sentences for word in words if word[2:] == (None, None))
    assert bare >= 40
    reference = DepparseReference(content)
    expected, margins = reference.parse(sentences), reference.margins(sentences)
    for run in (loaded.processor.process, lambda d: loaded.processor.bulk_process([d])[0]):
        got = parses(run(document_of(sentences)))
        equal_where_clear(got, expected, margins)
        assert all(is_tree([h for h, _ in words]) for words in got)


def test_a_one_word_sentence_takes_the_root_and_its_best_relation(tmp_path):
    content = depparse_model(np.random.default_rng(3))
    bias = content.tensors["deprel.scorer.W_bilin.bias"]
    content.tensors["deprel.scorer.W_bilin.weight"] = np.zeros_like(
        content.tensors["deprel.scorer.W_bilin.weight"])
    bias[:] = -1.0
    bias[DEPRELS.index("obl")] = 1.0
    loaded = load(tmp_path, content)
    for run in (loaded.processor.process, lambda d: loaded.processor.bulk_process([d])[0]):
        assert parses(run(document_of([[("dog", "dog", "NOUN", "NN")]]))) == [[(0, "obl")]]


def test_scores_without_a_finite_value_fail(tmp_path):
    content = depparse_model(np.random.default_rng(3))
    content.tensors["unlabeled.scorer.W_bilin.bias"] = np.full(1, np.nan, F32)
    processor = load(tmp_path, content).processor
    for run in (processor.process, lambda d: processor.bulk_process([d])):
        with raises_message(_corvane.DepparseModelError, "^dependency scores contain no finite value$"):
            run(document_of([[("dog", "dog", "NOUN", "NN"), ("runs", "run", "VERB", "VB")]]))


def test_every_relation_excluded_fails(tmp_path):
    """Relations of subject groups only: a head with two subjects has nothing left for one."""
    content = depparse_model(np.random.default_rng(3), deprels=["nsubj", "csubj"])
    processor = load(tmp_path, content).processor
    # Eight words: some head keeps two dependents (the tree is not a chain).
    words = [("dog", "dog", "NOUN", "NN"), ("runs", "run", "VERB", "VB")] * 4
    with raises_message(_corvane.DepparseModelError, "^head constraints excluded every dependency relation$"):
        processor.process(document_of([words]))


def test_other_element_types_reach_the_decoder_as_float32(tmp_path):
    """Weights in float64 give float64 scores; the decoder reads 32-bit floats whatever the
    bundle holds, so the parses are those of the float32 bundle."""
    content = depparse_model(np.random.default_rng(4))
    doubled = content.copy()
    doubled.tensors = {name: value.astype(np.float64) if value.dtype == F32 else value
                       for name, value in content.tensors.items()}
    sentences = SENTENCES[:20]
    margins = DepparseReference(content).margins(sentences)
    single = parses(load(tmp_path, content, "f32").processor.bulk_process([document_of(sentences)])[0])
    for run in ("process", "bulk_process"):
        processor = load(tmp_path, doubled, "f64").processor
        document = document_of(sentences)
        got = parses(processor.process(document) if run == "process"
                     else processor.bulk_process([document])[0])
        equal_where_clear(got, single, margins)


def test_transformer_rows_join_the_input(tmp_path, corvane_testing, encoder_package):
    content = depparse_model(np.random.default_rng(11), transformer=encoder_package)
    path = content.write(tmp_path / "b")
    asset = corvane_testing.TransformerAsset(path)

    def transformer(words, keep_endpoints):
        return torch.tensor(asset.encode(words, keep_endpoints)[1])

    reference = DepparseReference(content, transformer)
    probe = corvane_testing.DepparsePlanProbe(path)
    sentences = SENTENCES[:12]
    for got, want in zip(probe.encode(sentences), reference.encode(sentences)):
        np.testing.assert_allclose(np.array(got), want.numpy(), rtol=1e-4, atol=1e-5)
    equal_where_clear([[tuple(p) for p in s] for s in probe.parse(sentences)],
                      reference.parse(sentences), reference.margins(sentences))


def share_language_models(source, target) -> None:
    """Gives `target` the character language models of `source`, as a pipeline's tagger and
    parser usually share theirs."""
    target.assets["charlm"] = copy.deepcopy(source.assets["charlm"])
    target.tensors.update({name: value for name, value in source.tensors.items()
                           if name.startswith(("charmodel_forward.", "charmodel_backward."))})


def test_language_model_rows_of_the_tagger_are_reused_exactly(tmp_path, corvane_testing):
    """The parser takes the backward language-model rows the tagger left (and continues from the
    tagger's final state for the root's line feed): the same rows, bit for bit, as when it
    computes them itself. Rows are left only while such a parser lives."""
    tagger = pos_model(np.random.default_rng(21), charlm=True)
    parser = depparse_model(np.random.default_rng(22), charlm=True)
    share_language_models(tagger, parser)
    pos = corvane_testing.POSPlanProbe(tagger.write(tmp_path / "pos"))
    dep = corvane_testing.DepparsePlanProbe(parser.write(tmp_path / "depparse"))
    texts = [[w[0] for w in s] for s in SENTENCES]
    capacity = corvane_testing.charlm_row_cache_capacity()
    hits = corvane_testing.charlm_row_cache_hits
    try:
        corvane_testing.set_charlm_row_cache_capacity(0)  # off, and emptied
        pos.encode(texts)
        before = hits()
        alone = dep.encode(SENTENCES)
        alone_parses = dep.parse(SENTENCES)
        assert hits() == before

        corvane_testing.set_charlm_row_cache_capacity(capacity)
        pos.encode(texts)
        before = hits()
        reused = dep.encode(SENTENCES)
        assert hits() - before == len(SENTENCES)
        for got, want in zip(reused, alone):
            assert np.array_equal(np.array(got), np.array(want))
        # Taken rows are gone: the second time the parser computes them itself.
        assert dep.parse(SENTENCES) == alone_parses
        assert hits() - before == len(SENTENCES)

        # A parser with other language models, and rewritten sentences, find nothing to take.
        pos.encode(texts)
        other = depparse_model(np.random.default_rng(22), charlm=True)
        other_probe = corvane_testing.DepparsePlanProbe(other.write(tmp_path / "other"))
        rewritten = [s[::-1] for s in SENTENCES if s[::-1] != s]
        before = hits()
        other_probe.encode(SENTENCES)
        dep.encode(rewritten)
        assert hits() == before

        # Without a live parser of these language models the tagger leaves nothing behind.
        corvane_testing.set_charlm_row_cache_capacity(0)  # empties it
        corvane_testing.set_charlm_row_cache_capacity(capacity)
        del dep
        pos.encode(texts)
        again = corvane_testing.DepparsePlanProbe(tmp_path / "depparse")
        assert again.encode(SENTENCES[:3]) and hits() == before
    finally:
        corvane_testing.set_charlm_row_cache_capacity(capacity)


# -- loading -------------------------------------------------------------------------------


GATE = ("unsupported depparse architecture; the native profile requires word/lemma/POS/pretrain "
        "embeddings, one unidirectional character LSTM, a non-reversed GraphParser HighwayLSTM "
        "without recurrent dropout, and standard deep biaffine heads")
CONTRACT = ("unsupported depparse UFeats input contract; released Kestro 1.14 checkpoints require "
            "duplicated_pos_emb")
DIMENSIONS = "depparse tensor dimensions disagree with bundled configuration or vocabularies"
FEATS = "the native depparse profile requires keyed, pipe-separated morphological features"


def shape(name):
    return f"depparse tensor has an unexpected shape: '{name}'"


# (bundle options, edit, message), in the order in which loading checks them.
LOADING_ERRORS = [
    ({}, set_processor("pos"), "expected a depparse bundle, got 'pos'"),
    ({}, drop_key("config"), "missing JSON key 'config' at assets"),
    ({}, set_config(hidden_dim="6"), "expected JSON integer at assets.config.hidden_dim"),
    ({}, set_config(distance=1), "expected JSON boolean at assets.config.distance"),
    ({}, lambda c: c.assets.update(config={}), GATE),  # char and pretrain default to false
    ({}, set_config(char=False), GATE),
    ({}, set_config(char_bidirectional=True), GATE),
    ({}, set_config(use_arc_embedding=True), GATE),
    ({}, set_config(reversed=True), GATE),
    ({}, set_config(use_upos=False), GATE),
    ({}, set_config(use_ufeats=False), GATE),
    ({}, set_config(char_num_layers=2), GATE),
    ({}, set_config(char_rec_dropout=0.1), GATE),
    ({}, set_config(rec_dropout=0.5), GATE),
    ({}, set_config(batch_size=0), GATE),
    ({}, set_config(deep_biaff_hidden_dim=None), GATE),
    ({}, drop_key("runtime_contract"), "missing JSON key 'runtime_contract' at assets"),
    ({}, lambda c: c.assets.update(runtime_contract={"depparse_ufeats_input": "ufeats_emb"}),
     CONTRACT),
    ({}, lambda c: c.assets.update(runtime_contract={"depparse_ufeats_input": 1}),
     "expected JSON string at assets.runtime_contract.depparse_ufeats_input"),
    ({}, set_vocab("_key2class.xpos", "OtherVocab"), "unsupported XPOS vocabulary class: OtherVocab"),
    ({}, set_vocab("_key2class.xpos", 5), "expected JSON string at assets.vocab._key2class.xpos"),
    ({}, set_vocab("word._unit2id", []), "expected JSON object at assets.vocab.word._unit2id"),
    ({}, set_vocab("lemma.lower", "yes"), "expected JSON boolean at assets.vocab.lemma.lower"),
    ({}, drop_key("vocab", "lemma"), "missing JSON key 'lemma' at assets.vocab"),
    ({}, set_vocab("upos._unit2id.NOUN", "x"), "expected JSON integer at assets.vocab.upos._unit2id.NOUN"),
    ({}, set_vocab("xpos.ignore", "_"), "expected JSON array at assets.vocab.xpos.ignore"),
    (dict(composite_xpos=True), set_vocab("xpos.keyed", True),
     "keyed composite XPOS vocabularies are unsupported"),
    (dict(composite_xpos=True), set_vocab("xpos._unit2id.x", {"a": 1}),
     "composite XPOS component keys must be integers"),
    (dict(composite_xpos=True), set_vocab("xpos._unit2id.7", {"a": 1}),
     "composite XPOS component keys must be contiguous"),
    (dict(composite_xpos=True), set_vocab("xpos._unit2id.1.s", 1.5),
     "expected JSON integer at assets.vocab.xpos._unit2id.1.s"),
    ({}, drop_key("pretrain_vocab"), "missing JSON key 'pretrain_vocab' at assets"),
    ({}, set_vocab("deprel._id2unit", [1]), "expected JSON string at assets.vocab.deprel._id2unit[]"),
    ({}, set_vocab("feats.keyed", False), FEATS),
    ({}, set_vocab("feats.sep", ","), FEATS),
    ({}, set_vocab("feats._id2unit", []), "expected JSON object at assets.vocab.feats._id2unit"),
    ({}, set_tensor("extra", np.zeros(2, np.uint16)), "ATen view does not support bundle dtype: uint16"),
    (dict(charlm=True), lambda c: c.assets["charlm"].update(
        forward=c.assets["charlm"]["backward"], backward=c.assets["charlm"]["forward"]),
     "depparse charLM directions disagree with their asset slots"),
    ({}, set_tensor("lemma_emb.weight"), "missing depparse tensor: 'lemma_emb.weight'"),
    ({}, set_tensor("deprel.scorer.W_bilin.bias"), "missing depparse tensor: 'deprel.scorer.W_bilin.bias'"),
    ({}, set_tensor("xpos_emb.weight"), "missing depparse tensor: 'xpos_emb.weight'"),
    ({}, set_tensor("trans_char.weight"), "missing depparse tensor: 'trans_char.weight'"),
    ({}, set_tensor("parserlstm.gate.1.bias"), "missing depparse tensor: 'parserlstm.gate.1.bias'"),
    (dict(linearization=True), set_tensor("linearization.W1.weight"),
     "missing depparse tensor: 'linearization.W1.weight'"),
    ({}, set_tensor("ufeats_emb.3.weight"), "missing depparse tensor: 'ufeats_emb.3.weight'"),
    ({}, set_tensor("word_emb.weight", np.zeros((25, 9), F32)), DIMENSIONS),
    ({}, set_tensor("lemma_emb.weight", np.zeros(19 * 8, F32)), DIMENSIONS),  # the rank first
    ({}, set_tensor("pretrained_emb.weight", np.zeros((3, 10), F32)), DIMENSIONS),
    ({}, set_tensor("deprel.scorer.W_bilin.bias", np.zeros(16, F32)), DIMENSIONS),
    ({}, set_tensor("parserlstm.lstm.0.lstm.weight_ih_l0", np.zeros((24, 41), F32)), DIMENSIONS),
    ({}, set_tensor("xpos_emb.weight", np.zeros((5, 4), F32)),
     "XPOS embedding dimensions disagree with its vocabulary"),
    (dict(composite_xpos=True), set_tensor("xpos_emb.2.weight", np.zeros((6, 4), F32)),
     "composite XPOS embedding dimensions disagree with its vocabulary"),
    ({}, set_tensor("charmodel.char_emb.weight", np.zeros((5, 5), F32)),
     "depparse character tensor dimensions disagree with its vocabulary"),
    # Widths computed from the configuration do not wrap around: 2 × (2^62 + 5) twice, plus 16,
    # would wrap to 36, the width of the first layer.
    ({}, set_config(transformed_dim=2**62 + 5, tag_emb_dim=2**62 + 5), DIMENSIONS),
    # Beyond the checks above, every shape that parsing relies on.
    ({}, set_tensor("parserlstm_h_init", np.zeros((3, 1, 6), F32)), shape("parserlstm_h_init")),
    ({}, set_tensor("parserlstm.lstm.1.lstm.weight_hh_l0", np.zeros((24, 5), F32)),
     shape("parserlstm.lstm.1.lstm.weight_hh_l0")),
    ({}, set_tensor("charmodel.charlstm.lstm.bias_ih_l0", np.zeros(27, F32)),
     shape("charmodel.charlstm.lstm.bias_ih_l0")),
    ({}, set_tensor("upos_emb.weight", np.zeros((11, 3), F32)), shape("upos_emb.weight")),
    ({}, set_tensor("unlabeled.scorer.W_bilin.weight", np.zeros((8, 8, 2), F32)),
     shape("unlabeled.scorer.W_bilin.weight")),
    ({}, set_tensor("deprel.W2.weight", np.zeros((7, 11), F32)), shape("deprel.W2.weight")),
    (dict(distance=True), set_tensor("distance.W1.bias", np.zeros((7, 1), F32)),
     shape("distance.W1.bias")),
]


@pytest.mark.parametrize("options, edit, message", LOADING_ERRORS)
def test_loading_errors(tmp_path, options, edit, message):
    content = depparse_model(np.random.default_rng(9), **options)
    edit(content)
    path = content.write(tmp_path / "b")
    with pytest.raises(_corvane.DepparseModelError) as caught:
        _corvane.DepparseProcessor(str(path))
    assert str(caught.value) == message


LOADING_VARIANTS = [
    # The flags the gate insists on may be left out; a null value is its default.
    ({}, lambda c: [c.assets["config"].pop(k, None) for k in ("use_upos", "use_xpos", "use_ufeats")]),
    ({}, set_config(batch_size=None, bert_model=None)),
    # With language models the character LSTM's settings are not read at all.
    (dict(charlm=True), set_config(char_num_layers="x", char_rec_dropout=[1])),
    # Without the extra scorers their tensors may be absent; the feature embeddings are only
    # required, never read.
    ({}, set_tensor("ufeats_emb.0.weight", np.zeros(1, F32))),
    # An empty composite vocabulary needs no XPOS embedding at all.
    (dict(composite_xpos=True), all_of(set_vocab("xpos._unit2id", {}), *[
        set_tensor(f"xpos_emb.{k}.weight") for k in range(3)])),
    # Initial states for more layers than the model has.
    ({}, all_of(set_tensor("parserlstm_h_init", np.zeros((6, 1, 6), F32)),
              set_tensor("parserlstm_c_init", np.zeros((6, 1, 6), F32)))),
]


@pytest.mark.parametrize("options, edit", LOADING_VARIANTS)
def test_loading_variants_parse(tmp_path, options, edit):
    content = depparse_model(np.random.default_rng(9), **options)
    edit(content)
    processor = load(tmp_path, content).processor
    sentences = SENTENCES[:6]
    got = parses(processor.bulk_process([document_of(sentences)])[0])
    reference = DepparseReference(content)
    equal_where_clear(got, reference.parse(sentences), reference.margins(sentences))


# -- the default pipeline --------------------------------------------------------------------


def test_the_default_pipeline_parses_raw_text(tmp_path):
    write_pipeline_models(tmp_path)
    # Tokens ending in "t" are multi-word tokens here, so that heads must count words, not tokens.
    write_rule_tokenizer_bundle(tmp_path / "1.14.0" / "en" / "tokenize", mwt_endings="t",
                                language="en")
    pipeline = _corvane.Pipeline("en", model_dir=str(tmp_path), package={"lemma": "tagged"})
    assert [p.name for p in pipeline.processors] == ["tokenize", "mwt", "pos", "lemma", "depparse"]
    texts = ["The dog cannot run quickly. A cat sees the big dog!", "",
             "Über dogs?? ran.\n\nNew paragraph here"]
    documents = pipeline.bulk_process(texts)
    assert [parses(pipeline(t)) for t in texts] == [parses(d) for d in documents]
    reference = DepparseReference(pipeline_depparse_model())
    expanded = 0
    for text, document in zip(texts, documents):
        assert bool(document.sentences) == bool(text)
        inputs = [[(w.text, w.lemma, w.upos, w.xpos) for w in s.words] for s in document.sentences]
        assert parses(document) == reference.parse(inputs)
        for sentence in document.sentences:
            heads = [w.head for w in sentence.words]
            assert all(w.deprel in DEPRELS for w in sentence.words)
            assert is_tree(heads)
        parsed = conllu.parse(document.to_conll() + "\n") if text else []
        assert len(parsed) == len(document.sentences)
        for tokens, sentence in zip(parsed, document.sentences):
            words = tokens.filter(id=lambda i: isinstance(i, int))
            expanded += len(tokens) - len(words)
            assert [(w["head"], w["deprel"]) for w in words] == [(w.head, w.deprel) for w in sentence.words]
            assert [w["form"] for w in words] == [w.text for w in sentence.words]
    assert expanded >= 1
