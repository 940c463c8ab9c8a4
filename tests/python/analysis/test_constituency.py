"""The constituency parser over generated bundles: loading and its refusals, trees against an
eager-PyTorch reference, the transition rules seen from outside, and documents."""

from __future__ import annotations

import json
import re

import numpy as np
import pytest

from fixtures.bundle_writer import write_bundle
from checks.errors import assert_note, json_paths_of, raises_exactly, raises_message
from checks.invariance import (annotations_in_every_arrangement,
                               assert_rows_alike_alone_and_batched, assert_same_where_clear)
from fixtures.constituency_bundles import TAGS, constituency_model
from fixtures.model_fixtures import drop_key, set_config, set_tensor, write_with_raw_assets
from reference.constituency import ConstituencyReference, ParseError

pytestmark = pytest.mark.usefixtures("one_torch_thread")

# Decisions closer than this may go either way between two correct float32 computations.
NOISE = 1e-4

VOCABULARY = ["the", "The", "a", "dog", "DOG", "cat", "saw", "ran", "big", "old", "New York",
              "new york", "with", ".", "Paris", "runs", "zebra", "über", "Ñandú", "x"]


def random_sentences(rng, count, longest=9):
    sentences, tags = [], []
    for _ in range(count):
        n = int(rng.integers(1, longest + 1))
        sentences.append([VOCABULARY[i] for i in rng.integers(0, len(VOCABULARY), n)])
        tags.append([(TAGS + ["UNSEEN"])[i] for i in rng.integers(0, len(TAGS) + 1, n)])
    return sentences, tags


@pytest.fixture
def load(corvane, tmp_path):
    """Writes a content and loads it as a processor."""
    counter = iter(range(1000))

    def load(content, **kwargs):
        return corvane.ConstituencyProcessor(str(content.write(tmp_path / f"b{next(counter)}", **kwargs)))

    return load


# -- trees against the reference -----------------------------------------------------------

VARIANTS = {
    # A pretrain key stored with the unknown id falls back to the lower-cased word's key.
    "boundaries, keys with the unknown id": dict(unknown_keys=("The", "DOG")),
    "no boundaries, two layers, no tags": dict(boundaries=False, layers=2, tag_dim=0),
    "character models, lower-cased vocabulary": dict(charlm_hidden=(7, 5), lower=True),
    "backward character model only, three output layers": dict(charlm_hidden=(0, 6), output_layers=3,
                                                             unary_limit=0),
    "one output layer, deep unary chains": dict(output_layers=1, unary_limit=5, layers=2),
}


@pytest.mark.parametrize("options", VARIANTS.values(), ids=VARIANTS.keys())
def test_trees_equal_the_reference(load, options):
    rng = np.random.default_rng(len(str(options)))
    content = constituency_model(rng, **options)
    processor = load(content)
    reference = ConstituencyReference(content)
    sentences, tags = random_sentences(rng, 40)
    native = [str(tree) for tree in processor.parse_many(sentences, tags)]
    expected = reference.parse_many(sentences, tags)
    unclear = 0
    for words, got, (want, margin) in zip(sentences, native, expected):
        if margin < NOISE:
            unclear += 1
            continue
        assert got == want, words
    assert unclear <= len(sentences) // 10


@pytest.mark.parametrize("boundaries", [True, False])
def test_transformer_vectors_join_the_word_features(corvane_testing, load, probe_package, boundaries):
    # The probe package's row of a subword is (id, position, mask): the parser must take the
    # rows of the sentence's words, with the endpoint rows exactly when it has boundary rows.
    from fixtures.bundle_writer import transformer_node, word_piece_tokenizer_node

    rng = np.random.default_rng(21)
    vocabulary = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "the", "dog", "cat", "saw", "##s", "a"]
    node = transformer_node("model.pt2", hidden_size=3, model_max_length=32,
                            tokenizer=word_piece_tokenizer_node(vocabulary))
    content = constituency_model(rng, transformer=node, boundaries=boundaries, scale=0.3)
    processor = load(content, artifacts={"model.pt2": probe_package})
    asset = corvane_testing.TransformerAsset(processor.bundle_path)

    def rows(words, keep_endpoints):
        import torch

        return torch.tensor(asset.encode(list(words), keep_endpoints)[1], dtype=torch.float32)

    reference = ConstituencyReference(content, transformer=rows)
    sentences, tags = random_sentences(rng, 12)
    for words, got, (want, margin) in zip(sentences, processor.parse_many(sentences, tags),
                                           reference.parse_many(sentences, tags)):
        if margin >= NOISE:
            assert str(got) == want, words


