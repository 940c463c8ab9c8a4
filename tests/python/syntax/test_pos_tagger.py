"""The part-of-speech tagger over generated bundles: the encoder and the tags against the eager
reference, the one-document and many-document paths, batching, storing, the heads' edge cases,
and loading with its refusals in order.

Every bundle is loaded the way the engine loads it, with the tensor file mapped read-only, so a
stray write into a weight crashes the test run instead of passing unnoticed.
"""

from __future__ import annotations

import random
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import torch

import _corvane
from checks.errors import raises_message
from checks.invariance import (annotations_in_every_arrangement,
                               assert_rows_alike_alone_and_batched, assert_same_where_clear)
from fixtures.model_fixtures import (all_of, drop_key, set_config, set_processor, set_tensor,
                                     set_vocab, write_with_raw_assets)
from fixtures.nested_values import set_path
from fixtures.pipeline_models import write_pipeline_models
from fixtures.pos_bundles import (FEATURES, UPOS, XPOS, pipeline_pos_model, pos_model,
                                  random_sentences)
from reference.pos_tagger import POSTaggerReference

pytestmark = pytest.mark.usefixtures("one_torch_thread")

# Decisions whose reference margin is below this are inside float noise (the native and eager
# encoder rows differ by about 1e-6 here) and are left out of exact comparisons.
CLEAR = 1e-4

VARIANTS = {
    "characters": dict(),
    "language_models": dict(charlm=True),
    "projected_language_models": dict(charlm=True, charlm_transform_dim=3, num_layers=1),
    "composite_lowercase": dict(composite_xpos=True, word_lower=True),
    "no_pretrained_words": dict(pretrained=[]),  # every pretrained row is a special one
    "small_batches": dict(batch_size=3, batch_maximum_tokens=20, xpos_ignore=False),
}

SENTENCES = random_sentences(np.random.default_rng(7), 40, max_words=14) + [
    ["New York", "??", "?!", "ΟΣ", "Über", "über"],  # pretrained keys: U+00A0, folding, case
    ["the"] * 30,
]


def load(tmp_path: Path, content, name: str = "pos") -> SimpleNamespace:
    path = content.write(tmp_path / name)
    return SimpleNamespace(content=content, path=path, processor=_corvane.POSProcessor(str(path)))


@pytest.fixture(scope="module", params=list(VARIANTS))
def tagger(request, tmp_path_factory, corvane_testing):
    content = pos_model(np.random.default_rng(len(request.param)), **VARIANTS[request.param])
    loaded = load(tmp_path_factory.mktemp(request.param), content)
    loaded.probe = corvane_testing.POSPlanProbe(loaded.path)
    loaded.reference = POSTaggerReference(content)
    return loaded


def agreeing(native, expected) -> list:
    """The (native tags, reference) pairs whose reference margins are clear; most must be."""
    assert [len(s) for s in native] == [len(s) for s in expected]
    pairs = [(got, want) for gots, wants in zip(native, expected) for got, want in zip(gots, wants)]
    clear = [(got, want) for got, want in pairs if want.margin > CLEAR]
    assert len(clear) >= 0.9 * len(pairs)
    return clear


def document_tags(document) -> list[list[tuple]]:
    return [[(w.upos or "_", w.xpos or "_", w.feats or "_") for w in s.words]
            for s in document.sentences]


def words_document(sentences) -> _corvane.Document:
    return _corvane.Document.from_dict(
        [[{"id": i + 1, "text": text} for i, text in enumerate(words)] for words in sentences])


def test_encoder_and_tags_match_the_reference(tagger):
    encoded = tagger.probe.encode(SENTENCES)
    for got, want in zip(encoded, tagger.reference.encode(SENTENCES)):
        np.testing.assert_allclose(np.array(got), want.numpy(), rtol=1e-4, atol=1e-5)
    clear = agreeing(tagger.probe.tag(SENTENCES), tagger.reference.tag(SENTENCES))
    for got, want in clear:
        assert got == want.tags
    # The comparison means something only when the fixture tags words differently.
    assert len({want.upos for _, want in clear}) >= 3
    assert len({want.xpos for _, want in clear}) >= 4
    assert len({want.feats for _, want in clear}) >= 8


def test_documents_alone_and_in_bulk_get_the_same_tags(tagger):
    rng = random.Random(3)
    sentences = list(SENTENCES)
    rng.shuffle(sentences)
    documents_sentences = [sentences[:5], [], sentences[5:6] + [[]] + sentences[6:20], [[]],
                           sentences[20:]]
    expected = {tuple(s): tags for s, tags in zip(SENTENCES, tagger.reference.tag(SENTENCES))}

    alone = [tagger.processor.process(words_document(d)) for d in documents_sentences]
    bulk = tagger.processor.bulk_process([words_document(d) for d in documents_sentences])
    assert len(bulk) == len(documents_sentences)
    for sentences_of, one, together in zip(documents_sentences, alone, bulk):
        assert len(one.sentences) == len(sentences_of)
        for words, got_one, got_bulk in zip(sentences_of, document_tags(one), document_tags(together)):
            if not words:
                assert got_one == got_bulk == []
                continue
            for a, b, want in zip(got_one, got_bulk, expected[tuple(words)]):
                if want.margin > CLEAR:
                    assert a == b == want.tags


