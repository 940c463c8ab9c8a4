"""The tokenizer plan end to end over generated bundles: loading and its refusals, the network
against an eager-PyTorch reference, windows, batches and documents."""

from __future__ import annotations

import random

import numpy as np
import pytest

from checks.errors import notes_of, raises_exactly, raises_message
from fixtures.tokenizer_bundles import (
    DEFAULT_FEATURES,
    tokenizer_config,
    tokenizer_tensors,
    vocabulary,
    write_tokenizer_bundle,
)
from reference.tokenizer import ReferenceTokenizer, basic_inputs, force_sentence_end

pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture
def probe(corvane, corvane_testing, tmp_path):
    """Loads a bundle written with the given options."""

    def load(**options):
        return corvane_testing.TokenizerProbe(str(write_tokenizer_bundle(tmp_path / "tok", **options)))

    return load


def test_defaults_and_the_bundle(corvane, corvane_testing, tmp_path):
    path = write_tokenizer_bundle(tmp_path / "tok", language="fr")
    plan = corvane_testing.TokenizerProbe(str(path), True)
    assert plan.batch_size == 32
    assert plan.bundle_language == "fr"
    rows, lang, _ = plan.process("")
    assert rows == [] and lang == "fr"
    assert plan.predict_labels(" \n ") == []
    with raises_message(corvane.TokenizerModelError, "^predict_labels expects text containing one tokenizer paragraph$"):
        plan.predict_labels("a\n\nb")


def set_config(**values):
    def edit(assets):
        assets["config"].update(values)
    return edit


def drop_config(key):
    return lambda assets: assets["config"].pop(key)


def drop_tensor(name):
    return lambda tensors: tensors.pop(name)


REFUSALS = [
    ({"edit_assets": set_config(batch_size=0)}, "tokenizer batch size must be positive"),
    ({"edit_assets": set_config(batch_size=-1)}, "tokenizer batch size must be positive"),
    ({"edit_assets": set_config(batch_size=None)}, "expected JSON integer at assets.config.batch_size"),
    ({"edit_assets": set_config(charlm_forward_file="f.pt")},
     "character-LM tokenizers are not supported by this profile"),
    ({"edit_assets": set_config(conv_res="1,2")}, "convolutional residual tokenizers are not supported"),
    ({"edit_assets": set_config(rnn_layers=2)}, "this tokenizer profile requires a one-layer hierarchical model"),
    ({"edit_assets": set_config(hierarchical=False)},
     "this tokenizer profile requires a one-layer hierarchical model"),
    ({"edit_assets": set_config(use_dictionary=True, num_dict_feat=0)},
     "dictionary tokenizer feature window must be positive"),
    ({"edit_assets": set_config(use_dictionary=True, num_dict_feat=1)}, "missing JSON key 'lexicon' at assets"),
    ({"edit_assets": set_config(feat_funcs=["numeric", "Capitalized"])},
     "unsupported tokenizer feature: Capitalized"),
    ({"edit_assets": drop_config("hidden_dim")}, "missing JSON key 'hidden_dim' at assets.config"),
    # The required values of another type are named nowhere, the elements of the lists without
    # their index, the vocabulary's values by the map's path: the note gives the value's path.
    ({"edit_assets": set_config(emb_dim="8")}, "expected JSON integer", "assets.config.emb_dim"),
    ({"edit_assets": set_config(shorthand=None)}, "expected JSON string", "assets.config.shorthand"),
    ({"edit_assets": set_config(use_dictionary="yes")}, "expected JSON boolean",
     "assets.config.use_dictionary"),
    ({"edit_assets": set_config(use_dictionary=True, num_dict_feat=1.0)}, "expected JSON integer",
     "assets.config.num_dict_feat"),
    ({"edit_assets": lambda a: (set_config(use_dictionary=True, num_dict_feat=1)(a), a.update(lexicon="ab"))},
     "expected JSON array at assets.lexicon"),
    ({"lexicon": ["ab", "cd", ["e"]], "edit_assets": set_config(use_dictionary=True, num_dict_feat=1)},
     "expected JSON string at assets.lexicon[]", "assets.lexicon[2]"),
    ({"edit_assets": set_config(feat_funcs="numeric")}, "expected JSON array at assets.config.feat_funcs"),
    ({"edit_assets": set_config(feat_funcs=["numeric", 1])}, "expected JSON string at assets.config.feat_funcs[]",
     "assets.config.feat_funcs[1]"),
    ({"edit_assets": lambda a: a["vocab"].update(_unit2id=["a"])}, "expected JSON object at assets.vocab._unit2id"),
    ({"edit_assets": lambda a: a["vocab"]["_unit2id"].update(a="1")}, "expected JSON integer at assets.vocab._unit2id",
     "assets.vocab._unit2id.a"),
    ({"edit_assets": lambda a: a["vocab"]["_unit2id"].pop("<PAD>")}, "tokenizer vocabulary lacks <PAD> or <UNK>"),
    ({"edit_tensors": lambda t: t.update(extra=np.zeros(2, np.float16))},
     "the native tokenizer currently requires float32 weights"),
    ({"edit_tensors": drop_tensor("mwt_clf2.weight")},
     "tokenizer bundle lacks required tensor: 'mwt_clf2.weight'"),
    ({"edit_tensors": drop_tensor("rnn2.bias_hh_l0_reverse")},
     "tokenizer bundle lacks required tensor: 'rnn2.bias_hh_l0_reverse'"),
    # Sizes that would overflow buffers or exhaust memory.
    ({"edit_assets": set_config(hidden_dim=1 << 40)}, "tokenizer configuration value is out of range: hidden_dim"),
    ({"edit_assets": set_config(feat_dim=1 << 40)}, "tokenizer configuration value is out of range: feat_dim"),
    ({"edit_assets": set_config(feat_dim=-5)}, "tokenizer configuration value is out of range: feat_dim"),
    ({"edit_assets": set_config(batch_size=1 << 40)}, "tokenizer configuration value is out of range: batch_size"),
    ({"lexicon": [], "edit_assets": set_config(use_dictionary=True, num_dict_feat=1 << 40)},
     "tokenizer configuration value is out of range: num_dict_feat"),
    # Padding and unknown ids must be rows of the embedding.
    ({"edit_assets": lambda a: a["vocab"]["_unit2id"].update({"<PAD>": 100000})},
     "tokenizer <PAD> or <UNK> id lies outside the embedding"),
    ({"edit_assets": lambda a: a["vocab"]["_unit2id"].update({"<UNK>": -1})},
     "tokenizer <PAD> or <UNK> id lies outside the embedding"),
]


