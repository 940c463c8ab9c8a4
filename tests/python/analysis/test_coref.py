"""Coreference resolution: CorefPlan against the eager reference over small random bundles with
the tests' compiled encoder, the checks of resolve, the loading checks, documents (chains, zero
mentions as empty words, CoNLL-U), and the processor in a pipeline."""

from __future__ import annotations

import math
import re

import conllu
import numpy as np
import pytest
import torch

import _corvane
from checks.errors import assert_note, json_paths_of, raises_exactly, raises_message
from fixtures.coref_bundles import (CLS_ID, MAPPED_WORDS, SEP_ID, VOCABULARY, coref_model, flatten,
                                    random_document)
from reference.coref import CorefReference, document_chains

pytestmark = pytest.mark.usefixtures("one_torch_thread")

# Decisions whose reference margin is below this are left out of exact comparisons: the native
# scorer sums the pair input by blocks, so its scores differ from the reference's by float
# rounding (about 1e-6 here).
CLEAR = 1e-4

CONFIGS = {
    "plain": {},
    # Singletons, zero anaphora, speakers, two hidden layers.
    "full": dict(singletons=True, use_zeros=True, full_pairwise=True, hidden_layers=2, layer_width=12,
                 link_bias=-1.5),
    # No hidden layer, windows opened and closed by the end id, short windows that cut sentences,
    # one row per scoring batch, more candidates than most documents have words.
    "narrow": dict(hidden_layers=0, cls_id=-1, sep_id=-1, eos_id=VOCABULARY.index("the"),
                   bert_window_size=7, a_scoring_batch_size=1, rough_k=50, use_zeros=True),
}


@pytest.fixture(scope="module")
def python_runner(encoder_package):
    runner = torch._inductor.aoti_load_package(str(encoder_package))

    def run(ids):
        ids = torch.tensor([ids], dtype=torch.long)
        with torch.no_grad():
            return runner(ids, torch.ones_like(ids))[0]
    return run


@pytest.fixture(scope="module")
def word_pieces():
    tokenizer = _corvane.WordPieceTokenizer(VOCABULARY)
    return lambda word: tokenizer.encode([word], False).input_ids


@pytest.fixture(scope="module", params=list(CONFIGS))
def model(request, encoder_package, python_runner, word_pieces, tmp_path_factory):
    content = coref_model(np.random.default_rng(5), encoder_package, **CONFIGS[request.param])
    plan = _corvane.CorefPlan(content.write(tmp_path_factory.mktemp(request.param)))
    reference = CorefReference(content.assets, content.tensors, python_runner, word_pieces)
    return request.param, plan, reference


def documents(seed, count=14):
    rng = np.random.default_rng(seed)
    docs = [random_document(rng, int(rng.integers(1, 8))) for _ in range(count)]
    # One word; one long sentence (cut into windows); words the bundle maps itself.
    return docs + [[["she"]], [random_document(rng, 1, min_words=30, max_words=30)[0]],
                   [["they", "n't", "gonna"], ["gonna", "she"]]]


def as_lists(prediction):
    return (prediction.word_clusters, [[tuple(span) for span in spans] for spans in prediction.span_clusters],
            prediction.zero_words)


# -- the model against the reference ---------------------------------------------------------------

def test_resolve_matches_the_reference(model):
    name, plan, reference = model
    rng = np.random.default_rng(11)
    clear, totals = 0, {"clusters": 0, "singletons": 0, "zeros": 0, "unclustered": 0, "wide": 0}
    docs = documents(3)
    for sentences in docs:
        words, ids = flatten(sentences)
        speakers = [str(rng.integers(3)) for _ in words] if name == "full" else []
        expected = reference.predict(words, ids, speakers)
        got = plan.resolve(words, ids, speakers)
        if expected.margin <= CLEAR:
            continue
        clear += 1
        assert as_lists(got) == (expected.word_clusters, expected.span_clusters, expected.zero_words), words
        clustered = {w for cluster in expected.word_clusters for w in cluster}
        totals["clusters"] += sum(len(c) > 1 for c in expected.word_clusters)
        totals["singletons"] += sum(len(c) == 1 for c in expected.word_clusters)
        totals["zeros"] += sum(map(len, expected.zero_words))
        totals["unclustered"] += len(words) - len(clustered)
        totals["wide"] += sum(end - start > 1 for spans in expected.span_clusters for start, end in spans)
    assert clear >= 0.75 * len(docs)
    # The fixture must exercise what it configures.
    assert totals["clusters"] >= 5 and totals["unclustered"] >= 5 and totals["wide"] >= 3, totals
    assert (totals["singletons"] > 0) == (name == "full"), totals
    assert (totals["zeros"] > 0) == (name != "plain"), totals