def test_a_sentence_is_tagged_alike_in_every_arrangement(tagger):
    """Alone, in one document with the others, in shuffled lists and on four threads: the same
    tags wherever the reference's decisions are clear."""
    runs = annotations_in_every_arrangement(tagger.processor, SENTENCES, words_document,
                                            document_tags)
    clear = [min(w.margin for w in words) > CLEAR for words in tagger.reference.tag(SENTENCES)]
    assert_same_where_clear(runs, clear)


def test_encoder_rows_are_the_same_alone_and_batched(tagger):
    """Each sentence's encoder rows, bit for bit, whatever sentences share its batch (more than
    sixteen here), in whatever order, on one thread or four."""
    assert_rows_alike_alone_and_batched(tagger.probe.encode, SENTENCES)


def test_batch_limits_do_not_change_the_tags(tmp_path):
    sentences = SENTENCES[:30]
    expected = POSTaggerReference(pos_model(np.random.default_rng(5))).tag(sentences)
    for limits in (dict(batch_size=1), dict(batch_size=4), dict(batch_maximum_tokens=9),
                   dict(batch_size=1000, batch_maximum_tokens=100000)):
        loaded = load(tmp_path, pos_model(np.random.default_rng(5), **limits), str(limits))
        got = document_tags(loaded.processor.bulk_process([words_document(sentences)])[0])
        for gots, wants in zip(got, expected):
            for a, want in zip(gots, wants):
                if want.margin > CLEAR:
                    assert a == want.tags, limits


def test_batches_follow_the_limits(tmp_path, corvane_testing):
    content = pos_model(np.random.default_rng(1), batch_size=2)
    probe = corvane_testing.POSPlanProbe(content.write(tmp_path / "b"))
    sentences = [["dog"] * n for n in (3, 7, 7, 5)] + [[]]
    assert probe.batches(sentences) == [[1, 2], [3, 0]]
    tags = probe.tag(sentences)
    assert [len(t) for t in tags] == [3, 7, 7, 5, 0]
    assert tags[1] == tags[2]


def test_the_tagger_runs_on_a_read_only_mapping(tagger):
    """The weights are views of the bundle's tensor file, which the engine maps read-only."""
    maps = Path("/proc/self/maps")
    if not maps.exists():
        pytest.skip("no /proc on this system")
    tensor_file = str(Path(tagger.path).resolve() / "tensors.bin")
    modes = [line.split()[1] for line in maps.read_text().splitlines() if line.endswith(tensor_file)]
    assert modes and all(mode.startswith("r-") for mode in modes)
    for run in (tagger.processor.process, lambda d: tagger.processor.bulk_process([d])[0]):
        document = run(words_document(SENTENCES[:3]))
        assert all(w.upos for w in document.iter_words())


def test_storing_replaces_and_clears_earlier_values(tmp_path):
    content = pos_model(np.random.default_rng(2))
    force(content, "xpos_clf.W_bilin", 2)  # "_" under the ignore list: no XPOS
    loaded = load(tmp_path, content)
    document = _corvane.Document.from_dict([[
        {"id": 1, "text": "dog", "lemma": "dog", "upos": "X", "xpos": "old", "feats": "A=B"},
        {"id": (1, 1), "text": "ghost", "upos": "Y"},  # an empty word is not tagged
    ]])
    assert loaded.processor.process(document) is not None
    word = document.sentences[0].words[0]
    assert word.upos in UPOS and word.xpos is None and word.feats and word.lemma == "dog"
    assert [w.upos for w in document.sentences[0].empty_words] == ["Y"]


def beyond_its_table(content, table: str, unit: str):
    """Gives `unit` an id past the end of its embedding table."""
    node = content.assets["pretrain_vocab"] if table == "pretrain" else content.assets["vocab"][table]
    node["_unit2id"][unit] = 10_000
    return content