@pytest.mark.parametrize("options, message, path", [(*row, None)[:3] for row in REFUSALS],
                         ids=[row[1] for row in REFUSALS])
def test_refused_bundles(corvane, probe, options, message, path):
    """A row may add the JSON path of the offending value, which a note of the error gives."""
    with pytest.raises(corvane.TokenizerModelError) as caught:
        probe(**options)
    assert str(caught.value) == message
    if path is not None:
        paths = [note for note in notes_of(caught.value) if note.startswith("JSON path: ")]
        assert paths == [f"JSON path: {path}"]


def test_a_lexicon_entry_that_is_not_utf8_is_refused(corvane, tmp_path):
    """The offset counts within the entry; a note says which entry it is."""
    config = tokenizer_config(use_dictionary=True, num_dict_feat=1)
    path = write_tokenizer_bundle(tmp_path / "tok", config=config, lexicon=["ab", "MARK"])
    assets = path / "assets.json"
    assets.write_bytes(assets.read_bytes().replace(b'"MARK"', b'"ab\xc3"'))
    with raises_exactly(corvane.TokenizerModelError, "invalid UTF-8 sequence at byte offset 2") as caught:
        corvane.TokenizeProcessor(str(path))
    assert [note for note in notes_of(caught.value) if note.startswith("JSON path: ")] == [
        "JSON path: assets.lexicon[1]"]


def test_refused_bundle_kind(corvane, corvane_testing, tmp_path):
    from fixtures.bundle_writer import write_bundle

    path = write_bundle(tmp_path / "b", processor="pos", assets={})
    with raises_message(corvane.TokenizerModelError, "^expected a tokenize bundle, got 'pos'$"):
        corvane_testing.TokenizerProbe(str(path))


def test_optional_parts(probe):
    # No multi-word-token tensors without use_mwt; null optional keys; no lexicon without the
    # dictionary.
    config = tokenizer_config(use_mwt=False)
    plan = probe(config=config)
    assert set(plan.predict_labels("Abc def.")) <= {0, 1, 2}
    assert probe(lexicon=["abc", "x"], config=tokenizer_config(use_dictionary=True, num_dict_feat=2)).predict_labels("abc")