# The native rough scorer takes the words in blocks of this many rows.
ROUGH_BLOCK_ROWS = 64


@pytest.mark.parametrize("name", ["plain", "full"])
def test_documents_of_several_score_blocks_match_the_reference(name, encoder_package, python_runner,
                                                              word_pieces, tmp_path):
    # The reference scores the whole words-by-words matrix at once. Long documents come closer
    # to float ties, so fewer of them are clear than of the short ones.
    content = coref_model(np.random.default_rng(5), encoder_package, **CONFIGS[name])
    plan = _corvane.CorefPlan(content.write(tmp_path / name))
    reference = CorefReference(content.assets, content.tensors, python_runner, word_pieces)
    rng = np.random.default_rng(3)
    clear = across_blocks = 0
    for _ in range(16):
        words, ids = flatten(random_document(rng, int(rng.integers(12, 22))))
        assert len(words) > ROUGH_BLOCK_ROWS
        expected = reference.predict(words, ids)
        if expected.margin <= CLEAR:
            continue
        clear += 1
        assert as_lists(plan.resolve(words, ids)) == (
            expected.word_clusters, expected.span_clusters, expected.zero_words), words
        across_blocks += sum(min(c) < ROUGH_BLOCK_ROWS <= max(c) for c in expected.word_clusters)
    # Clusters that join words of the first block and of later ones.
    assert clear >= 5 and across_blocks >= 5, (clear, across_blocks)


def test_speakers_count_only_with_full_pairwise(model):
    name, plan, reference = model
    words, ids = flatten(documents(8, 1)[0] + [["she", "saw", "her", "and", "he", "said", "it"]])
    alone = plan.resolve(words, ids)
    assert as_lists(alone) == as_lists(plan.resolve(words, ids, ["_"] * len(words)))
    varied = [str(i % 2) for i in range(len(words))]
    if name == "full":
        expected = reference.predict(words, ids, varied)
        assert expected.margin > CLEAR
        assert as_lists(plan.resolve(words, ids, varied)) == (
            expected.word_clusters, expected.span_clusters, expected.zero_words)
        assert as_lists(plan.resolve(words, ids, varied)) != as_lists(alone)
    else:
        assert as_lists(plan.resolve(words, ids, varied)) == as_lists(alone)


# -- resolve ----------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def plain_plan(encoder_package, tmp_path_factory):
    content = coref_model(np.random.default_rng(5), encoder_package, singletons=True)
    return _corvane.CorefPlan(content.write(tmp_path_factory.mktemp("plain")), verify_checksums=True)


@pytest.mark.parametrize("words, ids, speakers, message", [
    (["a", "b"], [0], [], "coref words and sentence ids must have equal lengths"),
    (["a", "b"], [0, 0], ["x"], "coref words and speakers must have equal lengths"),
    (["a", "b", "c"], [0, 0, 3], [], "coref sentence id is outside the document"),
    ([], [0], [], "coref words and sentence ids must have equal lengths"),
])
def test_resolve_checks_its_arguments(plain_plan, words, ids, speakers, message):
    with pytest.raises(ValueError) as caught:
        plain_plan.resolve(words, ids, speakers)
    assert str(caught.value) == message


def test_resolve_results_and_properties(plain_plan):
    # Sentence ids need not be dense: the bound is the number of words.
    prediction = plain_plan.resolve(words=["she", "saw", "her"], sentence_ids=[0, 2, 2])
    assert prediction.word_clusters == prediction.word_clusters
    assert prediction.word_clusters is not prediction.word_clusters
    assert all(type(span) is tuple and len(span) == 2 for spans in prediction.span_clusters for span in spans)
    empty = plain_plan.resolve([], [])
    assert (empty.word_clusters, empty.span_clusters, empty.zero_words) == ([], [], [])
    with pytest.raises(TypeError):
        plain_plan.resolve(["a"], [-1])
    assert (plain_plan.predicts_singletons, plain_plan.predicts_zero_anaphora) == (True, False)
    bundle = plain_plan.bundle
    assert bundle.processor == "coref" and bundle.checksums_verified