def test_a_failing_sentence_leaves_what_each_path_promises(tmp_path):
    """One document tags and stores sentence by sentence, so the sentences before the failing
    one keep their new tags; a list of documents is stored only once every sentence is tagged.
    The plan stays usable either way."""
    processor = load(tmp_path, beyond_its_table(pos_model(np.random.default_rng(2)), "word", "cat")).processor
    sentences = [["dog", "runs"], ["the", "cat"], ["big", "dog"]]

    def document():
        return _corvane.Document.from_dict([[{"id": i + 1, "text": t, "upos": "OLD"}
                                             for i, t in enumerate(s)] for s in sentences])

    one = document()
    with pytest.raises(_corvane.POSModelError, match="out of range"):
        processor.process(one)
    upos = [[w.upos for w in s.words] for s in one.sentences]
    assert "OLD" not in upos[0] and upos[1:] == [["OLD"] * 2, ["OLD"] * 2]

    clean, broken = words_document([["big", "dog"]]), document()
    with pytest.raises(_corvane.POSModelError, match="out of range"):
        processor.bulk_process([clean, broken])
    assert [w.upos for w in clean.iter_words()] == [None, None]
    assert {w.upos for w in broken.iter_words()} == {"OLD"}

    assert all(w.upos in UPOS for w in processor.process(clean).iter_words())


@pytest.mark.parametrize("charlm", [False, True], ids=["characters", "language_models"])
def test_a_word_without_characters(tmp_path, corvane_testing, charlm):
    """Documents refuse empty word texts, but the plan can be handed one: the character model
    has nothing to read, the language models read the separators around it."""
    probe = corvane_testing.POSPlanProbe(pos_model(np.random.default_rng(2), charlm=charlm).write(
        tmp_path / "b"))
    if charlm:
        assert [len(tags) for tags in probe.tag([["the", "", "dog"]])] == [3]
    else:
        with raises_message(_corvane.POSModelError, "^POS cannot encode an empty word$"):
            probe.tag([["the", "", "dog"]])


# Vocabulary ids index their tables unchecked at load: an id past the end must fail the call
# with the tagger's error (never read past the table), and only for sentences that use it.
ID_BEYOND_TABLE = [
    ("word", "dog"),
    ("pretrain", "dog"),
    ("char", "g"),
]


@pytest.mark.parametrize("table, unit", ID_BEYOND_TABLE)
def test_an_id_beyond_its_table_fails_the_call(tmp_path, table, unit):
    processor = load(tmp_path, beyond_its_table(pos_model(np.random.default_rng(2)), table, unit)).processor
    for run in (processor.process, lambda d: processor.bulk_process([d])[0]):
        with pytest.raises(_corvane.POSModelError, match="out of range"):
            run(words_document([["the", "cat"], ["big", "dog"]]))
        assert all(w.upos in UPOS for w in run(words_document([["the", "cat"]])).iter_words())


# -- heads ---------------------------------------------------------------------------------


def force(content, prefix: str, index: int, *, nan_first: bool = False) -> None:
    """Makes a classifier choose `index` for every word (a NaN at id 0 when asked, which
    libtorch's argmax would choose instead)."""
    weight = content.tensors[prefix + ".weight"]
    bias = np.full(weight.shape[0], -1.0, np.float32)
    bias[index] = 1.0
    if nan_first:
        bias[0] = np.nan
    content.tensors[prefix + ".weight"] = np.zeros_like(weight)
    content.tensors[prefix + ".bias"] = bias


def feature(name: str) -> int:
    return sorted(FEATURES).index(name)


HEADS = [
    # (bundle options, {classifier: forced id}, expected (upos, xpos, feats) of every word)
    ({}, {"upos_clf": 4 + UPOS.index("VERB"), "xpos_clf.W_bilin": 2,
          **{f"ufeats_clf.{j}.W_bilin": 2 for j in range(4)}}, ("VERB", "_", "_")),
    (dict(xpos_ignore=False), {"xpos_clf.W_bilin": 2}, (None, "<EMPTY>", None)),
    (dict(xpos_ignore=False), {"xpos_clf.W_bilin": 4 + XPOS.index("VBD")}, (None, "VBD", None)),
    ({}, {f"ufeats_clf.{feature('Case')}.W_bilin": 4, f"ufeats_clf.{feature('Number')}.W_bilin": 4,
          f"ufeats_clf.{feature('Mood')}.W_bilin": 2, f"ufeats_clf.{feature('NumType')}.W_bilin": 2},
     (None, None, "Case=Nom|Number=Sing")),
    (dict(composite_xpos=True), {f"xpos_clf.{k}.W_bilin": 2 for k in range(3)}, (None, "_", None)),
    (dict(composite_xpos=True), {"xpos_clf.0.W_bilin": 2, "xpos_clf.1.W_bilin": 4,
                                 "xpos_clf.2.W_bilin": 6}, (None, "s-3", None)),
    (dict(composite_xpos=True), {"xpos_clf.0.W_bilin": 5, "xpos_clf.1.W_bilin": 2,
                                 "xpos_clf.2.W_bilin": 4}, (None, "V-1", None)),
]


@pytest.mark.parametrize("options, forced, expected", HEADS)
def test_head_choices_become_tags(tmp_path, options, forced, expected):
    content = pos_model(np.random.default_rng(4), **options)
    for prefix, index in forced.items():
        force(content, prefix, index)
    document = load(tmp_path, content).processor.process(words_document(SENTENCES[:4]))
    stored = [(w.upos, w.xpos, w.feats) for w in document.iter_words()]
    for field, value in enumerate(expected):
        if value is not None:
            assert {tags[field] for tags in stored} == {None if value == "_" else value}