def random_paragraph(rng: random.Random, length: int) -> str:
    alphabet = "abcdefghij ABC123.,!é中" + "xyz" * 3
    text = "".join(rng.choice(alphabet) for _ in range(length))
    text = " ".join(text.split())  # single spaces, none at the end
    return text or "a"


def assert_labels_match(native, scores, context):
    """Native labels equal the reference's argmax wherever the reference's best score leads the
    next one by more than rounding could change; the last label is forced to a sentence end."""
    best = scores.argmax(-1)
    ordered = np.sort(scores, -1)
    clear = (ordered[:, -1] - ordered[:, -2]) > 1e-4
    assert clear.mean() > 0.9
    expected = force_sentence_end(best.tolist())
    for i, label in enumerate(native):
        if clear[i]:
            assert label == expected[i], (context, i)


@pytest.mark.parametrize(
    "config",
    [
        tokenizer_config(),
        tokenizer_config(use_mwt=False, hier_invtemp=0.0),
        tokenizer_config(feat_funcs=["numeric", "numeric", "start_of_para"], hier_invtemp=2.0),
        tokenizer_config(hier_invtemp=-1.5),
    ],
    ids=["mwt", "no-mwt-no-gate", "repeated-feature", "negative-temperature-no-gate"],
)
def test_network_equals_eager_reference(probe, config):
    vocab = vocabulary()
    tensors = tokenizer_tensors(config, len(vocab), seed=3, scale=1.0)
    plan = probe(config=config, tensors=tensors)
    reference = ReferenceTokenizer(tensors, config)
    rng = random.Random(5)
    texts = [random_paragraph(rng, rng.randint(1, 300)) for _ in range(40)]
    # The eager reference has no e-mail pass, and none of these texts hold an at sign; full
    # stops do occur but no address pattern does.
    seen = set()
    for text in texts:
        ids, features = basic_inputs(text, vocab, config["feat_funcs"])
        seen.update(plan.predict_labels(text))
        native_ids, native_features = plan.paragraph_inputs(text)
        assert native_ids == ids
        assert np.array_equal(np.asarray(native_features).reshape(features.shape), features)
        assert_labels_match(plan.predict_labels(text), reference.paragraph_scores(ids, features), text)
    assert len(seen) >= 3  # the weights make the heads disagree, so the comparison means something
    # Batches go through packing; the reference packs the same batch.
    batched = plan.label_paragraphs(texts, True)
    inputs = [basic_inputs(text, vocab, config["feat_funcs"]) for text in texts]
    for start in range(0, len(texts), 32):
        for labels, scores in zip(batched[start:start + 32], reference.batch_scores(inputs[start:start + 32])):
            assert_labels_match(labels, scores, "batch")


def test_dictionary_and_structural_features_reach_the_network(probe):
    config = tokenizer_config(
        feat_funcs=DEFAULT_FEATURES + ["labeled_field", "phone_id", "date_pattern", "currency"],
        use_dictionary=True, num_dict_feat=3)
    vocab = vocabulary()
    tensors = tokenizer_tensors(config, len(vocab), seed=4, scale=1.0)
    plan = probe(config=config, tensors=tensors, lexicon=["abc", "ab", "the", "Date"])
    reference = ReferenceTokenizer(tensors, config)
    text = "Date: 12/3/2024 call (555) 123-4567 or pay $ 1,200.50 for the abc"
    ids, features = plan.paragraph_inputs(text)
    features = np.asarray(features, np.float32).reshape(len(ids), -1)
    assert features.shape[1] == config["feat_dim"]
    assert features[:, 5:9].sum(0).tolist() == [5.0, 14.0, 9.0, 10.0]  # every mask marks its match
    assert features[:, 9:].sum() > 0  # dictionary windows
    assert_labels_match(plan.predict_labels(text), reference.paragraph_scores(ids, features), text)