def test_parse_many_parses_each_sentence_on_its_own(load):
    # More sentences than one batch holds, in an order unlike their lengths: every tree is the
    # tree of the sentence parsed alone.
    rng = np.random.default_rng(7)
    content = constituency_model(rng, charlm_hidden=(5, 5))
    processor = load(content)
    reference = ConstituencyReference(content)
    sentences, tags = random_sentences(rng, 150, longest=12)
    together = [str(tree) for tree in processor.parse_many(sentences, tags)]
    for i in range(0, 150, 13):
        _, margin = reference.parse(sentences[i], tags[i])
        if margin >= NOISE:
            assert str(processor.parse(sentences[i], tags[i])) == together[i]
    assert processor.parse_many([], []) == []


def test_a_sentence_is_parsed_alike_in_every_arrangement(corvane, load):
    """Alone, in one document with the others, in shuffled lists and on four threads: the same
    tree wherever the reference's decisions are clear."""
    rng = np.random.default_rng(8)
    content = constituency_model(rng, charlm_hidden=(5, 5), layers=2)
    reference = ConstituencyReference(content)
    sentences, tags = random_sentences(rng, 40, longest=12)
    tagged = list(zip(sentences, tags))

    def make_document(group):
        return corvane.Document.from_dict([
            [{"id": i + 1, "text": word, "upos": tag} for i, (word, tag) in enumerate(zip(*pair))]
            for pair in group])

    runs = annotations_in_every_arrangement(
        load(content), tagged, make_document,
        lambda doc: [str(sentence.constituency) for sentence in doc.sentences])
    assert_same_where_clear(runs, [reference.parse(words, sentence_tags)[1] >= NOISE
                                   for words, sentence_tags in tagged])


def test_word_encoder_rows_are_the_same_alone_and_batched(corvane_testing, tmp_path):
    """Each sentence's word rows, bit for bit, whatever sentences are encoded with it, in
    whatever order, on one thread or four."""
    rng = np.random.default_rng(9)
    content = constituency_model(rng, charlm_hidden=(5, 5), layers=2)
    probe = corvane_testing.ConstituencyPlanProbe(content.write(tmp_path / "b"))
    sentences, tags = random_sentences(rng, 40, longest=12)
    assert_rows_alike_alone_and_batched(
        lambda pairs: probe.encode([w for w, _ in pairs], [t for _, t in pairs]),
        list(zip(sentences, tags)))


def read_brackets(text):
    """An independent reader of the bracketed form: (label child ...) or a bare leaf."""
    tokens = re.findall(r"\(|\)|[^\s()]+", text)
    position = 0

    def node():
        nonlocal position
        if tokens[position] != "(":
            position += 1
            return (tokens[position - 1], [])
        label = tokens[position + 1]
        position += 2
        children = []
        while tokens[position] != ")":
            children.append(node())
        position += 1
        return (label, children)

    tree = node()
    assert position == len(tokens)
    return tree


def preterminals(tree):
    label, children = tree
    if len(children) == 1 and not children[0][1]:
        return [(label, children[0][0])]
    return [pair for child in children for pair in preterminals(child)]


def test_trees_read_back_to_the_words_and_tags(load):
    rng = np.random.default_rng(3)
    processor = load(constituency_model(rng, root_labels=("ROOT", "S")))
    sentences, tags = random_sentences(rng, 30)
    sentences = [[word.replace(" ", "_") for word in words] for words in sentences]
    for words, sentence_tags, tree in zip(sentences, tags, processor.parse_many(sentences, tags)):
        parsed = read_brackets(str(tree))
        assert parsed[0] in ("ROOT", "S")
        assert preterminals(parsed) == list(zip(sentence_tags, words))
        assert tree.leaf_labels() == words


# -- the transition rules seen from outside ---------------------------------------------------

ROOT_OPEN = {"kind": "open", "open_index": 0, "labels": ["ROOT"]}
X_OPEN = {"kind": "open", "open_index": 1, "labels": ["X"]}


def scored_model(rng, table, biases, **options):
    """A model whose scores are ruled by the last output layer's biases (weights zero)."""
    content = constituency_model(rng, transitions=table, output_layers=1, **options)
    content.tensors["output_layers.0.weight"] = np.zeros_like(content.tensors["output_layers.0.weight"])
    content.tensors["output_layers.0.bias"] = np.asarray(biases, dtype=np.float32)
    return content