# Names whose byte order (the model's column order) differs from the order FEATS must list them
# in: by name without regard to case, a name's "=" sorting before any letter but after digits.
ORDERED_FEATURES = {"Ab": ["Yes"], "Ab1": ["Yes"], "Gender": ["Fem"], "Gender[psor]": ["Masc"],
                    "NumType": ["Card"], "Number": ["Plur"], "lower": ["x"]}


@pytest.mark.parametrize("chosen, expected", [
    (["NumType", "Number"], "Number=Plur|NumType=Card"),
    (["lower", "Number"], "lower=x|Number=Plur"),
    (["Gender[psor]", "Gender"], "Gender=Fem|Gender[psor]=Masc"),
    (["Ab", "Ab1"], "Ab1=Yes|Ab=Yes"),
    (list(ORDERED_FEATURES),
     "Ab1=Yes|Ab=Yes|Gender=Fem|Gender[psor]=Masc|lower=x|Number=Plur|NumType=Card"),
])
def test_feats_lists_its_pairs_without_regard_to_case(tmp_path, chosen, expected):
    content = pos_model(np.random.default_rng(4), features=ORDERED_FEATURES)
    columns = sorted(ORDERED_FEATURES)
    for j, name in enumerate(columns):
        force(content, f"ufeats_clf.{j}.W_bilin", 4 if name in chosen else 2)
    loaded = load(tmp_path, content)
    for document in (loaded.processor.process(words_document(SENTENCES[:3])),
                     loaded.processor.bulk_process([words_document(SENTENCES[:3])])[0]):
        assert {w.feats for w in document.iter_words()} == {expected}
    # The reference, which benchmarks and the comparisons above trust, lists them alike.
    tagged = POSTaggerReference(content).tag(SENTENCES[:1])
    assert {word.feats for word in tagged[0]} == {expected}


@pytest.mark.parametrize("composite", [False, True], ids=["plain", "composite"])
def test_nan_scores_never_win(tmp_path, composite):
    content = pos_model(np.random.default_rng(4), composite_xpos=composite)
    force(content, "upos_clf", 4 + UPOS.index("ADJ"), nan_first=True)
    force(content, f"ufeats_clf.{feature('Case')}.W_bilin", 5, nan_first=True)
    for prefix in [f"xpos_clf.{k}.W_bilin" for k in range(3)] if composite else ["xpos_clf.W_bilin"]:
        for name in (prefix + ".weight", prefix + ".bias"):
            content.tensors[name] = content.tensors[name].copy()
        content.tensors[prefix + ".bias"][0] = np.nan
    loaded = load(tmp_path, content)
    for document in (loaded.processor.process(words_document(SENTENCES[:5])),
                     loaded.processor.bulk_process([words_document(SENTENCES[:5])])[0]):
        words = list(document.iter_words())
        assert {w.upos for w in words} == {"ADJ"}
        assert all("Case=Acc" in w.feats for w in words)
        assert not any("<PAD>" in (w.xpos or "") for w in words)


RUN_ERRORS = [
    # Label lists without units: no class can be chosen.
    ("upos", "POS classifier produced an invalid id"),
    ("xpos", "XPOS classifier produced an invalid id"),
    ("composite", "composite XPOS classifier produced an invalid id"),
    ("feats", "feature classifier produced an invalid id"),
]


@pytest.mark.parametrize("emptied, message", RUN_ERRORS)
def test_classifiers_without_classes_fail_to_tag(tmp_path, emptied, message):
    content = pos_model(np.random.default_rng(4), composite_xpos=emptied == "composite")
    vocab, t = content.assets["vocab"], content.tensors
    if emptied == "upos":
        vocab["upos"] = {"_id2unit": [], "_unit2id": {}}
        t["upos_clf.weight"], t["upos_clf.bias"] = t["upos_clf.weight"][:0], t["upos_clf.bias"][:0]
    elif emptied == "xpos":
        vocab["xpos"]["_id2unit"] = []
        t["xpos_clf.W_bilin.weight"] = t["xpos_clf.W_bilin.weight"][:0]
        t["xpos_clf.W_bilin.bias"] = t["xpos_clf.W_bilin.bias"][:0]
    elif emptied == "composite":
        vocab["xpos"]["_id2unit"]["1"] = []
        t["xpos_clf.1.W_bilin.weight"] = t["xpos_clf.1.W_bilin.weight"][:0]
        t["xpos_clf.1.W_bilin.bias"] = t["xpos_clf.1.W_bilin.bias"][:0]
    else:
        vocab["feats"]["_id2unit"]["Case"] = []
        j = feature("Case")
        t[f"ufeats_clf.{j}.W_bilin.weight"] = t[f"ufeats_clf.{j}.W_bilin.weight"][:0]
        t[f"ufeats_clf.{j}.W_bilin.bias"] = t[f"ufeats_clf.{j}.W_bilin.bias"][:0]
    processor = load(tmp_path, content).processor
    for run in (lambda d: processor.process(d), lambda d: processor.bulk_process([d])):
        with raises_message(_corvane.POSModelError, f"^{message}$"):
            run(words_document([["dog", "runs"]]))
    # Nothing to tag, nothing to fail.
    assert processor.process(words_document([[]])) is not None


