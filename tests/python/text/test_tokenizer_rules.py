"""The tokenizer held against an independent spelling of its rules (reference/tokenizer_rules.py) on
generated input: paragraphs, documents built from given labels, unit features, windowed and
pooled labelling; and the order in which loading reports a bundle's faults."""

from __future__ import annotations

import random

import numpy as np
import pytest

import reference.tokenizer_rules as rules
from checks.errors import raises_message
from fixtures.tokenizer_bundles import (tokenizer_config, tokenizer_tensors, vocabulary,
                                        write_tokenizer_bundle)
from reference.tokenizer import ReferenceTokenizer

pytestmark = pytest.mark.usefixtures("one_torch_thread")

# Every kind of whitespace and C1 control, blank lines, the la_ittb punctuation, characters of
# several byte lengths, and a run long enough to make a token of more than 1000 units.
TEXT_PIECES = (
    list("ab;:.") + ["\n", "\t", "\r", "\x85", "\x0b", "\x1c", "\u3000", "\xa0", "\x9f", "\x80",
                     "\u2028", "\n\n", " \n \n", "é", "中", "😀", "  ", "a" * 500, "a" * 999 + " "]
)


def random_labels(rng: random.Random, units) -> list[int]:
    # Dense, sparse or almost no token ends, or ends on space units only (tokens that end on
    # the space after them); the last two make the long tokens.
    rate = rng.choice((0.6, 0.1, 0.001, None))
    labels = [
        rng.choice((1, 2, 3, 4)) if rng.random() < (rate or (0.5 if cp == 32 else 0.0)) else 0
        for cp, _ in units
    ]
    if labels[-1] == 0:
        labels[-1] = rng.choice((1, 2, 3, 4))
    return labels


def test_paragraphs_and_documents_equal_independent_rules(corvane_testing):
    rng = random.Random(12)
    long_tokens = 0
    for _ in range(4000):
        text = "".join(rng.choice(TEXT_PIECES) for _ in range(rng.randint(0, 30)))
        skip_newline = rng.random() < 0.5
        expected_units = rules.paragraphs(text, skip_newline)
        native_units = [[tuple(unit) for unit in p] for p in corvane_testing.tokenizer_paragraphs(text, skip_newline)]
        assert native_units == expected_units, (text, skip_newline)
        labels = [random_labels(rng, units) for units in expected_units]
        la_ittb, no_spaces = rng.random() < 0.3, rng.random() < 0.3
        expected = rules.build(text, expected_units, labels, la_ittb, no_spaces)
        rows, lang = corvane_testing.tokenizer_build_document(text, labels, skip_newline, la_ittb, no_spaces)
        assert [[tuple(token) for token in sentence] for sentence in rows] == expected, (text, labels)
        assert lang == "xx"
        long_tokens += sum(token[0] == "<UNK>" for sentence in expected for token in sentence)
    assert long_tokens > 20  # the generator reaches the long-token rule


FEATURES = ["space_before", "capitalized", "numeric", "end_of_para", "start_of_para",
            "labeled_field", "phone_id", "date_pattern", "currency"]
# Cased letters of several kinds (title case, final sigma, dotted capital I, letter numbers),
# digits of other scripts, and the structural patterns' shapes.
FEATURE_PIECES = [
    "Ab", "Name", " ", "A", "é", "É", "Σ", "İ", "ǅ", "ᾈ", "Ⅷ", "ⅷ", "٣", "５", "x123", "(555) 123-4567",
    "555-123-4567", "12/3/2024", "May 5, 2024", "$1,200.50", "$ 3", ":", "ab", "abc", "AB", "Abc",
    "bc", "the", "The", "THE", "中文", "xyz", "a@b.co",
]
LEXICON = ["ab", "abc", "the", "bc", "İx", "xyz", "中文", "é", "ÉA", "ǆa", "a", "σσ"]


def test_unit_features_equal_independent_rules(corvane_testing, tmp_path):
    rng = random.Random(3)
    for trial in range(40):
        feat_funcs = [rng.choice(FEATURES) for _ in range(rng.randint(0, 8))]
        window = rng.choice((0, 1, 2, 4))
        lexicon = rng.sample(LEXICON, rng.randint(0, len(LEXICON)))
        config = tokenizer_config(feat_funcs=feat_funcs, use_dictionary=window > 0, num_dict_feat=window)
        path = write_tokenizer_bundle(tmp_path / str(trial), config=config, lexicon=lexicon if window else None)
        plan = corvane_testing.TokenizerProbe(str(path))
        for _ in range(30):
            text = "".join(rng.choice(FEATURE_PIECES) for _ in range(rng.randint(1, 10))).strip() or "a"
            chars = [chr(cp) for cp, _ in rules.paragraphs(text, False)[0]]
            expected = rules.unit_features(chars, feat_funcs, window, lexicon)
            ids, features = plan.paragraph_inputs(text)
            assert np.array_equal(np.asarray(features, np.float32).reshape(len(chars), -1),
                                  np.asarray(expected, np.float32).reshape(len(chars), -1)), (feat_funcs, window, lexicon, text)