@pytest.mark.parametrize("biases", [[0, 0, 0], [-5, 3, 9], [9, 3, -5], [float("nan")] * 3])
def test_three_transition_table_always_gives_root_over_preterminal(load, biases):
    rng = np.random.default_rng(11)
    table = [{"kind": "shift"}, ROOT_OPEN, {"kind": "close"}]
    for unary_limit in (0, 3):
        processor = load(scored_model(rng, table, biases, unary_limit=unary_limit))
        assert str(processor.parse(["word"], ["NN"])) == "(ROOT (NN word))"


def test_a_word_tagged_with_a_root_label_is_its_own_tree(load):
    processor = load(constituency_model(np.random.default_rng(1), root_labels=("ROOT", "NN")))
    assert str(processor.parse(["dog"], ["NN"])) == "(NN dog)"


def test_unary_limit_and_transition_limit(corvane, load):
    # The model prefers opening X over whatever is on top and closing it at once. With no
    # unary chain allowed, X cannot open over the preterminal and the root must; with a long
    # chain allowed, the parse would grow unary X nodes forever and stops at its limit.
    rng = np.random.default_rng(5)
    table = [{"kind": "shift"}, {"kind": "close"}, ROOT_OPEN, X_OPEN]
    biases = [0, 10, -10, 20]
    assert str(load(scored_model(rng, table, biases, unary_limit=0)).parse(["w"], ["NN"])) == \
        "(ROOT (NN w))"
    assert str(load(scored_model(rng, table, biases, unary_limit=1)).parse(["w"], ["NN"])) == \
        "(ROOT (X (NN w)))"
    looping = load(scored_model(rng, table, biases, unary_limit=1000))
    for words in (["w"], ["a", "b", "c"]):
        with raises_message(corvane.ConstituencyModelError, "^constituency parser exceeded its transition limit$"):
            looping.parse(words, ["NN"] * len(words))


def test_no_legal_transition(corvane, load):
    # Without a root open, a finished non-root constituent can go nowhere.
    rng = np.random.default_rng(6)
    table = [{"kind": "shift"}, {"kind": "close"}, {"kind": "open", "open_index": 0, "labels": ["S"]}]
    processor = load(scored_model(rng, table, [0, 1, 2], unary_limit=0))
    with raises_message(corvane.ConstituencyModelError, "^constituency parser could not find a legal transition$"):
        processor.parse(["w"], ["NN"])


def test_open_chain_and_label_ties(load):
    # An open with labels [S, VP] builds S over VP over the children. Equal scores go to the
    # lower id: the S-VP chain (id 2) before the plain S (id 3).
    rng = np.random.default_rng(8)
    table = [{"kind": "shift"}, {"kind": "close"},
             {"kind": "open", "open_index": 1, "labels": ["S", "VP"]},
             {"kind": "open", "open_index": 2, "labels": ["S"]}, ROOT_OPEN]
    processor = load(scored_model(rng, table, [1, 2, 5, 5, 0], unary_limit=0))
    assert str(processor.parse(["a", "b"], ["DT", "NN"])) == \
        "(ROOT (S (VP (DT a) (NN b))))"


def test_nan_scores_rank_last(load):
    # NaN scores lose to every number; the parse then matches the reference, whose stable sort
    # puts NaN last.
    rng = np.random.default_rng(9)
    content = constituency_model(rng)
    bias = content.tensors[f"output_layers.1.bias"].copy()
    bias[[0, 3, 5]] = np.nan  # shift and two opens score NaN
    content.tensors["output_layers.1.bias"] = bias
    processor = load(content)
    reference = ConstituencyReference(content)
    sentences, tags = random_sentences(rng, 10)
    for words, sentence_tags, tree in zip(sentences, tags, processor.parse_many(sentences, tags)):
        expected, margin = reference.parse(words, sentence_tags)
        if margin >= NOISE:
            assert str(tree) == expected


def test_deep_trees_print(load):
    # A long sentence whose model opens a constituent over every word before shifting the next,
    # so that the constituents nest one level per word. (Far deeper label chains are built and
    # printed by the C++ tests of the transition rules.)
    rng = np.random.default_rng(12)
    table = [{"kind": "shift"}, {"kind": "close"}, ROOT_OPEN, X_OPEN]
    processor = load(scored_model(rng, table, [5, -5, 0, 10], unary_limit=5, hidden=4,
                                  transition_hidden=2))
    words = [f"w{i}" for i in range(1000)]
    tree = processor.parse(words, ["NN"] * len(words))
    text = str(tree)
    depth = deepest = 0
    for character in text:
        depth += {"(": 1, ")": -1}.get(character, 0)
        deepest = max(deepest, depth)
    assert depth == 0 and deepest > 1000
    assert tree.leaf_labels() == words