def test_integer_character_embeddings_fail_with_the_models_error(tmp_path):
    """Small batches (the engine's LSTM kernel) and large ones (libtorch's) both run the
    recurrence in float32; libtorch then refuses to combine its rows, in the embedding's integer
    type, with the float attention weights."""
    content = pos_model(np.random.default_rng(9))
    content.tensors["charmodel.char_emb.weight"] = (content.tensors["charmodel.char_emb.weight"]
                                                    * 10).astype(np.int64)
    processor = load(tmp_path, content).processor
    for sentences in ([["dog", "runs"]], [["dog"]] * 40):
        with pytest.raises(RuntimeError) as caught:
            processor.process(words_document(sentences))
        assert type(caught.value) is _corvane.POSModelError and str(caught.value)


# -- loading -------------------------------------------------------------------------------


GATE = ("unsupported POS architecture; the native profile requires word/pretrain embeddings, one "
        "unidirectional character LSTM, a non-shared HighwayLSTM, and no recurrent dropout")
SIZES = "POS tensor dimensions disagree with bundled vocabularies"
WIDTH = "POS tagger input size disagrees with its embedding profile"
FEATS = "the native POS profile requires keyed, pipe-separated morphological features"
F32 = np.float32

# (bundle options, edit, message), in the order in which loading checks them.
LOADING_ERRORS = [
    ({}, set_processor("depparse"), "expected a POS bundle, got 'depparse'"),
    ({}, drop_key("config"), "missing JSON key 'config' at assets"),
    ({}, set_config(hidden_dim="6"), "expected JSON integer at assets.config.hidden_dim"),
    ({}, lambda c: c.assets.update(config={}), GATE),  # char and pretrain default to false
    ({}, set_config(char=False), GATE),
    ({}, set_config(pretrain=None), GATE),
    ({}, set_config(char_bidirectional=True), GATE),
    ({}, set_config(share_hid=True), GATE),
    ({}, set_config(char_num_layers=2), GATE),
    ({}, set_config(char_rec_dropout=0.1), GATE),
    ({}, set_config(char_rec_dropout="x"), "expected JSON number at assets.config.char_rec_dropout"),
    ({}, set_config(rec_dropout=0.5), GATE),
    ({}, set_config(num_layers=0), GATE),
    ({}, set_config(batch_maximum_tokens=-1), GATE),
    ({}, set_config(char_hidden_dim=None), GATE),
    ({}, drop_key("vocab"), "missing JSON key 'vocab' at assets"),
    ({}, set_vocab("_key2class.xpos", "OtherVocab"), "unsupported XPOS vocabulary class: OtherVocab"),
    ({}, set_vocab("_key2class.xpos", 5), "expected JSON string at assets.vocab._key2class.xpos"),
    ({}, set_vocab("word._unit2id", []), "expected JSON object at assets.vocab.word._unit2id"),
    ({}, lambda c: c.assets["vocab"]["word"].update(lower=None),
     "expected JSON boolean at assets.vocab.word.lower"),
    ({}, drop_key("vocab", "char"), "missing JSON key 'char' at assets.vocab"),
    ({}, set_vocab("upos._id2unit", [1]), "expected JSON string at assets.vocab.upos._id2unit[]"),
    ({}, set_vocab("xpos.ignore", "_"), "expected JSON array at assets.vocab.xpos.ignore"),
    (dict(composite_xpos=True), set_vocab("xpos.keyed", True),
     "keyed composite XPOS vocabularies are unsupported"),
    (dict(composite_xpos=True), drop_key("vocab", "xpos", "sep"), "missing JSON key 'sep' at assets.vocab.xpos"),
    # Each column is read in the keys' byte order (its key, then its units); the numbers are
    # compared with their positions once all are read.
    (dict(composite_xpos=True), set_vocab("xpos._id2unit.1", "s"),
     "expected JSON array at assets.vocab.xpos._id2unit.1"),
    (dict(composite_xpos=True), set_vocab("xpos._id2unit.x", ["a"]),
     "composite XPOS component keys must be integers"),
    (dict(composite_xpos=True), set_vocab("xpos._id2unit.10", ["a"]),
     "composite XPOS component keys must be contiguous"),
    (dict(composite_xpos=True), set_vocab("xpos._id2unit.00", ["a"]),
     "composite XPOS component keys must be contiguous"),
    ({}, drop_key("pretrain_vocab"), "missing JSON key 'pretrain_vocab' at assets"),
    ({}, drop_key("vocab", "feats"), "missing JSON key 'feats' at assets.vocab"),
    ({}, set_vocab("feats.keyed", False), FEATS),
    ({}, set_vocab("feats.sep", ","), FEATS),
    ({}, set_vocab("feats._id2unit.Case", ["a", 1]),
     "expected JSON string at assets.vocab.feats._id2unit.Case[1]"),
    ({}, set_tensor("extra", np.zeros(2, np.uint16)), "ATen view does not support bundle dtype: uint16"),
    (dict(charlm=True), lambda c: c.assets["charlm"].update(
        forward=c.assets["charlm"]["backward"], backward=c.assets["charlm"]["forward"]),
     "POS charLM directions disagree with their asset slots"),
    # Any value but null asks for a transformer, which is built after the language models.
    ({}, set_config(bert_model=False), "missing JSON key 'transformer' at assets"),
    ({}, set_config(bert_model=""), "missing JSON key 'transformer' at assets"),
    ({}, set_tensor("upos_emb.weight"), "missing POS tensor: 'upos_emb.weight'"),
    ({}, set_tensor("xpos_clf.W_bilin.bias"), "missing POS tensor: 'xpos_clf.W_bilin.bias'"),
    ({}, set_tensor("trans_char.weight"), "missing POS tensor: 'trans_char.weight'"),
    (dict(charlm=True, charlm_transform_dim=3), set_tensor("charmodel_backward_transform.weight"),
     "missing POS tensor: 'charmodel_backward_transform.weight'"),
    ({}, set_tensor("taggerlstm.lstm.1.lstm.bias_hh_l0_reverse"),
     "missing POS tensor: 'taggerlstm.lstm.1.lstm.bias_hh_l0_reverse'"),
    ({}, set_tensor("ufeats_clf.3.W_bilin.bias"), "missing POS tensor: 'ufeats_clf.3.W_bilin.bias'"),
    ({}, set_tensor("word_emb.weight", np.zeros((25, 9), F32)), SIZES),
    ({}, set_tensor("word_emb.weight", np.zeros(25 * 8, F32)), SIZES),  # the rank comes first
    ({}, set_tensor("pretrained_emb.weight", np.zeros((3, 10), F32)), SIZES),
    ({}, set_tensor("upos_clf.weight", np.zeros((12, 9), F32)), SIZES),
    ({}, set_tensor("xpos_clf.W_bilin.weight", np.zeros((5, 8, 5), F32)),
     "XPOS tensor dimensions disagree with its vocabulary"),
    ({}, set_tensor("xpos_clf.W_bilin.weight", np.zeros(12, F32)),
     "XPOS tensor dimensions disagree with its vocabulary"),
    (dict(composite_xpos=True), set_tensor("xpos_clf.2.W_bilin.weight", np.zeros((6, 8, 5), F32)),
     "composite XPOS tensor dimensions disagree with its vocabulary"),
    ({}, set_tensor("charmodel.char_emb.weight", np.zeros((5, 5), F32)),
     "POS character tensor dimensions disagree with its vocabulary"),
    ({}, set_tensor("charmodel.char_emb.weight", np.float32(1.0)),
     "POS character tensor dimensions disagree with its vocabulary"),
    ({}, set_tensor("taggerlstm.lstm.0.lstm.weight_ih_l0", np.zeros((24, 21), F32)), WIDTH),
    ({}, set_tensor("taggerlstm.lstm.0.lstm.weight_ih_l0", np.zeros(24, F32)), WIDTH),
    # Widths computed from the configuration do not wrap around: 8 + (2^63 - 1) + 2 × 2^62
    # would wrap to 7, the width of this layer.
    (dict(charlm=True, charlm_transform_dim=3), all_of(
        set_config(transformed_dim=2**63 - 1, charlm_transform_dim=2**62),
        set_tensor("taggerlstm.lstm.0.lstm.weight_ih_l0", np.zeros((24, 7), F32))), WIDTH),
    # Beyond the checks above, every shape that tagging relies on.
    ({}, set_tensor("charmodel.charlstm.lstm.bias_ih_l0", np.zeros(27, F32)),
     "POS tensor has an unexpected shape: 'charmodel.charlstm.lstm.bias_ih_l0'"),
    ({}, set_tensor("charmodel.charlstm_h_init", np.zeros((1, 7), F32)),
     "POS tensor has an unexpected shape: 'charmodel.charlstm_h_init'"),
    ({}, set_tensor("taggerlstm_h_init", np.zeros((3, 1, 6), F32)),
     "POS tensor has an unexpected shape: 'taggerlstm_h_init'"),
    ({}, set_tensor("taggerlstm.lstm.1.lstm.weight_hh_l0", np.zeros((24, 5), F32)),
     "POS tensor has an unexpected shape: 'taggerlstm.lstm.1.lstm.weight_hh_l0'"),
    ({}, set_tensor("taggerlstm.gate.1.weight", np.zeros((12, 20), F32)),
     "POS tensor has an unexpected shape: 'taggerlstm.gate.1.weight'"),
    ({}, set_tensor("upos_emb.weight", np.zeros((10, 4), F32)),
     "POS tensor has an unexpected shape: 'upos_emb.weight'"),
    ({}, set_tensor("ufeats_clf.1.W_bilin.weight", np.zeros((6, 6, 4), F32)),
     "POS tensor has an unexpected shape: 'ufeats_clf.1.W_bilin.weight'"),
    # Classifier weights and the tag embedding of element types libtorch cannot combine.
    ({}, set_tensor("upos_emb.weight", lambda t: t.astype(np.float64)),
     "expected m1 and m2 to have the same dtype, but got: double != float"),
]