# Words of about 1000 units and more, so that whole windows hold neither a sentence end nor a
# token end: the bundles below give no end inside these runs, and label a run's last unit
# differently once they see what follows it. The words come after a short word, open the
# paragraph, span two and three windows, and follow ordinary text.
LONG_WORD_TEXTS = [
    "abc " + "I" * 999 + " De",
    "#" * 1000 + " 12,",
    "l" * 2000 + " Hij fg.",
    "#" * 3000 + " De",
    "Hij 12, " * 90 + "#" * 1998 + " De",
]


def labelling_texts(rng: random.Random) -> list[str]:
    words = ["abc", "De", "fg.", "Hij", "12,", "é中", "x@y.com", "mail a.b@c.org.", "www.ab.cd", "ok!"]
    texts = []
    for length in (1, 5, 999, 1000, 1001, 1500, 2000, 2500, 3100, 40, 7, 1200, 300, 4200, 6100):
        text = ""
        while len(text) < length:
            text += rng.choice(words) + " "
        texts.append(text[:length].strip() or "a")
    return texts + LONG_WORD_TEXTS


# Sentence-head biases: sentence ends every few hundred units, one in some windows only, none at
# all. Without a sentence end a window is cut after its last token end, and without either just
# before its last unit.
SENTENCE_BIASES = {"frequent": -2.0, "rare": -4.0, "none": -30.0}


@pytest.mark.parametrize("sentence_ends", SENTENCE_BIASES)
def test_windowed_and_pooled_labels_equal_independent_windows(corvane_testing, tmp_path, sentence_ends):
    feat_funcs = ["space_before", "capitalized", "numeric", "end_of_para", "start_of_para", "currency"]
    config = tokenizer_config(feat_funcs=feat_funcs, batch_size=5)
    vocab = vocabulary()
    tensors = tokenizer_tensors(config, len(vocab), seed=9, scale=3.0)
    tensors["sent_clf.bias"][0] = SENTENCE_BIASES[sentence_ends]
    plan = corvane_testing.TokenizerProbe(str(write_tokenizer_bundle(tmp_path / "tok", config=config, tensors=tensors)))
    reference = ReferenceTokenizer(tensors, config)
    texts = labelling_texts(random.Random(4))
    alone = plan.label_paragraphs(texts, False)
    pooled = plan.label_paragraphs(texts, True)
    cuts: list[tuple[int, int]] = []
    long_word_cuts: list[tuple[int, int]] = []
    addresses = 0
    for text, native_alone, native_pooled in zip(texts, alone, pooled):
        chars = [chr(cp) for cp, _ in rules.paragraphs(text, False)[0]]
        ids = [vocab.get(char, vocab["<UNK>"]) for char in chars]
        features = np.asarray(rules.unit_features(chars, feat_funcs), np.float32).reshape(len(chars), -1)

        def window_labels(start, length):
            scores = reference.paragraph_scores(ids[start:start + length], features[start:start + length])
            ordered = np.sort(scores, -1)
            # Every choice is clear of rounding, so the labels must agree exactly.
            assert (ordered[:, -1] - ordered[:, -2]).min() > 1e-4
            return scores.argmax(-1).tolist()

        expected = rules.paragraph_labels(chars, window_labels,
                                          long_word_cuts if text in LONG_WORD_TEXTS else cuts)
        assert native_alone == expected, text[:40]
        assert native_pooled == expected, text[:40]
        addresses += rules.unit_mask("email_url", chars).count(1.0) > 0
    assert addresses > 5  # addresses were rewritten
    # Which cuts the bundle reaches: after a sentence end or after a token end, short of 1000
    # units; and, in the long words, windows without any end, some of them in a row.
    at_sentence_end = [keep for keep, label in cuts if label in (2, 4)]
    at_token_end = [keep for keep, label in cuts if label in (1, 3)]
    assert len(at_sentence_end) + len(at_token_end) == len(cuts)  # every window had a token end
    in_a_word = [keep for keep, label in long_word_cuts if label == 0]
    assert len(in_a_word) > len(LONG_WORD_TEXTS)
    if sentence_ends == "frequent":
        assert any(keep < 1000 for keep in at_sentence_end)
    if sentence_ends == "rare":
        assert any(keep < 1000 for keep in at_sentence_end) and any(keep < 1000 for keep in at_token_end)
    if sentence_ends == "none":
        assert at_sentence_end == [] and len(at_token_end) >= 15
        assert all(keep < 1000 for keep in at_token_end)


