"""The named-entity recognizer through its processor: tags against the eager reference (with
the character BiLSTM, with character language models, with a transformer, with several tag
columns), the lookup keys and tagger input behind them, documents and their entity spans,
lists of documents, and the loading checks in the order they are made."""

from __future__ import annotations

import json
import re

import numpy as np
import pytest
import torch

from checks.errors import assert_note, json_paths_of, raises_exactly, raises_message
from checks.invariance import annotations_in_every_arrangement, assert_same_where_clear
from fixtures.model_fixtures import write_with_raw_assets
from fixtures.ner_bundles import (
    BIOES_TAGS,
    COARSE_TAGS,
    SPECIAL_TAGS,
    TRANSFORMER_VOCABULARY,
    ner_model,
    ner_transformer_node,
    random_sentences,
    word_vocabulary,
)
from reference.ner import NERReference, entity_spans
from reference.transformer import word_rows

pytestmark = pytest.mark.usefixtures("one_torch_thread")

# A clear margin: decisive score gaps far above the float32 differences between the native
# and the eager computations (about 1e-6 here).
CLEAR = 1e-4

MODELS = {
    # Character BiLSTM of two layers, default lower-casing, one tag column.
    "char": dict(seed=1, char_layers=2),
    # Character language models, an input transform and two connected tag columns, the
    # second predicted; character features see lower-cased tokens.
    "charlm": dict(seed=2, charlm=True, columns=[SPECIAL_TAGS + COARSE_TAGS, SPECIAL_TAGS + BIOES_TAGS],
                   predict_tagset=1, connect_output_layers=True, input_transform=True,
                   char_lowercase=True),
    # Case kept for the lookups but the pretrained table lower-cases; two tagger layers; three
    # columns with the first predicted (the others never run).
    "cased": dict(seed=3, lowercase=False, word_lower=True, delta_lower=False, layers=2,
                  columns=[SPECIAL_TAGS + BIOES_TAGS, SPECIAL_TAGS + COARSE_TAGS, SPECIAL_TAGS + ["O"]]),
    # Weights stored as float16.
    "half": dict(seed=4, half=True),
}

SENTENCES = random_sentences(np.random.default_rng(11), 60)


def build(config: dict):
    config = dict(config)
    half = config.pop("half", False)
    content = ner_model(np.random.default_rng(config.pop("seed")), **config)
    if half:
        content.tensors = {name: np.asarray(value).astype(np.float16) for name, value in content.tensors.items()}
    return content


@pytest.fixture(scope="module", params=list(MODELS))
def model(request, corvane, tmp_path_factory):
    content = build(MODELS[request.param])
    path = content.write(tmp_path_factory.mktemp(request.param))
    return corvane.NERProcessor(str(path)), NERReference(content), path


def assert_agrees(native: list[list[str]], expected) -> None:
    """Tags equal the reference wherever its decisions are clear; nearly all must be."""
    assert len(native) == len(expected)
    clear = [(got, want) for got, want in zip(native, expected) if want.margin > CLEAR]
    assert len(clear) >= 0.9 * len(expected)
    for got, want in clear:
        assert got == want.tags


def test_tags_match_the_reference(model):
    processor, reference, _ = model
    native = [processor.tag(sentence) for sentence in SENTENCES]
    assert_agrees(native, [reference.tag(sentence) for sentence in SENTENCES])
    tags = {tag for sentence in native for tag in sentence}
    assert len(tags) > 3, "the fixture should tag tokens differently"
    assert processor.tag([]) == []