def test_failures_while_parsing(corvane, load):
    # A last layer with one score too few; an open whose marker row is missing.
    rng = np.random.default_rng(13)
    short = constituency_model(rng)
    for name in ("output_layers.1.weight", "output_layers.1.bias"):
        short.tensors[name] = short.tensors[name][:-1]
    table = [{"kind": "shift"}, {"kind": "close"}, ROOT_OPEN, {**X_OPEN, "open_index": 3}]
    no_marker = scored_model(rng, table, [0, 0, 0, 10], unary_limit=3)
    assert no_marker.tensors["dummy_embedding.weight"].shape[0] == 4
    no_marker.tensors["dummy_embedding.weight"] = no_marker.tensors["dummy_embedding.weight"][:3]
    for content, message in [(short, "constituency output layer has the wrong shape"),
                             (no_marker, "constituency Open index is outside dummy embeddings")]:
        processor = load(content)
        with raises_message(corvane.ConstituencyModelError, f"^{message}$"):
            processor.parse(["a", "b"], ["DT", "NN"])


def test_a_failing_sentence_fails_alone(corvane, load):
    # The bundle gives "dog" a pretrained id beyond its embedding table, so only sentences
    # holding "dog" fail. Sentences are parsed together, yet the outcome is that of parsing
    # them one after another: the first failing sentence in input order gives the error, and
    # in a list of documents the ones before the failing document get their trees.
    content = constituency_model(np.random.default_rng(14))
    content.assets["pretrain_vocab"]["_unit2id"]["dog"] = 99
    processor = load(content)
    assert str(processor.parse(["the", "cat"], ["DT", "NN"])).startswith("(ROOT")
    with pytest.raises(corvane.ConstituencyModelError, match="index out of range"):
        processor.parse_many([["the", "cat"], ["a", "dog"]], [["DT", "NN"]] * 2)
    with raises_message(corvane.ConstituencyModelError, "^constituency parser cannot parse an empty sentence$"):
        processor.parse_many([["the"], [], ["dog"]], [["DT"], [], ["NN"]])
    with pytest.raises(corvane.ConstituencyModelError, match="index out of range"):
        processor.parse_many([["the"], ["dog"], []], [["DT"], ["NN"], []])

    def document(*words):
        return corvane.Document.from_dict(
            [[{"id": i + 1, "text": w, "upos": "NN"} for i, w in enumerate(words)]])

    first, failing, last = document("the", "cat"), document("a", "dog"), document("cat")
    with pytest.raises(corvane.ConstituencyModelError, match="index out of range"):
        processor.bulk_process([first, failing, last])
    assert str(first.sentences[0].constituency) == \
        str(processor.parse(["the", "cat"], ["NN", "NN"]))
    assert failing.sentences[0].constituency is None and last.sentences[0].constituency is None
    # One document is written whole or not at all: the sentence before the failing one keeps
    # no tree either.
    both = corvane.Document.from_dict([[{"id": i + 1, "text": w, "upos": "NN"}
                                        for i, w in enumerate(words)]
                                       for words in (["the", "cat"], ["dog"], ["cat"])])
    with pytest.raises(corvane.ConstituencyModelError, match="index out of range"):
        processor.process(both)
    assert [s.constituency for s in both.sentences] == [None, None, None]


# -- sentence arguments and documents ---------------------------------------------------------

def test_argument_errors(corvane, load):
    processor = load(constituency_model(np.random.default_rng(2)))
    cases = [
        (lambda: processor.parse([], []), "constituency parser cannot parse an empty sentence"),
        (lambda: processor.parse(["a"], []), "constituency words and tags have different lengths"),
        (lambda: processor.parse_many([["a"]], []),
         "constituency sentence and tag batches have different lengths"),
        (lambda: processor.parse_many([["a"], []], [["DT"], []]),
         "constituency parser cannot parse an empty sentence"),
    ]
    for call, message in cases:
        with pytest.raises(corvane.ConstituencyModelError) as caught:
            call()
        assert str(caught.value) == message


SENTENCES = [
    [{"id": 1, "text": "The", "upos": "DET", "xpos": "DT"},
     {"id": 2, "text": "dog", "upos": "NOUN", "xpos": "NN"}],
    [{"id": 1, "text": "ran", "upos": "VERB", "xpos": "VBD"},
     {"id": 2, "text": ".", "upos": "PUNCT", "xpos": "."}],
]