@pytest.mark.parametrize("options, edit, message", LOADING_ERRORS)
def test_loading_errors(tmp_path, options, edit, message):
    content = pos_model(np.random.default_rng(9), **options)
    edit(content)
    path = content.write(tmp_path / "b")
    with pytest.raises(_corvane.POSModelError) as caught:
        _corvane.POSProcessor(str(path))
    assert str(caught.value) == message


def test_loading_reports_the_first_fault_in_check_order(tmp_path):
    """Each fault of the table together with every fault listed after it: loading must name the
    first, so the table's order is the order in which loading checks."""
    for i, (options, edit, message) in enumerate(LOADING_ERRORS):
        content = pos_model(np.random.default_rng(9), **options)
        for _, later, _ in reversed(LOADING_ERRORS[i + 1:]):
            try:
                later(content)
            except (KeyError, TypeError):
                pass  # a fault of another layout (composite XPOS, language models)
        edit(content)
        path = content.write(tmp_path / str(i))
        with pytest.raises(_corvane.POSModelError) as caught:
            _corvane.POSProcessor(str(path))
        assert (i, str(caught.value)) == (i, message)


def _mark_label(*path):
    """Puts the marker string where the assets path (keys and list positions) ends."""
    def edit(c):
        set_path(c.assets["vocab"], list(path), "MARK")
    return edit