def test_the_bundle_keeps_its_plan_alive(encoder_package, tmp_path):
    plan = _corvane.CorefPlan(coref_model(np.random.default_rng(2), encoder_package).write(tmp_path / "b"))
    bundle = plan.bundle
    del plan
    assert bundle.tensor("we.attn.weight").shape == [1, 16]


def test_a_word_without_subwords_fails(encoder_package, tmp_path):
    content = coref_model(np.random.default_rng(2), encoder_package)
    content.assets["runtime_contract"]["tokenizer_map_ids"]["void"] = []
    path = content.write(tmp_path / "b")
    plan = _corvane.CorefPlan(path)
    with raises_message(_corvane.CorefModelError, "^coref tokenizer produced a blank word at index 2$"):
        plan.resolve(["she", "saw", "void"], [0, 0, 0])
    # In a document the index counts the words of all sentences; the note names the word.
    document = _corvane.Document.from_dict(dict_form([["she", "saw"], [], ["it", "void"]]))
    with raises_exactly(_corvane.CorefModelError,
                        "coref tokenizer produced a blank word at index 3") as caught:
        _corvane.CorefProcessor(path).process(document)
    assert_note(caught.value, re.escape("in doc.sentences[2], word 2 'void'"))


# -- loading ----------------------------------------------------------------------------------------

def config(**values):
    return lambda c: c.assets["config"].update(values)


def tokenizer_ids(**values):
    return lambda c: c.assets["transformer"]["tokenizer"].update(values)


def tensor(name, value):
    return lambda c: c.tensors.update({name: value})


def drop(*names):
    return lambda c: [c.tensors.pop(name) for name in names]


def f32(*shape):
    return np.zeros(shape, np.float32)