@pytest.mark.parametrize("tag_source", ["upos", "xpos"])
def test_documents_take_the_tags_the_model_reads(corvane, load, tag_source):
    processor = load(constituency_model(np.random.default_rng(4), tag_source=tag_source))
    assert processor.uses_xpos == (tag_source == "xpos")
    doc = corvane.Document.from_dict(SENTENCES)
    words = [[w["text"] for w in s] for s in SENTENCES]
    tags = [[w[tag_source] for w in s] for s in SENTENCES]
    expected = [str(t) for t in processor.parse_many(words, tags)]
    assert processor.process(doc) is not None
    assert [str(s.constituency) for s in doc.sentences] == expected
    others = [corvane.Document.from_dict(SENTENCES[::-1]), corvane.Document.from_dict([])]
    done = processor.bulk_process(others)
    assert [str(s.constituency) for s in done[0].sentences] == expected[::-1]
    assert len(done[1].sentences) == 0


@pytest.mark.parametrize("tag_source", ["upos", "xpos"])
def test_a_word_without_the_tag_it_reads_is_parsed_with_a_blank_tag(corvane, load, tag_source):
    # The tagger leaves a tag absent where it predicts "_"; the parser reads "_" there, a tag its
    # vocabulary does not hold, instead of refusing the document (or a whole list of them).
    content = constituency_model(np.random.default_rng(4), tag_source=tag_source)
    processor = load(content)
    untagged = [[{k: v for k, v in word.items() if k != tag_source} if i != 1 else dict(word)
                 for i, word in enumerate(sentence)] for sentence in SENTENCES]
    words = [[w["text"] for w in s] for s in untagged]
    tags = [[w.get(tag_source, "_") for w in s] for s in untagged]
    assert tags == [["_", SENTENCES[0][1][tag_source]], ["_", SENTENCES[1][1][tag_source]]]
    expected = [str(t) for t in processor.parse_many(words, tags)]
    assert all(tree.startswith("(ROOT") and "(_ " in tree for tree in expected)
    for tree, (want, margin) in zip(expected, ConstituencyReference(content).parse_many(words, tags)):
        assert margin < NOISE or tree == want

    document = corvane.Document.from_dict(untagged)
    assert processor.process(document) is not None
    assert [str(s.constituency) for s in document.sentences] == expected
    good = [corvane.Document.from_dict(SENTENCES) for _ in range(100)]
    untagged_document = corvane.Document.from_dict(untagged)
    done = processor.bulk_process(good[:50] + [untagged_document] + good[50:])
    assert len(done) == 101
    assert [str(s.constituency) for s in untagged_document.sentences] == expected
    assert all(s.constituency is not None for d in good for s in d.sentences)


@pytest.mark.parametrize("tag_source", ["upos", "xpos"])
def test_a_sentence_no_tagger_ran_over_fails_the_call(corvane, load, tag_source):
    processor = load(constituency_model(np.random.default_rng(4), tag_source=tag_source))
    message = f"constituency requires {tag_source.upper()} on every word"
    place = "in doc.sentences[1], word 1 'ran'"  # the sentence, named by its first word
    other = "xpos" if tag_source == "upos" else "upos"

    def without(key, sentence):
        return [{k: v for k, v in word.items() if k != key} for word in sentence]

    previous = corvane.ConstituencyTree("ROOT", [corvane.ConstituencyTree("old")])
    # The second sentence has no tag at all, or only the one the model does not read.
    for untagged in (without(other, without(tag_source, SENTENCES[1])),
                     without(tag_source, SENTENCES[1])):
        document = corvane.Document.from_dict([SENTENCES[0], untagged])
        document.sentences[0].constituency = previous
        with raises_exactly(corvane.ConstituencyModelError, message) as caught:
            processor.process(document)
        assert_note(caught.value, re.escape(place))
        assert [str(s.constituency) for s in document.sentences] == [str(previous), "None"]

    # In a list, the documents before the failing one are annotated, as with any failure.
    first, failing, last = (corvane.Document.from_dict(sentences) for sentences in
                            ([SENTENCES[0]], [SENTENCES[0], without(tag_source, SENTENCES[1])],
                             [SENTENCES[1]]))
    with raises_exactly(corvane.ConstituencyModelError, message) as caught:
        processor.bulk_process([first, failing, last])
    assert_note(caught.value, re.escape(place))
    assert str(first.sentences[0].constituency) == str(processor.parse(
        [w["text"] for w in SENTENCES[0]], [w[tag_source] for w in SENTENCES[0]]))
    assert [s.constituency for d in (failing, last) for s in d.sentences] == [None] * 3

    # A sentence without words has no tag to miss: it fails as an empty sentence.
    with pytest.raises(corvane.ConstituencyModelError,
                       match="^constituency parser cannot parse an empty sentence$"):
        processor.process(corvane.Document.from_dict([[]]))