def test_single_batched_and_host_paths_agree(probe):
    rng = random.Random(11)
    texts = [random_paragraph(rng, n) for n in (5, 999, 1000, 1001, 30, 1, 2500, 17, 400)]
    for batch_size in (1, 3, 32):
        plan = probe(config=tokenizer_config(batch_size=batch_size), seed=2, scale=1.0)
        alone = plan.label_paragraphs(texts, False)
        pooled = plan.label_paragraphs(texts, True)
        assert [len(labels) for labels in pooled] == [len(t) for t in texts]
        # Every row of a batched pass is computed exactly as it would be alone.
        assert pooled == alone
        assert all(labels[-1] in (2, 4) for labels in pooled)
        assert plan.predict_labels(texts[0]) == alone[0]
        # One document's paragraphs share batches too, with the tokens of each paragraph alone.
        rows, _, _ = plan.process("\n\n".join(texts))
        separate = [sentence for text in texts for sentence in plan.process(text)[0]]
        assert [[token[0] for token in sentence] for sentence in rows] == [
            [token[0] for token in sentence] for sentence in separate]


def forcing_tensors(hidden: int = 4):
    """Weights under which every unit ends a token; "x" ends a sentence; every unit but the
    first of a window is a multi-word token. Window starts therefore show as label 1."""
    config = tokenizer_config(emb_dim=2, hidden_dim=hidden, feat_funcs=[], hier_invtemp=0.0)
    vocab = vocabulary()
    tensors = {name: np.zeros_like(value) for name, value in tokenizer_tensors(config, len(vocab)).items()}
    tensors["embeddings.weight"][vocab["x"], 0] = 1.0
    w_ih, b_ih = tensors["rnn.weight_ih_l0"], tensors["rnn.bias_ih_l0"]
    h = hidden
    # Forward unit 0: h ~ tanh(1) at "x", 0 elsewhere (input and cell gates read "x").
    w_ih[0, 0], b_ih[0] = 20.0, -10.0
    b_ih[h + 0] = -20.0
    w_ih[2 * h + 0, 0] = 20.0
    b_ih[3 * h + 0] = 20.0
    # Forward unit 1: a cell that grows by one each step: tanh(1) at a window's first unit,
    # tanh(2) and more after.
    b_ih[1], b_ih[h + 1], b_ih[2 * h + 1], b_ih[3 * h + 1] = 20.0, 20.0, 20.0, 20.0
    tensors["tok_clf.bias"][0] = 10.0
    tensors["sent_clf.weight"][0, 0], tensors["sent_clf.bias"][0] = 20.0, -10.0
    tensors["mwt_clf.weight"][0, 1], tensors["mwt_clf.bias"][0] = 100.0, -86.0
    return config, tensors


def window_starts(labels):
    return [i for i, label in enumerate(labels) if label in (1, 2)]


def test_windows_cut_after_the_last_sentence_end(probe, corvane_testing, tmp_path):
    config, tensors = forcing_tensors()
    plan = probe(config=config, tensors=tensors)
    assert plan.predict_labels("aaxa") == [1, 3, 4, 4]
    # 2500 units, a sentence end at 700: windows start at 0, 701 and 1701.
    text = "a" * 700 + "x" + "a" * 1799
    labels = plan.label_paragraphs([text], False)[0]
    assert window_starts(labels) == [0, 701, 1701]
    assert labels[700] == 4 and labels[-1] == 4
    # 1500 units without a sentence end, each a token end: the first window is kept up to its
    # last token end, its last unit.
    assert window_starts(plan.label_paragraphs(["a" * 1500], False)[0]) == [0, 1000]
    # 1000 units fit one window (in a batch); 1001 take a second window of one unit.
    pooled = plan.label_paragraphs(["a" * 1000, "a" * 1001], True)
    assert window_starts(pooled[0]) == [0]
    assert window_starts(pooled[1]) == [0, 1000] and pooled[1][-1] == 2
    with pytest.raises(Exception, match="invalid tokenizer inference window"):
        plan.predict_window("abc", 1, 3)
    with pytest.raises(Exception, match="invalid tokenizer inference window"):
        plan.predict_window("abc", 0, 0)
    # Without any token end all units keep label 0 but the paragraph's last.
    tensors["tok_clf.bias"][0] = -10.0
    no_ends = corvane_testing.TokenizerProbe(
        str(write_tokenizer_bundle(tmp_path / "no_ends", config=config, tensors=tensors)))
    assert no_ends.label_paragraphs(["a" * 1500], False)[0] == [0] * 1499 + [2]