Coref, Json = _corvane.CorefModelError, RuntimeError
LOADING_ERRORS = [
    (lambda c: setattr(c, "processor", "ner"), Coref, "expected a coref bundle, got 'ner'"),
    # JSON reader errors are not converted.
    (lambda c: c.assets["config"].pop("rough_k"), Json, "missing JSON key 'rough_k' at assets.config"),
    (config(rough_k="6"), Json, "expected JSON integer at assets.config.rough_k"),
    (config(use_zeros=1), Json, "expected JSON boolean at assets.config.use_zeros"),
    (lambda c: c.assets.pop("runtime_contract"), Json, "missing JSON key 'runtime_contract' at assets"),
    (lambda c: c.assets["runtime_contract"]["tokenizer_map_ids"].update({"x": 5}), Json,
     "expected JSON array at assets.runtime_contract.tokenizer_map_ids.x"),
    (lambda c: c.assets["runtime_contract"]["tokenizer_map_ids"].update({"x": [3, "5"]}), Json,
     "expected JSON integer"),  # no place
    (lambda c: c.assets["transformer"]["tokenizer"].pop("eos_id"), Json,
     "missing JSON key 'eos_id' at assets.transformer.tokenizer"),
    (tokenizer_ids(sep_id=3.0), Json, "expected JSON integer at assets.transformer.tokenizer.sep_id"),
    (lambda c: c.assets["transformer"].update(backend=1), Json, "expected JSON string"),  # no place
    # The configuration gate: one message for every size.
    (config(bert_window_size=4), Coref, "coref config dimensions are invalid"),
    (config(rough_k=0), Coref, "coref config dimensions are invalid"),
    (config(n_hidden_layers=-1), Coref, "coref config dimensions are invalid"),
    (config(sp_embedding_size=0), Coref, "coref config dimensions are invalid"),
    (tensor("extra", np.zeros(3, np.int32)), Coref, "ATen view does not support coref bundle dtype: int32"),
    (tensor("extra", np.zeros(3, np.uint8)), Coref, "ATen view does not support coref bundle dtype: uint8"),
    (lambda c: c.assets["transformer"].update(hidden_size=8), Coref,
     "coref transformer hidden size disagrees with config"),
    # Every fixed tensor is required, the zero-anaphora predictor's even without zero anaphora.
    (drop("zeros_predictor.2.bias"), Coref, "missing coref tensor: 'zeros_predictor.2.bias'"),
    (drop("we.attn.weight", "zeros_predictor.2.bias"), Coref, "missing coref tensor: 'we.attn.weight'"),
    (config(n_hidden_layers=2), Coref, "missing coref tensor: 'a_scorer.hidden.3.weight'"),
    (config(n_hidden_layers=10**15), Coref, "missing coref tensor: 'a_scorer.hidden.3.weight'"),
    (config(singletons=True), Coref, "missing coref tensor: 'a_scorer.start_map.weight'"),
    (config(full_pairwise=True), Coref, "missing coref tensor: 'pw.speaker_emb.weight'"),
    (tensor("pw.distance_emb.weight", f32(10, 4)), Coref, "coref tensor dimensions disagree"),
    (tensor("we.attn.weight", f32(16)), Coref, "coref tensor dimensions disagree"),
    (tensor("rough_scorer.bilinear.weight", f32(16, 15)), Coref, "coref tensor dimensions disagree"),
    # Every other tensor the scorers read has the shape its sizes follow from.
    (tensor("sp.conv.1.weight", f32(2, 4, 5)), Coref, "coref tensor has an unexpected shape: 'sp.conv.1.weight'"),
    (tensor("sp.conv.0.weight", f32(4, 6, 5)), Coref, "coref tensor has an unexpected shape: 'sp.conv.0.weight'"),
    (lambda c: c.tensors.update({"sp.conv.1.weight": f32(3, 4, 3), "sp.conv.1.bias": f32(3)}), Coref,
     "coref tensor has an unexpected shape: 'sp.conv.1.weight'"),
    (lambda c: c.tensors.update({"a_scorer.out.weight": f32(2, 16), "a_scorer.out.bias": f32(2)}), Coref,
     "coref tensor has an unexpected shape: 'a_scorer.out.weight'"),
    (lambda c: c.tensors.update({"zeros_predictor.2.weight": f32(2, 8), "zeros_predictor.2.bias": f32(2)}),
     Coref, "coref tensor has an unexpected shape: 'zeros_predictor.2.weight'"),
    (tensor("a_scorer.hidden.0.weight", f32(16, 51)), Coref,
     "coref tensor has an unexpected shape: 'a_scorer.hidden.0.weight'"),
    (tensor("a_scorer.hidden.0.bias", f32(15)), Coref, "coref tensor has an unexpected shape: 'a_scorer.hidden.0.bias'"),
    (tensor("sp.emb.weight", f32(127, 6)), Coref, "coref tensor has an unexpected shape: 'sp.emb.weight'"),
    (tensor("sp.ffnn.3.weight", f32(8, 9)), Coref, "coref tensor has an unexpected shape: 'sp.ffnn.3.weight'"),
    (tensor("we.attn.bias", f32(1, 1)), Coref, "coref tensor has an unexpected shape: 'we.attn.bias'"),
    (lambda c: (config(singletons=True)(c), tensor("a_scorer.start_map.weight", f32(1, 5))(c)), Coref,
     "coref tensor has an unexpected shape: 'a_scorer.start_map.weight'"),
    (lambda c: (config(full_pairwise=True)(c), tensor("pw.speaker_emb.weight", f32(3, 4))(c)), Coref,
     "coref tensor has an unexpected shape: 'pw.speaker_emb.weight'"),
    (tensor("sp.ffnn.6.bias", np.zeros(6, np.float64)), Coref, "coref tensor must be float32: 'sp.ffnn.6.bias'"),
    # Nothing out of range reaches the compiled transformer.
    (config(bert_window_size=25), Coref, "coref bert_window_size exceeds the transformer's model_max_length"),
    (tokenizer_ids(cls_id=64), Coref, "coref window opening id is outside the tokenizer vocabulary"),
    (tokenizer_ids(cls_id=-1, eos_id=-1), Coref, "coref window opening id is outside the tokenizer vocabulary"),
    (tokenizer_ids(sep_id=-1, eos_id=70), Coref, "coref window closing id is outside the tokenizer vocabulary"),
    (lambda c: c.assets["runtime_contract"]["tokenizer_map_ids"].update({"far": [3, 64]}), Coref,
     "coref tokenizer_map_ids entry is outside the tokenizer vocabulary: 'far'"),
]