# -- loading -----------------------------------------------------------------------------------

ARCHITECTURE = ("unsupported constituency architecture; the native profile requires "
                "IN_ORDER/MAX/LSTM with ReLU, one tree layer, ordinary output layers, and no "
                "parser attention or PEFT")


OUTPUT_LAYERS = "constituency output layers disagree with the model dimensions"


def set_assets(**values):
    return lambda content: content.assets.update(values)


def zeros(name, *shape):
    return set_tensor(name, np.zeros(shape, np.float32))


def pretrain(**ids):
    return lambda content: content.assets["pretrain_vocab"]["_unit2id"].update(ids)


def together(*edits):
    def edit(content):
        for one in edits:
            one(content)
    return edit


REFUSALS = [
    (together(set_config(transition_scheme="TOP_DOWN"), drop_key("config", "constituency_composition")),
     ARCHITECTURE),
    (set_config(constituency_composition="BILSTM"), ARCHITECTURE),
    (set_config(nonlinearity="gelu"), ARCHITECTURE),
    (drop_key("config", "num_tree_lstm_layers"), ARCHITECTURE),
    (set_config(maxout_k=2), ARCHITECTURE),
    (set_config(pattn_num_layers=1), ARCHITECTURE),
    (set_config(use_rattn=True), ARCHITECTURE),
    (set_config(use_peft=True), ARCHITECTURE),
    (drop_key("config", "transition_stack"), "missing JSON key 'transition_stack' at assets.config"),
    (set_config(constituent_stack=5), "expected JSON string at assets.config.constituent_stack"),
    (set_config(sentence_boundary_vectors="WORDS"),
     "unsupported constituency sentence boundary profile: 'WORDS'"),
    (set_config(hidden_size=0), "constituency model dimensions must be positive"),
    (drop_key("config", "delta_embedding_dim"), "constituency model dimensions must be positive"),
    (set_config(tag_embedding_dim=-1), "constituency model dimensions must be positive"),
    (set_config(num_lstm_layers="2"), "expected JSON integer at assets.config.num_lstm_layers"),
    (set_assets(runtime_contract={"tag_source": "feats"}), "unsupported constituency tag source: 'feats'"),
    (set_assets(runtime_contract={}), "missing JSON key 'tag_source' at assets.runtime_contract"),
    (set_assets(unary_limit=-1), "constituency unary limit cannot be negative"),
    (drop_key("unary_limit"), "missing JSON key 'unary_limit' at assets"),
    (set_assets(root_labels=[]), "constituency model has no root labels"),
    (set_assets(root_labels=["ROOT", 3]), "expected JSON string at assets.root_labels[]"),
    (set_assets(transitions=[]), "constituency transition table is incomplete"),
    (set_assets(transitions=[{"kind": "shift"}, ROOT_OPEN]), "constituency transition table is incomplete"),
    (set_assets(transitions=[{"kind": "close"}, ROOT_OPEN]), "constituency transition table is incomplete"),
    (set_assets(transitions=[{"kind": "shift"}, {"kind": "close"}, {"kind": "open", "open_index": 0, "labels": []}]),
     "constituency Open transition is incomplete"),
    (set_assets(transitions=[{"kind": "shift"}, {"kind": "close"}, {"kind": "open", "open_index": -1, "labels": ["S"]}]),
     "constituency Open transition is incomplete"),
    (set_assets(transitions=[{"kind": "shift"}, {"kind": "close"}, {"kind": "open", "labels": ["S"]}]),
     "missing JSON key 'open_index' at assets.transitions[2]"),
    (set_assets(transitions=[{"kind": "shift"}, {"kind": "close"}, {"kind": "open", "open_index": 0, "labels": ["S", 4]}]),
     "expected JSON string at assets.transitions[2].labels[]"),
    (set_assets(transitions=[{"kind": "shift"}, {"kind": "unary"}]),
     "unknown constituency transition kind: 'unary'"),
    (set_assets(delta_words=["a", None]), "expected JSON string at assets.delta_words[]"),
    (set_assets(delta_words=["a", "b", "a"]), "constituency delta vocabulary repeats 'a'"),
    (set_assets(tags=["NN", "VB", 7]), "expected JSON string at assets.tags[]"),
    (set_assets(tags=["NN", "NN"]), "constituency tag vocabulary repeats 'NN'"),
    (drop_key("tags"), "missing JSON key 'tags' at assets"),
    (pretrain(**{"<UNK>": 5}), "constituency pretrain vocabulary has invalid PAD/UNK ids"),
    (lambda c: c.assets["pretrain_vocab"]["_unit2id"].pop("<PAD>"),
     "constituency pretrain vocabulary has invalid PAD/UNK ids"),
    (lambda c: c.assets["pretrain_vocab"].update(lower=None),
     "expected JSON boolean at assets.pretrain_vocab.lower"),
    (lambda c: c.tensors.update(extra=np.zeros(2, np.uint16)),
     "ATen view does not support bundle dtype: uint16"),
    (set_tensor("reduce_linear.bias"), "missing constituency tensor: 'reduce_linear.bias'"),
    (set_tensor("constituent_stack.start_embedding"),
     "missing constituency tensor: 'constituent_stack.start_embedding'"),
    (set_tensor("word_lstm.bias_hh_l0_reverse"), "missing constituency tensor: 'word_lstm.bias_hh_l0_reverse'"),
    (set_tensor("output_layers.1.weight"), "missing constituency tensor: 'output_layers.1.weight'"),
    (zeros("delta_embedding.weight", 6, 5), "constituency vocabularies disagree with embedding rows"),
    (zeros("tag_embedding.weight", 10, 4), "constituency vocabularies disagree with embedding rows"),
    (zeros("transition_embedding.weight", 5), "constituency vocabularies disagree with embedding rows"),
    (zeros("dummy_embedding.weight", 7, 15), "constituency hidden dimensions disagree"),
    (zeros("reduce_linear.weight", 16, 16, 1), "constituency hidden dimensions disagree"),
    # Sizes that libtorch's LSTM would read on trust.
    (zeros("word_lstm.weight_ih_l0", 64, 16), "constituency LSTM tensors disagree with the model dimensions"),
    (zeros("constituent_stack.lstm.weight_hh_l0", 64, 8),
     "constituency LSTM tensors disagree with the model dimensions"),
    (zeros("transition_stack.start_embedding", 4),
     "constituency boundary embeddings disagree with the model dimensions"),
    (set_config(transition_hidden_size=1 << 40),
     "constituency configuration value is out of range: transition_hidden_size"),
    # Widths that libtorch would broadcast instead of refusing: a one-value bias would be added
    # to every row and the parse would go on with wrong scores.
    (zeros("word_to_constituent.weight", 16, 31), "constituency hidden dimensions disagree"),
    (zeros("word_to_constituent.bias", 1), "constituency hidden dimensions disagree"),
    (zeros("reduce_linear.bias", 1), "constituency hidden dimensions disagree"),
    (zeros("output_layers.0.weight", 16, 37), OUTPUT_LAYERS),
    (zeros("output_layers.0.bias", 16, 1), OUTPUT_LAYERS),
    (zeros("output_layers.1.weight", 9, 15), OUTPUT_LAYERS),
    (zeros("output_layers.1.bias", 1), OUTPUT_LAYERS),
]