# Where an "x" stands among 3000 units of "a", and the units whose label is not 0. With no end
# in a window, all its units but the last are kept and the next window starts at that last
# unit; "x" ends a sentence only as a window's first unit, so it shows where windows start:
# at 0, 999, 1998, 2997 while no "x" has been met.
X_AMONG_3000_UNITS = {
    998: [2999],
    999: [999, 2999],  # then a window of the "x" alone, and windows from 1000 and 1999
    1000: [2999],
    1998: [1998, 2999],
    2000: [2999],
    2997: [2997, 2999],
}


def test_a_window_without_any_end_gives_its_last_unit_to_the_next(probe):
    config, tensors = forcing_tensors()
    # The step counter lowers the token score by 100 tanh(1) at a window's first unit and by
    # more later; an "x" raises it by 100 tanh(1): only an "x" that opens a window ends a token
    # (and a sentence).
    tensors["tok_clf.weight"][0, 0], tensors["tok_clf.weight"][0, 1] = 100.0, -100.0
    tensors["tok_clf.bias"][0] = 10.0
    plan = probe(config=config, tensors=tensors)
    assert plan.predict_labels("xaxa") == [2, 0, 0, 2]
    texts = ["a" * at + "x" + "a" * (2999 - at) for at in X_AMONG_3000_UNITS]
    for pooled in (False, True):
        ends = [[i for i, label in enumerate(labels) if label != 0]
                for labels in plan.label_paragraphs(texts, pooled)]
        assert dict(zip(X_AMONG_3000_UNITS, ends)) == X_AMONG_3000_UNITS


def test_documents(probe):
    config, tensors = forcing_tensors()
    config["lang"] = "zh"
    plan = probe(config=config, tensors=tensors, language="zh")
    # Every unit is its own token; "x" closes sentences; the first unit of the paragraph is a
    # plain token, the others multi-word tokens.
    rows, lang, conll = plan.process("ab x\n\ncd")
    assert lang == "zh"
    assert [[token[0] for token in sentence] for sentence in rows] == [["a", "b", "x"], ["c", "d"]]
    assert rows[0][0][3] is None and rows[0][1][3] == "MWT=Yes"
    assert rows[0][2][1:3] == (3, 4) and rows[0][2][5] == "\n\n"
    assert "MWT=Yes" in conll
    many = plan.process_many(["ab x\n\ncd", "", "xx"])
    assert many[0] == rows and many[1] == []
    assert [[token[0] for token in sentence] for sentence in many[2]] == [["x"], ["x"]]


def test_la_ittb_rule_applies_to_documents_only(probe):
    config, tensors = forcing_tensors()
    tensors["tok_clf.bias"][0] = -10.0  # nothing ends a token but the forced paragraph end
    config["shorthand"] = "la_ittb"
    plan = probe(config=config, tensors=tensors)
    assert plan.predict_labels("ab:cd") == [0, 0, 0, 0, 2]
    rows, _, _ = plan.process("ab:cd;e")
    assert [[token[0] for token in sentence] for sentence in rows] == [["ab:"], ["cd;"], ["e"]]


def test_language_rules_read_the_configuration_and_the_document_the_manifest(probe):
    # The space rule follows the configuration's lang; the document takes the manifest's.
    config, tensors = forcing_tensors()
    tensors["tok_clf.bias"][0] = -10.0  # only the forced paragraph end ends a token
    for lang, text in (("ko", "abcd"), ("ja_x", "abcd"), ("en", "ab cd"), ("xzh", "ab cd")):
        config["lang"] = lang
        rows, document_lang, _ = probe(config=config, tensors=tensors, language="fr").process("ab  cd")
        assert document_lang == "fr"
        assert [[token[:3] for token in sentence] for sentence in rows] == [[(text, 0, 6)]], lang


def test_feature_width_is_checked_at_the_first_paragraph(corvane, probe):
    # feat_dim 6 for five feature columns: the bundle loads (its weights fit feat_dim), texts
    # without a paragraph need no features, the first paragraph fails.
    config = tokenizer_config()
    config["feat_dim"] += 1
    plan = probe(config=config)
    assert plan.predict_labels(" \n ") == []
    assert plan.process("")[0] == []
    for call in (lambda: plan.predict_labels("Ab"), lambda: plan.process("x\n\ny"),
                 lambda: plan.process_many(["", "x"])):
        with raises_message(corvane.TokenizerModelError, "^tokenizer feature dimension does not match feat_funcs$"):
            call()