# Messages of the table above that name less than the value's path, with that path: it rides
# along in a note, which no other message has.
PATH_NOTES = {
    "expected JSON integer": "assets.runtime_contract.tokenizer_map_ids.x[1]",
    "expected JSON string": "assets.transformer.backend",
}


@pytest.mark.parametrize("edit, error, message", LOADING_ERRORS)
def test_loading_errors(encoder_package, tmp_path, edit, error, message):
    content = coref_model(np.random.default_rng(1), encoder_package)
    edit(content)
    with raises_exactly(RuntimeError, message) as caught:
        _corvane.CorefPlan(content.write(tmp_path / "b"))
    assert type(caught.value) is error
    assert json_paths_of(caught.value) == ([PATH_NOTES[message]] if message in PATH_NOTES else [])


def test_loading_variants(encoder_package, tmp_path):
    # Without hidden layers no hidden tensors are needed; a window opens with the end id when
    # there is no opening id; every configuration flag comes through.
    content = coref_model(np.random.default_rng(1), encoder_package, hidden_layers=0, singletons=True,
                          use_zeros=True, cls_id=-1, eos_id=CLS_ID, bert_window_size=5)
    assert not any(name.startswith("a_scorer.hidden") for name in content.tensors)
    plan = _corvane.CorefPlan(content.write(tmp_path / "b"), verify_checksums=True)
    assert (plan.predicts_singletons, plan.predicts_zero_anaphora) == (True, True)
    assert len(plan.resolve(["she", "saw", "her"], [0, 0, 0]).word_clusters) >= 0
    # A bundle that cannot be opened stays a ModelBundleError.
    with pytest.raises(_corvane.ModelBundleError) as caught:
        _corvane.CorefPlan(tmp_path / "missing")
    assert type(caught.value) is _corvane.ModelBundleError


# -- documents --------------------------------------------------------------------------------------

def dict_form(sentences, upos=None, empty=None):
    """A document of one-word tokens; ``empty`` maps a sentence to its (id, index) empty words
    (the dict form reads a pair (a, b) with a < b as a multi-word range, so no 0.1)."""
    upos = upos or {}
    form = []
    for s, words in enumerate(sentences):
        entries = [{"id": i + 1, "text": w, **({"upos": upos[w]} if w in upos else {})} for i, w in enumerate(words)]
        for word_id, index in (empty or {}).get(s, []):
            key = lambda e: (e["id"], 0) if isinstance(e["id"], int) else e["id"]  # noqa: E731
            entries.insert(sum(key(e) <= (word_id, index) for e in entries), {"id": (word_id, index), "text": "pro"})
        form.append(entries)
    return form


def stored_chains(doc):
    return [(c.index, c.representative_text, c.representative_index,
             [(m.sentence, m.start_word, m.end_word) for m in c.mentions]) for c in doc.coref]


def conllu_ids(doc):
    """Per sentence, the ids of its lines as the conllu package reads them back."""
    return [[token["id"] for token in sentence] for sentence in conllu.parse(doc.to_conll())]


def assert_ids_in_order(doc):
    for ids in conllu_ids(doc):
        keys = [(i, 0) if isinstance(i, int) else (i[0], i[2]) for i in ids]
        assert keys == sorted(keys) and len(set(keys)) == len(keys), ids
        # Empty words count from 1 at each place, without gaps.
        for word_id in {i[0] for i in ids if not isinstance(i, int)}:
            indices = [i[2] for i in ids if not isinstance(i, int) and i[0] == word_id]
            assert indices == list(range(1, len(indices) + 1)), ids


@pytest.fixture(scope="module")
def zero_processor(encoder_package, tmp_path_factory):
    content = coref_model(np.random.default_rng(4), encoder_package, use_zeros=True, link_bias=-0.5)
    return _corvane.CorefProcessor(content.write(tmp_path_factory.mktemp("zeros")))