# Messages of the table above that name less than the value's path, with that path: it rides
# along in a note, which no other message has.
PATH_NOTES = {
    "expected JSON string at assets.root_labels[]": "assets.root_labels[1]",
    "expected JSON string at assets.transitions[2].labels[]": "assets.transitions[2].labels[1]",
    "expected JSON string at assets.delta_words[]": "assets.delta_words[1]",
    "expected JSON string at assets.tags[]": "assets.tags[2]",
}


@pytest.mark.parametrize("edit, message", REFUSALS, ids=[m[:60] + str(i) for i, (_, m) in enumerate(REFUSALS)])
def test_refused_bundles(corvane, tmp_path, edit, message):
    content = constituency_model(np.random.default_rng(0))
    edit(content)
    path = content.write(tmp_path / "b")
    with raises_exactly(corvane.ConstituencyModelError, message) as caught:
        corvane.ConstituencyProcessor(str(path))
    assert json_paths_of(caught.value) == ([PATH_NOTES[message]] if message in PATH_NOTES else [])
    assert_note(caught.value, re.escape(f"while loading the 'constituency' bundle at {path}"))


def test_constituent_labels_that_are_not_utf8_refuse_to_load(corvane, tmp_path):
    """Labels name the constituents of trees: one that is not UTF-8 is refused, not printed."""
    content = constituency_model(np.random.default_rng(0))
    transitions = content.assets["transitions"]
    opening = next(i for i, t in enumerate(transitions) if t["kind"] == "open")
    labels = transitions[opening]["labels"]
    labels[-1] = "MARK"
    path = write_with_raw_assets(content, tmp_path / "b", '"MARK"', b'"N\xc3P"')
    with pytest.raises(corvane.ConstituencyModelError) as caught:
        corvane.ConstituencyProcessor(str(path))
    assert str(caught.value) == (
        f"invalid UTF-8 in a constituent label at assets.transitions[{opening}].labels[{len(labels) - 1}]")