def test_tagger_input_matches_the_reference(model, corvane_testing):
    _, reference, path = model
    probe = corvane_testing.NERProbe(str(path))
    for sentence in SENTENCES[:12]:
        native = torch.tensor(probe.tagger_input(sentence))
        expected = reference.tagger_input(sentence)
        torch.testing.assert_close(native, expected, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("charlm", [False, True], ids=["bilstm", "charlm"])
@pytest.mark.parametrize("char_lowercase", [False, True], ids=["cased", "lowered"])
def test_character_features_fold_case_only_when_asked(corvane_testing, tmp_path, charlm, char_lowercase):
    """The word and delta keys of "PARIS" and "paris" are equal (default lower-casing), so
    their tagger inputs differ only where the character features see the capitals."""
    content = ner_model(np.random.default_rng(6), charlm=charlm, char_lowercase=char_lowercase)
    probe = corvane_testing.NERProbe(str(content.write(tmp_path)))
    upper, lower = (torch.tensor(probe.tagger_input([word])) for word in ("PARIS", "paris"))
    assert torch.equal(upper, lower) == char_lowercase
    sentence = ["The", "BANK", "of", "Paris"]
    torch.testing.assert_close(torch.tensor(probe.tagger_input(sentence)),
                               NERReference(content).tagger_input(sentence), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("dtype", ["uint8", "int8", "int16", "int32", "int64", "float64", "bool", "bfloat16"])
def test_every_stored_element_type_computes_like_float32(corvane, corvane_testing, tmp_path, dtype):
    """Weights of small whole values, which every element type holds exactly, stored in one
    type and in float32: the two models compute the same tagger input and tags."""
    content = ner_model(np.random.default_rng(7), char_layers=2, input_transform=True)
    if dtype in ("uint8", "bool"):
        values = {name: (np.asarray(value) > 0).astype(np.float32) for name, value in content.tensors.items()}
    else:
        values = {name: np.round(np.asarray(value) * 3).astype(np.float32) for name, value in content.tensors.items()}
    content.tensors = values
    paths = {"float32": content.write(tmp_path / "float32")}
    if dtype == "bfloat16":
        content.tensors = {name: torch.from_numpy(value).to(torch.bfloat16) for name, value in values.items()}
    else:
        content.tensors = {name: value.astype(dtype) for name, value in values.items()}
    paths[dtype] = content.write(tmp_path / dtype)
    probes = {name: corvane_testing.NERProbe(str(path)) for name, path in paths.items()}
    processors = {name: corvane.NERProcessor(str(path)) for name, path in paths.items()}
    for sentence in SENTENCES[:10]:
        assert probes[dtype].tagger_input(sentence) == probes["float32"].tagger_input(sentence)
        assert processors[dtype].tag(sentence) == processors["float32"].tag(sentence)


@pytest.mark.parametrize("config, tokens, words, deltas", [
    # Default lower-casing: both tables see "paris"; the delta table lacks it (row 0); "zurich"
    # only the delta table knows; "York" neither.
    ({}, ["Paris", "paris", "ZURICH", "York"], ["paris", "paris", 1, 1], [0, 0, "zurich", 1]),
    # A space: U+00A0 in the pretrained key, the space itself in the delta key.
    ({}, ["New York", "new york"], ["new\u00a0york"] * 2, ["new york"] * 2),
    # Case kept: the capitalised keys match as they are; the vocabularies' own `lower` folds
    # case for that table alone.
    ({"lowercase": False}, ["Paris", "London", "london"], ["Paris", 1, "london"], [0, "London", "london"]),
    ({"lowercase": False, "word_lower": True}, ["Paris", "LONDON"], ["paris", "london"], [0, 0]),
    ({"lowercase": False, "delta_lower": True}, ["London", "ZURICH"], [1, 1], ["london", "zurich"]),
])
def test_vocabulary_keys(corvane_testing, tmp_path, config, tokens, words, deltas):
    content = ner_model(np.random.default_rng(0), **config)
    word_ids = content.assets["vocab"]["word"]["_unit2id"]
    delta_ids = content.assets["vocab"]["delta"]["_unit2id"]
    probe = corvane_testing.NERProbe(str(content.write(tmp_path)))
    expected = ([word_ids[w] if isinstance(w, str) else w for w in words],
                [delta_ids[d] if isinstance(d, str) else d for d in deltas])
    assert probe.token_ids(tokens) == expected


def test_tokens_the_character_model_cannot_read(corvane, tmp_path):
    char = corvane.NERProcessor(str(build(MODELS["char"]).write(tmp_path / "char")))
    with raises_exactly(corvane.NERModelError, "NER cannot encode an empty token") as caught:
        char.tag(["a", "b", ""])
    assert_note(caught.value, re.escape("tokens[2] is empty"))
    # Language models read an empty token as its separator alone.
    content = build(MODELS["charlm"])
    charlm = corvane.NERProcessor(str(content.write(tmp_path / "charlm")))
    assert charlm.tag(["", "a"]) == NERReference(content).tag(["", "a"]).tags


def test_special_tag_ids_read_as_the_first_real_tag(corvane, tmp_path):
    content = ner_model(np.random.default_rng(0))
    bias = np.zeros(len(SPECIAL_TAGS + BIOES_TAGS), dtype=np.float32)
    bias[:4] = [50.0, 60.0, 70.0, 80.0]  # ids 0 to 3 win every emission
    content.tensors["tag_clfs.0.bias"] = bias
    tagged = corvane.NERProcessor(str(content.write(tmp_path / "specials"))).tag(["a", "b", "c"])
    assert tagged == [BIOES_TAGS[0]] * 3
    # A column of the special units alone has no tag for them to read as.
    short = ner_model(np.random.default_rng(0), columns=[SPECIAL_TAGS])
    processor = corvane.NERProcessor(str(short.write(tmp_path / "short")))
    with raises_message(corvane.NERModelError, "^NER CRF produced an invalid tag id$"):
        processor.tag(["a"])


@pytest.fixture(scope="module")
def transformer_model(corvane, encoder_package, tmp_path_factory):
    runner = torch._inductor.aoti_load_package(str(encoder_package))
    tokenizer = corvane.WordPieceTokenizer(TRANSFORMER_VOCABULARY)

    def rows(words):
        encoding = tokenizer.encode(words)
        ids = torch.tensor([encoding.input_ids])
        out = runner(ids, torch.ones_like(ids))
        out = (out[0] if isinstance(out, (list, tuple)) else out)[0].numpy()
        return torch.from_numpy(word_rows(out, encoding.word_ids, len(words), False))

    content = ner_model(np.random.default_rng(5), transformer=ner_transformer_node(16),
                        transformer_hidden=16)
    path = content.write(tmp_path_factory.mktemp("transformer"), artifacts={"model.pt2": encoder_package})
    return corvane.NERProcessor(str(path)), NERReference(content, transformer=rows), path


def test_transformer_rows_join_the_tagger_input(transformer_model, corvane_testing):
    processor, reference, path = transformer_model
    sentences = SENTENCES[:30]
    assert_agrees([processor.tag(s) for s in sentences], [reference.tag(s) for s in sentences])
    probe = corvane_testing.NERProbe(str(path))
    for sentence in sentences[:5]:
        torch.testing.assert_close(torch.tensor(probe.tagger_input(sentence)),
                                   reference.tagger_input(sentence), rtol=1e-4, atol=1e-5)


def test_a_tagger_input_width_beyond_int64_is_refused(corvane, encoder_package, tmp_path):
    """The transformer's declared width joins the others in checked arithmetic."""
    content = ner_model(np.random.default_rng(5), transformer=ner_transformer_node(2**63 - 4),
                        transformer_hidden=16)
    path = content.write(tmp_path, artifacts={"model.pt2": encoder_package})
    with raises_exactly(corvane.NERModelError, "NER tagger input size disagrees with its embedding profile"):
        corvane.NERProcessor(str(path))


# -- documents -----------------------------------------------------------------------------


def document(corvane, sentences, old_tag="S-OLD"):
    """A document of the given token sentences, every token tagged `old_tag` beforehand."""
    return corvane.Document.from_dict(
        [[{"id": i + 1, "text": token, "ner": old_tag} for i, token in enumerate(sentence)]
         for sentence in sentences])


def stored(doc):
    return [[(token.ner, token.multi_ner) for token in sentence.tokens] for sentence in doc.sentences]


def expected_entities(sentences, tags):
    result = []
    for sentence, sentence_tags in zip(sentences, tags):
        for first, end, kind in entity_spans(sentence_tags):
            result.append((sentence[first:end], kind))
    return result


def test_documents_store_tags_and_rebuild_their_entities(corvane, model):
    processor = model[0]
    sentences = [s for s in SENTENCES[:20] if "" not in s]
    doc = document(corvane, sentences)
    assert len(doc.entities) == sum(len(s) for s in sentences)  # every old S-OLD tag
    returned = processor.process(doc)
    tags = [processor.tag(sentence) for sentence in sentences]
    assert stored(doc) == [[(tag, [tag]) for tag in sentence] for sentence in tags]
    assert stored(returned) == stored(doc)  # the document it was given, tagged in place
    got = [([token.text for token in span.tokens], span.type) for span in doc.entities]
    assert got == expected_entities(sentences, tags)
    assert any(len(tokens) > 1 for tokens, _ in got), "the fixture should tag longer entities"
    assert all(span.type != "OLD" for span in doc.entities)


def test_lists_of_documents_equal_one_at_a_time(corvane, model):
    processor = model[0]
    rng = np.random.default_rng(3)
    groups = [SENTENCES[i:i + int(n)] for i, n in zip(range(0, 60, 7), rng.integers(0, 7, size=9))]
    docs = [document(corvane, group) for group in groups] + [corvane.Document("")]
    together = processor.bulk_process([document(corvane, group) for group in groups] + [corvane.Document("")])
    one_by_one = [processor.process(doc) for doc in docs]
    assert [stored(d) for d in together] == [stored(d) for d in one_by_one]
    backwards = processor.bulk_process([document(corvane, group) for group in reversed(groups)])
    assert [stored(d) for d in backwards] == [stored(d) for d in reversed(one_by_one[:-1])]
    assert [[(s.text, s.type) for s in d.entities] for d in together] == \
        [[(s.text, s.type) for s in d.entities] for d in one_by_one]


def test_a_sentence_is_tagged_alike_in_every_arrangement(corvane, model):
    """Alone, in one document with the others, in shuffled lists and on four threads: the same
    tags wherever the reference's decisions are clear."""
    processor, reference, _ = model
    sentences = [s for s in SENTENCES if "" not in s]
    runs = annotations_in_every_arrangement(
        processor, sentences, lambda group: document(corvane, group),
        lambda doc: [[token.ner for token in sentence.tokens] for sentence in doc.sentences])
    assert_same_where_clear(runs, [reference.tag(s).margin > CLEAR for s in sentences])


def test_a_failing_sentence_leaves_what_tagging_one_sentence_after_another_leaves(
        corvane, encoder_package, tmp_path):
    """A transformer of at most eight subword ids cannot run a longer sentence in overlapping
    windows, so it fails on that sentence: the sentences and documents before it keep their
    new tags, the failing document keeps its old entity spans, and the documents after it are
    untouched."""
    content = ner_model(np.random.default_rng(5), transformer=ner_transformer_node(16, model_max_length=8),
                        transformer_hidden=16)
    path = content.write(tmp_path, artifacts={"model.pt2": encoder_package})
    processor = corvane.NERProcessor(str(path))
    long = ["the", "city", "of", "paris", "and", "the", "bank", "of", "london"]
    good, bad, after = [["Paris", "john", "smith"]], [["the", "city"], long, ["london"]], [["march"]]
    docs = [document(corvane, good), document(corvane, bad), document(corvane, after)]
    old = [(s.text, s.type) for s in docs[1].entities]
    with pytest.raises(corvane.TransformerError, match="overlapping"):
        processor.bulk_process(docs)
    assert stored(docs[0]) == [[(t, [t]) for t in processor.tag(good[0])]]
    assert "OLD" not in [s.type for s in docs[0].entities]
    assert stored(docs[1])[0] == [(t, [t]) for t in processor.tag(bad[0])]
    assert stored(docs[1])[1:] == [[("S-OLD", [])] * len(long), [("S-OLD", [])]]
    assert [(s.text, s.type) for s in docs[1].entities] == old
    assert stored(docs[2]) == [[("S-OLD", [])]]
    single = document(corvane, bad)
    with pytest.raises(corvane.TransformerError, match="overlapping"):
        processor.process(single)
    assert stored(single) == stored(docs[1])


# -- loading -------------------------------------------------------------------------------

DELETE = object()


def set_path(root, path, value):
    keys = path.split(".")
    node = root
    for key in keys[:-1]:
        node = node[key]
    if value is DELETE:
        del node[keys[-1]]
    else:
        node[keys[-1]] = value


def assets(path, value=DELETE):
    def edit(content):
        set_path(content.assets, path, value)
    return edit


def tensor(name, value=DELETE):
    def edit(content):
        if value is DELETE:
            del content.tensors[name]
        else:
            content.tensors[name] = value(content.tensors[name]) if callable(value) else value
    return edit


def columns(value):
    return assets("vocab.tag._id2unit", value)


def both(*edits):
    def edit(content):
        for e in edits:
            e(content)
    return edit


def reshaped(*shape):
    return lambda old: np.zeros(shape, dtype=np.float32)


def grown(axis):
    def grow(old):
        shape = list(np.asarray(old).shape)
        shape[axis] += 1
        return np.zeros(shape, dtype=np.float32)
    return grow


TAGS = SPECIAL_TAGS + BIOES_TAGS
N = len(TAGS)
ARCHITECTURE = ("unsupported NER architecture; the native profile requires static and delta word embeddings, "
                "a bidirectional character LSTM without recurrent dropout, and a standard bidirectional tagger LSTM")
EMBEDDING = "NER embedding dimensions disagree with bundled vocabularies"
CHAR_EMBEDDING = "NER character embedding dimensions disagree with its vocabulary"
INPUT = "NER tagger input size disagrees with its embedding profile"
CLASSIFIER = "NER classifier dimensions disagree with tag vocabulary"
CHAR_LSTM = "NER character LSTM tensors disagree with its configuration"
TAGGER_LSTM = "NER tagger LSTM tensors disagree with its configuration"
# The base model of the table: char BiLSTM (2 layers), input transform, hidden 5, word 6,
# characters 4 each way: m = 6 + 8 = 14.
M = 14
BASE = dict(char_layers=2, input_transform=True)

# (id, base options, edit, message or None when the bundle loads), in the order loading checks.
LOADING = [
    ("config missing", {}, assets("config"), "missing JSON key 'config' at assets"),
    ("integer type", {}, assets("config.word_emb_dim", "6"), "expected JSON integer at assets.config.word_emb_dim"),
    ("boolean type", {}, assets("config.lowercase", 1), "expected JSON boolean at assets.config.lowercase"),
    ("char off", {}, assets("config.char", False), ARCHITECTURE),
    ("char absent", {}, assets("config.char"), ARCHITECTURE),
    ("size zero", {}, assets("config.hidden_dim", 0), ARCHITECTURE),
    ("size absent", {}, assets("config.char_num_layers"), ARCHITECTURE),
    ("dropout", {}, assets("config.char_rec_dropout", 0.1), ARCHITECTURE),
    ("dropout type", {}, assets("config.char_rec_dropout", "0"), "expected JSON number at assets.config.char_rec_dropout"),
    ("dropout integer", {}, assets("config.char_rec_dropout", 0), None),
    ("dropout null", {}, assets("config.char_rec_dropout", None), None),
    ("scheme capitals", {}, assets("config.scheme", "BIOES"), "the native NER profile requires BIOES tags"),
    ("scheme type", {}, assets("config.scheme", 1), "expected JSON string at assets.config.scheme"),
    ("scheme null", {}, assets("config.scheme", None), None),
    ("scheme absent", {}, assets("config.scheme"), None),
    ("vocab missing", {}, assets("vocab"), "missing JSON key 'vocab' at assets"),
    ("key2class missing", {}, assets("vocab._key2class"), "missing JSON key '_key2class' at assets.vocab"),
    ("key2class entry", {}, assets("vocab._key2class.tag"), "missing JSON key 'tag' at assets.vocab._key2class"),
    ("key2class type", {}, assets("vocab._key2class.word", 1), "expected JSON string"),  # no place
    ("key2class class", {}, assets("vocab._key2class.delta", "PretrainedWordVocab"), "unsupported NER vocabulary layout"),
    ("word vocab", {}, assets("vocab.word._unit2id"), "missing JSON key '_unit2id' at assets.vocab.word"),
    ("char vocab", {}, assets("vocab.char"), "missing JSON key 'char' at assets.vocab"),
    ("lower null", {}, assets("vocab.word.lower", None), "expected JSON boolean at assets.vocab.word.lower"),
    ("delta lower", {}, assets("vocab.delta.lower", "yes"), "expected JSON boolean at assets.vocab.delta.lower"),
    ("tag missing", {}, assets("vocab.tag"), "missing JSON key 'tag' at assets.vocab"),
    ("columns type", {}, columns([TAGS]), "expected JSON object at assets.vocab.tag._id2unit"),
    ("column letters", {}, columns({"x": TAGS}), "NER tag vocabulary column is not numeric: 'x'"),
    ("column too large", {}, columns({"99999999999999999999999": TAGS}),
     "NER tag vocabulary column is not numeric: '99999999999999999999999'"),
    ("column gap", {}, columns({"0": TAGS, "2": TAGS}), "NER tag vocabulary columns are not contiguous"),
    ("column suffix", {}, columns({"0a": TAGS}), "NER tag vocabulary columns are not contiguous"),
    ("column negative", {}, columns({"-1": TAGS}), "NER tag vocabulary columns are not contiguous"),
    # A name is read to its end, not to a NUL byte inside it.
    ("column nul", {}, columns({"0\u00001": TAGS}), "NER tag vocabulary columns are not contiguous"),
    # "0" and "00" name one column, also when the first of them holds no tags.
    ("column twice", {}, columns({"0": TAGS, "00": TAGS}), "NER tag vocabulary columns are not contiguous"),
    ("column twice empty", {}, columns({"0": [], "00": TAGS}), "NER tag vocabulary columns are not contiguous"),
    ("column order", {"columns": [TAGS, TAGS[:7]]}, columns({"1": TAGS[:7], "0": TAGS}), None),
    ("column sign", {}, columns({"+0": TAGS}), None),
    ("column value", {}, columns({"0": "O"}), "expected JSON array at assets.vocab.tag._id2unit.0"),
    ("column element", {}, columns({"0": ["O", 1]}), "expected JSON string at assets.vocab.tag._id2unit.0[]"),
    ("predict beyond", {}, assets("config.predict_tagset", 1), "NER predict_tagset is out of range"),
    ("predict negative", {}, assets("config.predict_tagset", -1), "NER predict_tagset is out of range"),
    ("dtype", {}, tensor("unused", np.zeros(3, dtype=np.uint16)), "ATen view does not support bundle dtype: uint16"),
    ("charlm node", {"charlm": True}, assets("charlm"), "missing JSON key 'charlm' at assets"),
    ("charlm slot", {"charlm": True}, assets("charlm.backward"), "missing JSON key 'backward' at assets.charlm"),
    ("charlm directions", {"charlm": True},
     both(assets("charlm.forward.is_forward_lm", False), assets("charlm.backward.is_forward_lm", True)),
     "NER charLM directions disagree with their asset slots"),
    ("word table", {}, tensor("word_emb.weight"), "missing NER tensor: 'word_emb.weight'"),
    ("tagger state", {}, tensor("taggerlstm_c_init"), "missing NER tensor: 'taggerlstm_c_init'"),
    ("char layer", {}, tensor("charmodel.charlstm.lstm.bias_hh_l1_reverse"),
     "missing NER tensor: 'charmodel.charlstm.lstm.bias_hh_l1_reverse'"),
    ("tagger weight", {}, tensor("taggerlstm.lstm.weight_hh_l0_reverse"),
     "missing NER tensor: 'taggerlstm.lstm.weight_hh_l0_reverse'"),
    ("transform", {}, tensor("input_transform.bias"), "missing NER tensor: 'input_transform.bias'"),
    ("transitions", {}, tensor("crits.0._transitions"), "missing NER tensor: 'crits.0._transitions'"),
    # With language models no character BiLSTM tensor is needed; m counts their hidden sizes.
    ("charlm alone", {"charlm": True}, None, None),
    ("word rows", {}, tensor("word_emb.weight", grown(0)), EMBEDDING),
    ("delta width", {}, tensor("delta_emb.weight", grown(1)), EMBEDDING),
    ("word rank", {}, tensor("word_emb.weight", lambda old: np.asarray(old).reshape(-1)), EMBEDDING),
    ("char rows", {}, tensor("charmodel.char_emb.weight", grown(0)), CHAR_EMBEDDING),
    ("transform weight", {}, tensor("input_transform.weight", grown(1)), INPUT),
    ("transform bias", {}, tensor("input_transform.bias", grown(0)), INPUT),
    ("tagger input", {"input_transform": False}, tensor("taggerlstm.lstm.weight_ih_l0", grown(1)), INPUT),
    ("tagger input rank", {}, tensor("taggerlstm.lstm.weight_ih_l0", reshaped(20 * M)), INPUT),
    ("classifier rows", {}, tensor("tag_clfs.0.weight", grown(0)), CLASSIFIER),
    ("classifier bias", {}, tensor("tag_clfs.0.bias", grown(0)), CLASSIFIER),
    ("transitions shape", {}, tensor("crits.0._transitions", reshaped(N, N, 1)), CLASSIFIER),
    # Beyond the checks above: shapes that libtorch's kernels would take on trust, and ids
    # outside their tables.
    ("word id", {}, assets("vocab.word._unit2id.zz", 99), EMBEDDING),
    ("word ids", {}, both(assets("vocab.word._unit2id", {"<PAD>": 0}), tensor("word_emb.weight", reshaped(1, 6))),
     EMBEDDING),
    ("char id", {}, assets("vocab.char._unit2id.a", -1), CHAR_EMBEDDING),
    ("char hidden weight", {}, tensor("charmodel.charlstm.lstm.weight_hh_l1", grown(1)), CHAR_LSTM),
    ("char layer input", {}, tensor("charmodel.charlstm.lstm.weight_ih_l1", reshaped(16, 4)), CHAR_LSTM),
    ("char state", {}, tensor("charmodel.charlstm_h_init", reshaped(4, 2, 4)), CHAR_LSTM),
    ("transform bias rank", {}, tensor("input_transform.bias", reshaped(M, 1)), INPUT),
    ("tagger bias", {}, tensor("taggerlstm.lstm.bias_ih_l0_reverse", grown(0)), TAGGER_LSTM),
    ("tagger state shape", {}, tensor("taggerlstm_h_init", reshaped(2, 5)), TAGGER_LSTM),
    ("classifier width", {}, tensor("tag_clfs.0.weight", grown(1)), CLASSIFIER),
    ("classifier bias rank", {}, tensor("tag_clfs.0.bias", reshaped(N, 1)), CLASSIFIER),
    # Tag sets after the predicted one never run: their classifiers' widths do not matter.
    ("unused classifier", {"columns": [TAGS, TAGS[:7]]}, tensor("tag_clfs.1.weight", reshaped(7, 3)), None),
    ("connected width", {"columns": [TAGS, TAGS[:7]], "predict_tagset": 1, "connect_output_layers": True},
     tensor("tag_clfs.1.weight", reshaped(7, 10)), CLASSIFIER),
]


# Messages of the table above that name less than the value's path, with that path: it rides
# along in a note, which no other message has.
PATH_NOTES = {
    "expected JSON string": "assets.vocab._key2class.word",
    "expected JSON string at assets.vocab.tag._id2unit.0[]": "assets.vocab.tag._id2unit.0[1]",
}


@pytest.mark.parametrize("options, edit, message", [row[1:] for row in LOADING], ids=[row[0] for row in LOADING])
def test_loading_checks(corvane, tmp_path, options, edit, message):
    content = ner_model(np.random.default_rng(0), **{**BASE, **options})
    if edit is not None:
        edit(content)
    path = content.write(tmp_path)
    if message is None:
        processor = corvane.NERProcessor(str(path))
        assert len(processor.tag(["Paris", "is", "big"])) == 3
        return
    with raises_exactly(corvane.NERModelError, message) as caught:
        corvane.NERProcessor(str(path))
    assert json_paths_of(caught.value) == ([PATH_NOTES[message]] if message in PATH_NOTES else [])
    assert_note(caught.value, re.escape(f"while loading the 'ner' bundle at {path}"))


def processor_kind(kind):
    def edit(content):
        content.processor = kind
    return edit


# Faults that can all stand in one bundle, each with its message, in the order loading finds
# them.
FAULTS_IN_ORDER = [
    (processor_kind("pos"), "expected an NER bundle, got 'pos'"),
    (assets("config.word_emb_dim", "6"), "expected JSON integer at assets.config.word_emb_dim"),
    (assets("config.char", False), ARCHITECTURE),
    (assets("config.char_rec_dropout", 0.5), ARCHITECTURE),
    (assets("config.scheme", "bio"), "the native NER profile requires BIOES tags"),
    (assets("vocab._key2class.delta", "PretrainedWordVocab"), "unsupported NER vocabulary layout"),
    (assets("vocab.word.lower", None), "expected JSON boolean at assets.vocab.word.lower"),
    (assets("vocab.tag._id2unit.x", TAGS), "NER tag vocabulary column is not numeric: 'x'"),
    (assets("vocab.tag._id2unit.2", TAGS), "NER tag vocabulary columns are not contiguous"),
    (assets("config.predict_tagset", 1), "NER predict_tagset is out of range"),
    (tensor("unused", np.zeros(3, dtype=np.uint16)), "ATen view does not support bundle dtype: uint16"),
    (tensor("crits.0._transitions"), "missing NER tensor: 'crits.0._transitions'"),
    (tensor("delta_emb.weight", grown(0)), EMBEDDING),
    (tensor("charmodel.char_emb.weight", grown(1)), CHAR_EMBEDDING),
    (tensor("input_transform.weight", grown(0)), INPUT),
    (tensor("tag_clfs.0.bias", grown(0)), CLASSIFIER),
    (assets("vocab.word._unit2id.paris", 99), EMBEDDING),  # an id beyond the table
    (tensor("charmodel.charlstm_c_init", reshaped(4, 2, 4)), CHAR_LSTM),
    (tensor("taggerlstm.lstm.weight_hh_l0", grown(1)), TAGGER_LSTM),
    (tensor("tag_clfs.0.weight", grown(1)), CLASSIFIER),
]


def test_faults_are_reported_in_loading_order(corvane, tmp_path):
    """All faults at once, then each mended in turn: every message comes up in its turn."""
    for first in range(len(FAULTS_IN_ORDER)):
        content = ner_model(np.random.default_rng(0), **BASE)
        for edit, _ in FAULTS_IN_ORDER[first:]:
            edit(content)
        with pytest.raises(corvane.NERModelError) as caught:
            corvane.NERProcessor(str(content.write(tmp_path / str(first))))
        assert str(caught.value) == FAULTS_IN_ORDER[first][1], first


def test_bundle_and_assets_faults(corvane, tmp_path):
    content = ner_model(np.random.default_rng(0))
    pos = content.copy()
    pos.processor = "pos"
    pos_path = pos.write(tmp_path / "pos")
    (pos_path / "assets.json").write_text('{"config": ')  # the kind is checked before the assets are read
    with raises_exactly(corvane.NERModelError, "expected an NER bundle, got 'pos'"):
        corvane.NERProcessor(str(pos_path))
    broken = content.write(tmp_path / "broken")
    (broken / "assets.json").write_text('{"config": ')
    with pytest.raises(corvane.NERModelError, match=" at JSON byte "):
        corvane.NERProcessor(str(broken))
    with pytest.raises(corvane.ModelBundleError) as caught:
        corvane.NERProcessor(str(tmp_path / "absent"))
    assert type(caught.value) is corvane.ModelBundleError
    # The character language models keep their own error type.
    charlm = ner_model(np.random.default_rng(0), charlm=True)
    charlm.tensors["charmodel_forward.charlstm_h_init"] = np.zeros((1, 1, 3), dtype=np.float32)
    with pytest.raises(corvane.CharLMModelError):
        corvane.NERProcessor(str(charlm.write(tmp_path / "charlm")))


def test_pipeline_tags_what_the_tokenizer_produced(corvane, tmp_path):
    from fixtures.pipeline_models import write_pipeline_models

    write_pipeline_models(tmp_path)
    pipeline = corvane.Pipeline("en", processors="tokenize,ner", model_dir=str(tmp_path))
    doc = pipeline("John Smith visited London. The bank of Paris, and New York!\n\nZurich in March.")
    ner = pipeline.processors[1]
    sentences = [[token.text for token in sentence.tokens] for sentence in doc.sentences]
    assert len(sentences) == 3
    tags = [ner.tag(sentence) for sentence in sentences]
    assert stored(doc) == [[(tag, [tag]) for tag in sentence] for sentence in tags]
    assert [([t.text for t in span.tokens], span.type) for span in doc.entities] == \
        expected_entities(sentences, tags)


def test_tags_that_are_not_utf8_refuse_to_load(corvane, tmp_path):
    """Tags label the entities of documents: one that is not UTF-8 is refused, not stored."""
    content = ner_model(np.random.default_rng(0), **BASE)
    tags = content.assets["vocab"]["tag"]["_id2unit"]["0"]
    tags[-1] = "MARK"
    path = write_with_raw_assets(content, tmp_path / "b", '"MARK"', b'"S-\xc3"')
    with pytest.raises(corvane.NERModelError) as caught:
        corvane.NERProcessor(str(path))
    assert str(caught.value) == f"invalid UTF-8 in a tag at assets.vocab.tag._id2unit.0[{len(tags) - 1}]"