def edit(**values):
    def apply(assets):
        for key, value in values.items():
            if value is ...:
                assets["config"].pop(key)
            else:
                assets["config"][key] = value
    return apply


def drop_unit(unit):
    return lambda assets: assets["vocab"]["_unit2id"].pop(unit)


# Bundles with two faults: loading reports the one its order of checks meets first.
FIRST_FAULTS = [
    ({"edit_assets": lambda a: (a.pop("vocab"), a["config"].pop("emb_dim"))}, "missing JSON key 'vocab' at assets"),
    ({"edit_assets": edit(emb_dim="8", hidden_dim=...)}, "expected JSON integer"),
    ({"edit_assets": edit(lang=..., batch_size=0)}, "missing JSON key 'lang' at assets.config"),
    ({"edit_assets": edit(hier_invtemp="x", skip_newline=...)}, "expected JSON number"),
    ({"edit_assets": edit(batch_size=0, charlm_forward_file="f")}, "tokenizer batch size must be positive"),
    ({"edit_assets": edit(charlm_forward_file="f", conv_res="1")},
     "character-LM tokenizers are not supported by this profile"),
    ({"edit_assets": edit(conv_res="1", rnn_layers=2)}, "convolutional residual tokenizers are not supported"),
    ({"edit_assets": edit(rnn_layers=2, use_dictionary=True, num_dict_feat=0)},
     "this tokenizer profile requires a one-layer hierarchical model"),
    ({"edit_assets": edit(use_dictionary=None, feat_funcs=["bad"])}, "expected JSON boolean"),
    ({"edit_assets": edit(use_dictionary=True, num_dict_feat=0, feat_funcs=["bad"])},
     "dictionary tokenizer feature window must be positive"),
    ({"edit_assets": edit(use_dictionary=True, num_dict_feat=1, feat_funcs=["bad"])}, "missing JSON key 'lexicon' at assets"),
    ({"lexicon": ["ab", 3], "edit_assets": edit(use_dictionary=True, num_dict_feat=1, feat_funcs=["bad"])},
     "expected JSON string at assets.lexicon[]"),
    ({"edit_assets": lambda a: (edit(feat_funcs=["numeric", "bad", "worse"])(a), drop_unit("<PAD>")(a))},
     "unsupported tokenizer feature: bad"),
    ({"edit_assets": drop_unit("<UNK>"), "edit_tensors": lambda t: t.update(extra=np.zeros(1, np.float64))},
     "tokenizer vocabulary lacks <PAD> or <UNK>"),
    ({"edit_tensors": lambda t: (t.pop("tok_clf.bias"), t.update(extra=np.zeros(1, np.float16)))},
     "the native tokenizer currently requires float32 weights"),
    ({"edit_tensors": lambda t: (t.pop("sent_clf2.weight"), t.pop("rnn2.weight_hh_l0"))},
     "tokenizer bundle lacks required tensor: 'rnn2.weight_hh_l0'"),
    # The bounds on sizes come after every other check of loading.
    ({"edit_assets": lambda a: (edit(hidden_dim=1 << 40, batch_size=1 << 40)(a), drop_unit("<PAD>")(a))},
     "tokenizer vocabulary lacks <PAD> or <UNK>"),
    ({"edit_assets": edit(feat_dim=-1), "edit_tensors": lambda t: t.pop("embeddings.weight")},
     "tokenizer bundle lacks required tensor: 'embeddings.weight'"),
    ({"lexicon": [], "edit_assets": edit(use_dictionary=True, num_dict_feat=1 << 40, feat_funcs=["Numeric"])},
     "unsupported tokenizer feature: Numeric"),
    ({"edit_assets": edit(hidden_dim=1 << 40, batch_size=1 << 40)}, "tokenizer configuration value is out of range: hidden_dim"),
]


@pytest.mark.parametrize("options, message", FIRST_FAULTS, ids=[m for _, m in FIRST_FAULTS])
def test_load_reports_the_first_fault_in_order(corvane, corvane_testing, tmp_path, options, message):
    with pytest.raises(corvane.TokenizerModelError) as caught:
        corvane_testing.TokenizerProbe(str(write_tokenizer_bundle(tmp_path / "tok", **options)))
    assert str(caught.value) == message


def test_bundle_kind_is_checked_before_the_assets(corvane, corvane_testing, tmp_path):
    from fixtures.bundle_writer import write_bundle

    path = write_bundle(tmp_path / "b", processor="sentiment", assets=["not", "an", "object"])
    with raises_message(corvane.TokenizerModelError, "^expected a tokenize bundle, got 'sentiment'$"):
        corvane_testing.TokenizerProbe(str(path))