def _mark_feature_name(c):
    columns = c.assets["vocab"]["feats"]["_id2unit"]
    columns["MARK"] = columns.pop("Mood")


# Tags and feature names that are not UTF-8 would reach documents: (bundle options, edit putting
# the marker there, the bytes that replace it, the path in the message).
UTF8_ERRORS = [
    ({}, _mark_label("upos", "_id2unit", 5), b"\xff", "assets.vocab.upos._id2unit[5]"),
    ({}, _mark_label("xpos", "_id2unit", 6), b"ab\xc3", "assets.vocab.xpos._id2unit[6]"),
    (dict(composite_xpos=True), _mark_label("xpos", "_id2unit", "1", 4), b"\xed\xa0\x80",
     "assets.vocab.xpos._id2unit.1[4]"),
    (dict(composite_xpos=True), _mark_label("xpos", "sep"), b"\xc0\xaf", "assets.vocab.xpos.sep"),
    ({}, _mark_feature_name, b"\xff", "assets.vocab.feats._id2unit"),
    ({}, _mark_label("feats", "_id2unit", "Case", 5), b"x\x80y", "assets.vocab.feats._id2unit.Case[5]"),
]


@pytest.mark.parametrize("options, edit, raw, where", UTF8_ERRORS)
def test_tags_that_are_not_utf8_refuse_to_load(tmp_path, options, edit, raw, where):
    content = pos_model(np.random.default_rng(9), **options)
    edit(content)
    path = write_with_raw_assets(content, tmp_path / "b", '"MARK"', b'"' + raw + b'"')
    with pytest.raises(_corvane.POSModelError) as caught:
        _corvane.POSProcessor(str(path))
    assert str(caught.value) == f"invalid UTF-8 in a tag at {where}"