def test_refused_bundle_kind_and_assets(corvane, tmp_path):
    path = write_bundle(tmp_path / "pos", processor="pos", assets={})
    with raises_exactly(corvane.ConstituencyModelError, "expected a constituency bundle, got 'pos'"):
        corvane.ConstituencyProcessor(str(path))
    content = constituency_model(np.random.default_rng(0))
    content.assets = "not an object"
    with raises_message(corvane.ConstituencyModelError, "^expected JSON object at assets$"):
        corvane.ConstituencyProcessor(str(content.write(tmp_path / "bad")))


def test_optional_parts_and_character_models(corvane, load):
    rng = np.random.default_rng(0)
    # No tag embedding: its tensor is neither needed nor tested; without boundaries the four
    # boundary tensors may be absent.
    content = constituency_model(rng, tag_dim=0, boundaries=False)
    assert "tag_embedding.weight" not in content.tensors and "word_start_embedding" not in content.tensors
    assert str(load(content).parse(["a"], ["DT"])).startswith("(")
    # A null bert_model asks for no transformer.
    content = constituency_model(rng)
    content.assets["config"]["bert_model"] = None
    load(content)
    content.assets["config"]["bert_model"] = "some-encoder"
    with raises_exactly(corvane.ConstituencyModelError, "missing JSON key 'transformer' at assets"):
        load(content)
    # Character models: assets required, directions checked.
    content = constituency_model(rng, charlm_hidden=(4, 4))
    broken = content.copy()
    broken.assets.pop("charlm")
    with raises_message(corvane.ConstituencyModelError, "^constituency charLM tensors have no assets$"):
        load(broken)
    for direction in ("forward", "backward"):
        broken = content.copy()
        node = broken.assets["charlm"][direction]
        node["is_forward_lm"] = not node["is_forward_lm"]
        with raises_message(corvane.ConstituencyModelError, f"^constituency {direction} charLM has the wrong direction$"):
            load(broken)


def test_the_model_directory_bundle_annotates_documents(corvane, tmp_path):
    # The parser of the test model directory, found through its index, reads XPOS tags.
    from fixtures.pipeline_models import write_pipeline_models

    write_pipeline_models(tmp_path)
    language_dir = tmp_path / "1.14.0" / "en"
    entries = json.loads((language_dir / "index.json").read_text())["bundles"]
    bundle = next(language_dir / e["path"] for e in entries if e["processor"] == "constituency")
    processor = corvane.ConstituencyProcessor(bundle, verify_checksums=True)
    assert processor.uses_xpos
    doc = corvane.Document.from_dict(SENTENCES)
    processor.process(doc)
    for sentence, words in zip(doc.sentences, SENTENCES):
        tree = sentence.constituency
        assert tree.leaf_labels() == [w["text"] for w in words]
        assert preterminals(read_brackets(str(tree))) == [(w["xpos"], w["text"]) for w in words]


def test_the_pipeline_parses_with_the_tags_the_tagger_gave(corvane, model_dir):
    with raises_message(corvane.ProcessorRequirementsError, "missing requirements: pos$"):
        corvane.Pipeline("en", processors="tokenize,constituency", model_dir=model_dir)
    pipeline = corvane.Pipeline("en", processors="tokenize,pos,constituency", model_dir=model_dir)
    language_dir = model_dir / "1.14.0" / "en"
    tagger = corvane.POSProcessor(language_dir / "pos")
    parser = corvane.ConstituencyProcessor(language_dir / "constituency")
    texts = ["The dog runs quickly. A cat sees the big dog!", "", "Über dogs?? ran."]
    documents = pipeline.bulk_process(texts)
    for text, document in zip(texts, documents):
        words = [[w.text for w in s.words] for s in document.sentences]
        assert bool(words) == bool(text)
        tagged = tagger.process(corvane.Document.from_dict(
            [[{"id": i + 1, "text": t} for i, t in enumerate(s)] for s in words]))
        xpos = [[w.xpos for w in s.words] for s in tagged.sentences]
        assert [[w.xpos for w in s.words] for s in document.sentences] == xpos
        expected = [str(tree) for tree in parser.parse_many(words, xpos)]
        assert [str(s.constituency) for s in document.sentences] == expected
        assert [str(s.constituency) for s in pipeline(text).sentences] == expected
        for tree, sentence_words, sentence_tags in zip(document.sentences, words, xpos):
            assert preterminals(read_brackets(str(tree.constituency))) == list(
                zip(sentence_tags, sentence_words))