def test_documents_store_what_resolve_predicts(zero_processor):
    upos = {"Mary": "PROPN", "John": "PROPN", "house": "NOUN"}
    rng = np.random.default_rng(9)
    zero_mentions = 0
    for sentences in [random_document(rng, 5) for _ in range(6)] + [[[], [], ["it", "she", "Mary"]]]:
        # Empty words given with the document, at places where zero mentions may land too.
        empty = {0: [(1, 1), (2, 1)]} if sentences[0] else {}
        doc = _corvane.Document.from_dict(dict_form(sentences, upos, empty))
        plan = zero_processor
        assert plan.process(doc) is not None
        words, ids = flatten([s for s in sentences if s])
        prediction = _corvane.CorefPlan(plan.bundle_path).resolve(words, ids)
        given = [empty.get(s, []) for s in range(len(sentences))]
        tagged = [[(w, upos.get(w)) for w in s] for s in sentences]
        expected = document_chains(tagged, given, prediction)
        assert stored_chains(doc) == expected
        zero_mentions += sum(isinstance(m[1], tuple) for chain in expected for m in chain[3])
        assert_ids_in_order(doc)
        # A second run replaces the first one's empty words.
        first = doc.to_conll()
        plan.process(doc)
        assert doc.to_conll() == first and stored_chains(doc) == expected
    assert zero_mentions >= 3


def test_without_zero_anaphora_no_empty_word_is_added(plain_plan):
    processor = _corvane.CorefProcessor(plain_plan.bundle.path)
    doc = _corvane.Document.from_dict(dict_form([["she", "saw", "her"], ["it", "was", "her", "house"]]))
    before = conllu_ids(doc)
    processor.process(doc)
    assert conllu_ids(doc) == before
    assert doc.coref and all(not isinstance(m.start_word, tuple) for c in doc.coref for m in c.mentions)
    # An empty document clears earlier chains.
    doc.coref = []
    empty = _corvane.Document.from_dict([])
    processor.process(empty)
    assert empty.coref == []


def test_a_failing_run_leaves_the_document_as_it_was(zero_processor, encoder_package, tmp_path):
    sentences = [["she", "saw", "her", "house"], ["mary", "said", "it", "was", "his"]]
    doc = _corvane.Document.from_dict(dict_form(sentences, empty={1: [(3, 1)]}))
    zero_processor.process(doc)
    assert any(isinstance(m.start_word, tuple) for c in doc.coref for m in c.mentions)
    before = (doc.to_conll(), doc.to_dict(), stored_chains(doc))
    # The same model, except that one word of the document turns into no subwords: it fails
    # after the first run's empty words and chains are in place.
    content = coref_model(np.random.default_rng(4), encoder_package, use_zeros=True, link_bias=-0.5)
    content.assets["runtime_contract"]["tokenizer_map_ids"]["his"] = []
    failing = _corvane.CorefProcessor(content.write(tmp_path / "failing"))
    with pytest.raises(_corvane.CorefModelError, match="blank word at index 8"):
        failing.process(doc)
    assert (doc.to_conll(), doc.to_dict(), stored_chains(doc)) == before
    with pytest.raises(_corvane.CorefModelError):
        failing.bulk_process([doc])
    assert (doc.to_conll(), doc.to_dict(), stored_chains(doc)) == before


# -- the processor in a pipeline -------------------------------------------------------------------

def test_pipeline_tokenizes_and_resolves(model_dir):
    pipeline = _corvane.Pipeline("en", processors="tokenize,coref", model_dir=model_dir)
    coref = pipeline.processors[1]
    assert (coref.predicts_singletons, coref.predicts_zero_anaphora) == (True, False)
    texts = ["Mary saw the dog. She said it ran home.", "", "The man and the woman went to his house."]
    one_by_one = [pipeline(text) for text in texts]
    together = pipeline.bulk_process(texts)
    plan = _corvane.CorefPlan(coref.bundle_path)
    for text, doc, other in zip(texts, one_by_one, together):
        assert stored_chains(doc) == stored_chains(other)
        words = [w.text for s in doc.sentences for w in s.words]
        ids = [i for i, s in enumerate(doc.sentences) for _ in s.words]
        prediction = plan.resolve(words, ids)
        assert len(doc.coref) == len(prediction.word_clusters)
    assert sum(len(doc.coref) for doc in one_by_one) > 0