LOADING_VARIANTS = [
    # With language models the character LSTM's settings are not read at all.
    (dict(charlm=True), set_config(char_num_layers="x", char_rec_dropout=[1])),
    (dict(charlm=True), set_tensor("charmodel.char_emb.weight", np.zeros(3, F32))),
    # Tensors the tagger never reads, and a null configuration value (its default).
    ({}, all_of(set_tensor("unused.int", np.arange(4)), set_tensor("unused.half", np.zeros(2, np.float16)),
              set_config(batch_size=None, bert_model=None))),
    # No feature columns need no feature classifiers; an empty composite vocabulary needs no
    # XPOS classifier.
    ({}, all_of(set_vocab("feats._id2unit", {}), *[
        set_tensor(f"ufeats_clf.{j}.W_bilin.{kind}") for j in range(4) for kind in ("weight", "bias")])),
    (dict(composite_xpos=True), all_of(set_vocab("xpos._id2unit", {}), *[
        set_tensor(f"xpos_clf.{k}.W_bilin.{kind}") for k in range(3) for kind in ("weight", "bias")])),
    # Column keys in any textual order name their columns by number.
    (dict(composite_xpos=True), lambda c: c.assets["vocab"]["xpos"].update(_id2unit={
        key: c.assets["vocab"]["xpos"]["_id2unit"][key] for key in ("2", "0", "1")})),
    # The recurrences compute in float32 whatever element types their tensors have.
    ({}, lambda c: c.tensors.update({
        name: c.tensors[name].astype(np.float64) for name in (
            "taggerlstm.lstm.0.lstm.bias_hh_l0", "charmodel.charlstm.lstm.weight_hh_l0",
            "taggerlstm_c_init")})),
    # Initial states for more layers than the model has.
    ({}, all_of(set_tensor("taggerlstm_h_init", np.zeros((6, 1, 6), F32)),
              set_tensor("taggerlstm_c_init", np.zeros((6, 1, 6), F32)))),
]


@pytest.mark.parametrize("options, edit", LOADING_VARIANTS)
def test_loading_variants_tag(tmp_path, options, edit):
    content = pos_model(np.random.default_rng(9), **options)
    edit(content)
    processor = load(tmp_path, content).processor
    document = processor.process(words_document([["dog", "runs", "?"]]))
    # Eager LSTMs refuse mixed element types; the reference gets the same values in float32.
    same = content.copy()
    same.tensors = {name: value.astype(np.float32) if value.dtype == np.float64 else value
                    for name, value in content.tensors.items()}
    expected = POSTaggerReference(same).tag([["dog", "runs", "?"]])[0]
    for got, want in zip(document_tags(document)[0], expected):
        if want.margin > CLEAR:
            assert got == want.tags


def test_composite_columns_follow_their_numbers(tmp_path, corvane_testing):
    """Keys 0 .. 10 sort as text 0, 1, 10, 2, ...; column 10 is still the last. With an empty
    separator the chosen units are joined as they are."""
    content = pos_model(np.random.default_rng(3), composite_xpos=True)
    xpos = content.assets["vocab"]["xpos"]
    xpos["sep"] = ""
    xpos["_id2unit"] = {str(k): ["<PAD>", "<UNK>", "<EMPTY>", "<ROOT>", f"c{k}"] for k in range(11)}
    for k in range(11):
        bias = np.full(5, -1.0, F32)
        bias[4 if k in (0, 2, 10) else 2] = 1.0
        content.tensors[f"xpos_clf.{k}.W_bilin.weight"] = np.zeros((5, 8, 5), F32)
        content.tensors[f"xpos_clf.{k}.W_bilin.bias"] = bias
    probe = corvane_testing.POSPlanProbe(content.write(tmp_path / "b"))
    assert {xpos for _, xpos, _ in probe.tag([["dog", "cat"]])[0]} == {"c0c2c10"}


def test_transformer_rows_join_the_input(tmp_path, corvane_testing, encoder_package):
    content = pos_model(np.random.default_rng(11), transformer=encoder_package, transformer_hidden=16)
    path = content.write(tmp_path / "b")
    asset = corvane_testing.TransformerAsset(path)

    def transformer(words, keep_endpoints):
        return torch.tensor(asset.encode(words, keep_endpoints)[1])

    reference = POSTaggerReference(content, transformer)
    probe = corvane_testing.POSPlanProbe(path)
    sentences = SENTENCES[:12]
    for got, want in zip(probe.encode(sentences), reference.encode(sentences)):
        np.testing.assert_allclose(np.array(got), want.numpy(), rtol=1e-4, atol=1e-5)
    for got, want in agreeing(probe.tag(sentences), reference.tag(sentences)):
        assert got == want.tags


def test_the_pipeline_tags_what_the_tokenizer_found(corvane, tmp_path):
    write_pipeline_models(tmp_path)
    pipeline = corvane.Pipeline("en", processors="tokenize,pos", model_dir=str(tmp_path))
    texts = ["The dog runs quickly. A cat sees the big dog!", "", "Über dogs?? ran."]
    documents = pipeline.bulk_process(texts)
    reference = POSTaggerReference(pipeline_pos_model())
    for text, document in zip(texts, documents):
        words = [[w.text for w in s.words] for s in document.sentences]
        assert bool(words) == bool(text)
        assert document_tags(pipeline(text)) == document_tags(document)
        for got, want in zip(document_tags(document), reference.tag(words)):
            for a, b in zip(got, want):
                if b.margin > CLEAR:
                    assert a == b.tags
