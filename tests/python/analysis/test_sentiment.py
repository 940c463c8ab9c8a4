"""The sentence sentiment classifier: loading and its refusals, classes against the eager
reference for every kind of word vector and batching, the word-id fallbacks, batching under the
token budget, and documents."""

from __future__ import annotations

import math
import re

import numpy as np
import pytest
import torch

from fixtures.bundle_writer import write_bundle
from checks.errors import assert_note, json_paths_of, raises_exactly, raises_message
from checks.invariance import annotations_in_every_arrangement, assert_same_where_clear
from reference.sentiment import SentimentReference, best_class
from fixtures.sentiment_bundles import (
    DEFAULT_WORDS,
    TRANSFORMER_ARTIFACT,
    balance_classes,
    padding_probe_model,
    sentiment_model,
    word_id_probe_model,
)

pytestmark = pytest.mark.usefixtures("one_torch_thread")

# Decisions closer than this may differ between two float32 computations of the same logits
# (they agree to about 1e-6 here); the reference's margin tells which those are.
CLEAR = 1e-4


def sample_sentences(seed: int, count: int, max_length: int = 14) -> list[list[str]]:
    """Sentences of known words, unknown ones and the forms the word-id fallbacks reach; some
    empty, some shorter than every filter."""
    rng = np.random.default_rng(seed)
    pool = DEFAULT_WORDS + ["Dogs'", "GOOD", "Film", "zzz", "qq'", "New York", "ΟΔΟΣ", "<UNK>",
                            "stärke", "films"]
    lengths = rng.integers(0, max_length + 1, size=count)
    return [[str(w) for w in rng.choice(pool, size=int(n))] for n in lengths]


SAMPLE = sample_sentences(5, 90)

CONFIGS = {
    "plain": dict(),
    "bilstm": dict(bilstm=True, fc_shapes=(7, 5)),
    "summed extra, lower-cased": dict(extra_method="SUM", lower=True, fc_shapes=()),
    "appended extra, projected charlms, 2d filters": dict(
        extra_method="CONCAT", charlm_forward=True, charlm_backward=True, charlm_projection=4,
        filters=([3, 3], 4, [1, 7]), channels=(5, 4, 7), maxpool_width=3),
    # The 2-D filter is 5 tall but 4 wide: short batches must still be padded to 5.
    "charlms into a bilstm, tall 2d filter": dict(
        charlm_forward=True, charlm_backward=True, bilstm=True, filters=([5, 4], 2)),
}


def load_model(corvane, directory, content, **write_options):
    path = content.write(directory, **write_options)
    return corvane.SentimentProcessor(path, verify_checksums=True)


def balanced_model(seed, options, transformer=None):
    """A random model whose classes are spread over the sample, alone and in batches, and its
    reference."""
    content = sentiment_model(np.random.default_rng(seed), **options)
    reference = SentimentReference(content, transformer)
    batches = [[s] for s in SAMPLE[:30]] + [SAMPLE[i:i + 10] for i in range(0, 90, 10)] + [SAMPLE]
    balance_classes(content, torch.cat([reference.forward(batch) for batch in batches]))
    return content, SentimentReference(content, transformer)


@pytest.fixture(scope="module", params=list(CONFIGS))
def loaded(request, corvane, corvane_testing, tmp_path_factory):
    """The processor, the reference and the network probe of one configuration."""
    content, reference = balanced_model(21, CONFIGS[request.param])
    path = content.write(tmp_path_factory.mktemp("sentiment"))
    return (corvane.SentimentProcessor(path), reference,
            corvane_testing.SentimentProbe(str(path)))


@pytest.fixture
def model(loaded):
    return loaded[:2]


def assert_agrees(native, expected):
    """Native classes equal the reference's wherever its margin is clear; most must be clear
    and the classes must vary for the comparison to mean anything."""
    assert len(native) == len(expected)
    clear = [(got, want.label) for got, want in zip(native, expected) if want.margin > CLEAR]
    assert len(clear) >= 0.9 * len(expected)
    assert len({want for _, want in clear}) >= 2
    assert [got for got, _ in clear] == [want for _, want in clear]


@pytest.mark.parametrize("budget", [5000, 30, 1])
def test_classes_match_the_reference_batched_alike(model, budget):
    processor, reference = model
    assert_agrees(processor.classify_many(SAMPLE, budget), reference.classify_many(SAMPLE, budget))


# Over 256 positions: the full-width filters take a long sentence in blocks of positions.
LONG = [word for sentence in SAMPLE[:50] for word in sentence]


def test_logits_match_the_reference(loaded):
    _, reference, probe = loaded
    assert len(LONG) > 300
    for batch in (SAMPLE[:25], SAMPLE[40:41], [[]], [["film"], []], [LONG, SAMPLE[3]]):
        expected = reference.forward(batch)
        got = torch.tensor(probe.logits(batch), dtype=expected.dtype)
        torch.testing.assert_close(got, expected, rtol=1e-4, atol=1e-5)


def test_single_sentences_match_the_reference(model):
    processor, reference = model
    sentences = SAMPLE[:12] + [[]]
    assert_agrees([processor.classify(s) for s in sentences],
                  [reference.classify_many([s])[0] for s in sentences])


def test_transformer_word_vectors(corvane, corvane_testing, encoder_package, tmp_path):
    options = dict(transformer_hidden=16, bilstm=True)
    asset_bundle = write_bundle(tmp_path / "asset", processor="sentiment",
                                assets={"transformer": sentiment_model(
                                    np.random.default_rng(0), **options).assets["transformer"]},
                                artifacts={TRANSFORMER_ARTIFACT: encoder_package})
    asset = corvane_testing.TransformerAsset(asset_bundle)

    def rows(words):
        shape, values = asset.encode(words)
        return torch.tensor(values, dtype=torch.float32).reshape(shape)

    content, reference = balanced_model(4, options, rows)
    processor = load_model(corvane, tmp_path / "model", content,
                           artifacts={TRANSFORMER_ARTIFACT: encoder_package})
    assert_agrees(processor.classify_many(SAMPLE, 30), reference.classify_many(SAMPLE, 30))


# -- word ids -----------------------------------------------------------------------------------

PROBE_WORDS = ["dogs", "Paris", "new york", "", "οδοσ", "ok'"]


def probe_id(word):
    return 2 + PROBE_WORDS.index(word)


@pytest.mark.parametrize("lower, word, expected", [
    (False, "dogs", "dogs"),
    (False, "dogs'", "dogs"),             # a final quote is dropped
    (False, "Dogs", "dogs"),              # the lower-cased word, even without lower-casing keys
    (False, "Dogs'", None),               # the lower-cased word keeps its quote
    (False, "ok'", "ok'"),                # the word as it is comes first
    (False, "'", None),                   # a lone quote is not shortened to ""
    (False, "Paris", "Paris"),
    (False, "PARIS", None),               # "paris" is not a key
    (False, "new york", "new york"),      # the space is stored as U+00A0
    (False, "New York", "new york"),
    (False, "ΟΔΟΣ", "οδοσ"),              # lower case without the final-sigma rule
    (False, "<UNK>", None),               # an explicit unknown gets the unk vector too
    (False, "cats", None),
    (True, "Paris", None),                # keys are lower-cased: "paris" is not one
    (True, "DOGS'", "dogs"),
    (True, "New York", "new york"),
])
def test_word_ids_follow_the_fallbacks(corvane, tmp_path, lower, word, expected):
    processor = load_model(corvane, tmp_path, word_id_probe_model(PROBE_WORDS, lower=lower))
    # Class 1 means id 1 with the unk vector in place of its embedding row.
    assert processor.classify([word]) == (1 if expected is None else probe_id(expected))


# -- batching -----------------------------------------------------------------------------------

@pytest.mark.parametrize("lengths, budget, expected", [
    # Alone, or with a longer sentence in its batch, which pads it (class 0).
    ([6000, 10], 5000, [1, 1]),
    ([10, 6000], 5000, [1, 1]),
    ([6000, 10], 6010, [1, 0]),
    ([10, 3000, 2500], 5000, [0, 1, 1]),
    ([3, 3, 2], 6, [1, 1, 1]),
    ([3, 3, 2], 8, [1, 1, 0]),
    ([0, 4], 4, [0, 1]),
])
def test_batches_follow_the_token_budget(corvane, tmp_path, lengths, budget, expected):
    processor = load_model(corvane, tmp_path, padding_probe_model())
    assert processor.classify_many([["w"] * n for n in lengths], budget) == expected


def test_budget_must_be_positive(corvane, tmp_path):
    processor = load_model(corvane, tmp_path, padding_probe_model())
    assert processor.classify_many([]) == []
    for sentences in ([], [["w"]]):
        with raises_message(ValueError, "^sentiment batch_size must be positive$"):
            processor.classify_many(sentences, 0)
    with pytest.raises(TypeError):
        processor.classify_many([["w"]], -1)


@pytest.mark.parametrize("filters, length", [
    ((3, 4, 5), 5),
    (([3, 2], 4), 4),
    # A two-dimensional filter counts with its width and, so that it fits, its height.
    (([5, 2],), 5),
    (([2, 4], 1), 4),
])
def test_batches_are_padded_to_fit_every_filter(corvane_testing, tmp_path, filters, length):
    path = sentiment_model(np.random.default_rng(0), filters=filters).write(tmp_path)
    assert corvane_testing.SentimentProbe(str(path)).min_padded_length == length


def test_a_sentence_shorter_than_a_tall_2d_filter(corvane, tmp_path):
    # A 6-tall, 2-wide filter beside a full-width one of height 1: a one-word sentence is padded
    # to 6 positions and classified.
    content = sentiment_model(np.random.default_rng(2), filters=([6, 2], 1), channels=4)
    processor = load_model(corvane, tmp_path, content)
    reference = SentimentReference(content)
    for sentence in (["good"], [], ["a"] * 5, ["a"] * 6):
        assert processor.classify(sentence) == reference.classify_many([sentence])[0].label


@pytest.mark.parametrize("sentences", [
    [["film", "good"]],
    # Empty sentences cost nothing of the budget, so all of them share one batch of 2^14 rows,
    # whose 2^14 x 2^50 padded positions overflow a 64-bit count.
    [["film", "good"]] + [[]] * ((1 << 14) - 1),
])
def test_padding_that_cannot_be_allocated_is_an_error(corvane, tmp_path, sentences):
    # A filter without channels holds no weights, so nothing in the bundle bounds its height:
    # every batch is padded to 2^50 positions.
    content = sentiment_model(np.random.default_rng(0), filters=(3, 4, 1 << 50), channels=(6, 6, 0))
    processor = load_model(corvane, tmp_path, content)
    with pytest.raises(corvane.SentimentModelError):
        processor.classify_many(sentences)


@pytest.mark.parametrize("filters", [(3, 4), ([2, 5], 3)])
def test_word_vectors_without_width_load_and_fail_in_the_convolution(corvane, tmp_path, filters):
    # Every width rule holds for an embedding of no columns (a full-width filter is 0 wide, and
    # 0 columns tile into any 2-D width), so the bundle loads; a convolution over no columns
    # then fails when it runs.
    content = sentiment_model(np.random.default_rng(0), emb=0, filters=filters)
    processor = load_model(corvane, tmp_path, content)
    with pytest.raises(RuntimeError):
        SentimentReference(content).classify_many([["film"]])
    with pytest.raises(corvane.SentimentModelError):
        processor.classify(["film"])

# -- NaN logits ----------------------------------------------------------------------------------

@pytest.mark.parametrize("nan_classes, expected", [([0], 1), ([1], 0), ([0, 1], 2), ([0, 1, 2], 0)])
def test_nan_logits_never_win(corvane, tmp_path, nan_classes, expected):
    content = sentiment_model(np.random.default_rng(0), fc_shapes=())
    weight = np.zeros_like(content.tensors["fc_layers.0.weight"])
    bias = np.array([3.0, 2.0, 1.0], np.float32)
    bias[nan_classes] = math.nan
    content.tensors.update({"fc_layers.0.weight": weight, "fc_layers.0.bias": bias})
    processor = load_model(corvane, tmp_path, content)
    assert processor.classify_many([["good"], []]) == [expected, expected]
    assert best_class(torch.tensor(bias)).label == expected


def test_equal_logits_take_the_lowest_class(corvane, tmp_path):
    content = sentiment_model(np.random.default_rng(0), fc_shapes=())
    content.tensors["fc_layers.0.weight"] = np.zeros_like(content.tensors["fc_layers.0.weight"])
    content.tensors["fc_layers.0.bias"] = np.array([1.0, 5.0, 5.0], np.float32)
    assert load_model(corvane, tmp_path, content).classify(["good"]) == 1


# -- documents ----------------------------------------------------------------------------------

def document(corvane, sentences):
    return corvane.Document.from_dict(
        [[{"id": i + 1, "text": word} for i, word in enumerate(sentence)] for sentence in sentences])


def test_documents_get_one_class_per_sentence_from_shared_batches(corvane, model):
    processor, reference = model
    texts = [SAMPLE[1:4], SAMPLE[4:5], [], SAMPLE[5:9]]
    expected = reference.classify_many([s for text in texts for s in text])
    documents = processor.bulk_process([document(corvane, text) for text in texts])
    got = [sentence.sentiment for doc in documents for sentence in doc.sentences]
    assert_agrees(got, expected)
    # Alone, a document's sentences share batches only with each other.
    single = processor.process(document(corvane, SAMPLE[1:4]))
    assert_agrees([s.sentiment for s in single.sentences] + got,
                  reference.classify_many(SAMPLE[1:4]) + expected)


def test_a_sentence_is_classified_alike_in_every_arrangement(corvane, tmp_path):
    """The classifier pads a batch to its longest sentence, and the padding takes part in the
    BiLSTM and the convolutions, so a sentence's class may depend on the sentences it is batched
    with through that length, and through nothing else: with a filter taller than every
    sentence, every batch has one padded length, and a sentence alone, in one document, in
    shuffled lists or on four threads gets the same class wherever the reference's is clear."""
    content, reference = balanced_model(
        23, dict(charlm_forward=True, charlm_backward=True, bilstm=True, filters=(3, 4, 16)))
    processor = load_model(corvane, tmp_path, content)
    sentences = [s for s in SAMPLE if s]
    assert max(len(s) for s in sentences) < 16
    runs = annotations_in_every_arrangement(
        processor, sentences, lambda group: document(corvane, group),
        lambda doc: [sentence.sentiment for sentence in doc.sentences])
    expected = reference.classify_many(sentences)
    assert len({want.label for want in expected}) >= 2
    assert_same_where_clear(runs, [want.margin > CLEAR for want in expected])


def test_multi_word_tokens_count_once(corvane, tmp_path):
    # The first sentence has two tokens ("au" expands to "a le") and three words. Both sentences
    # share a batch: were words counted, the second sentence would be padded to 3 (class 0).
    processor = load_model(corvane, tmp_path, padding_probe_model())
    doc = corvane.Document.from_dict([
        [{"id": [1, 2], "text": "au"}, {"id": 1, "text": "a"}, {"id": 2, "text": "le"},
         {"id": 3, "text": "w"}],
        [{"id": 1, "text": "w"}, {"id": 2, "text": "w"}],
    ])
    assert [s.sentiment for s in processor.process(doc).sentences] == [1, 1]


def test_pipeline_sets_sentiment_through_the_model_directory(corvane, model_dir):
    pipeline = corvane.Pipeline("en", processors="tokenize,sentiment", model_dir=model_dir)
    sentiment = pipeline.processors[1]
    assert type(sentiment) is corvane.SentimentProcessor and sentiment.implemented
    texts = ["The film was good. It was not boring at all!", "Dogs love cats.", ""]
    documents = pipeline.bulk_process(texts)
    tokens = [[t.text for t in s.tokens] for doc in documents for s in doc.sentences]
    assert len(tokens) == 3
    assert [s.sentiment for doc in documents for s in doc.sentences] == sentiment.classify_many(tokens)
    assert [s.sentiment for s in pipeline(texts[0]).sentences] == sentiment.classify_many(tokens[:2])


# -- loading ------------------------------------------------------------------------------------

def set_config(**values):
    return lambda content: content.assets["config"].update(values)


def drop_config(key):
    return lambda content: content.assets["config"].pop(key)


def set_tensor(name, value):
    return lambda content: content.tensors.__setitem__(name, value)


def drop_tensor(name):
    return lambda content: content.tensors.pop(name)


def zeros(*shape, dtype=np.float32):
    return np.zeros(shape, dtype)


REFUSALS = [
    # Architecture gates, each flag read only while the ones before allow the architecture.
    ({}, set_config(model_type="LSTM", use_elmo="not read"),
     "unsupported sentiment architecture; the native profile requires Kestro's CNN classifier "
     "without ELMo or PEFT"),
    ({}, set_config(use_elmo=True, use_peft="not read"), "unsupported sentiment architecture; "
     "the native profile requires Kestro's CNN classifier without ELMo or PEFT"),
    ({}, set_config(use_peft=True), "unsupported sentiment architecture; the native profile "
     "requires Kestro's CNN classifier without ELMo or PEFT"),
    ({}, drop_config("model_type"), "missing JSON key 'model_type' at assets.config"),
    ({}, set_config(extra_wordvec_max_norm=1.0),
     "sentiment extra-embedding max-norm constraints are not supported by the native profile"),
    ({}, set_config(extra_wordvec_method="MEAN"), "unsupported sentiment extra word-vector method: 'MEAN'"),
    ({}, set_config(bilstm="yes"), "expected JSON boolean at assets.config.bilstm"),
    ({}, set_config(maxpool_width=0), "sentiment dimensions and maxpool width must be positive"),
    ({}, set_config(num_classes=None), "sentiment dimensions and maxpool width must be positive"),
    ({}, set_config(bilstm=True, bilstm_hidden_dim=0), "sentiment dimensions and maxpool width must be positive"),
    # Filters.
    ({}, set_config(filter_sizes=[]), "sentiment classifier has no convolution filters"),
    ({}, drop_config("filter_sizes"), "missing JSON key 'filter_sizes' at assets.config"),
    ({}, set_config(filter_sizes={"3": 3}), "expected JSON array at assets.config.filter_sizes"),
    ({}, set_config(filter_sizes=[3, 3.0]), "expected JSON array at assets.config.filter_sizes[1]"),
    ({}, set_config(filter_sizes=[[3]]), "sentiment 2D filter must have two dimensions"),
    ({}, set_config(filter_sizes=[[3, 2, 1]]), "sentiment 2D filter must have two dimensions"),
    ({}, set_config(filter_sizes=[[3, "2"]]), "expected JSON integer at assets.config.filter_sizes[0][1]"),
    ({}, set_config(filter_sizes=[0]), "sentiment convolution dimensions must be positive"),
    ({}, set_config(filter_sizes=[[3, -2]]), "sentiment convolution dimensions must be positive"),
    # Labels and vocabularies.
    ({}, lambda c: c.assets["labels"].pop(), "sentiment labels disagree with num_classes"),
    ({}, lambda c: c.assets["labels"].__setitem__(0, 0), "expected JSON string at assets.labels[]"),
    ({}, lambda c: c.assets.pop("pretrain_vocab"), "missing JSON key 'pretrain_vocab' at assets"),
    ({}, lambda c: c.assets["pretrain_vocab"].__setitem__("lower", None),
     "expected JSON boolean at assets.pretrain_vocab.lower"),
    ({}, lambda c: c.assets["pretrain_vocab"]["_unit2id"].update({"<PAD>": 2, "good": 0}),
     "sentiment pretrain vocabulary has invalid PAD/UNK ids"),
    ({}, lambda c: c.assets["pretrain_vocab"]["_unit2id"].pop("<UNK>"),
     "sentiment pretrain vocabulary has invalid PAD/UNK ids"),
    ({"extra_method": "SUM"}, lambda c: c.assets.pop("extra_vocab"),
     "sentiment extra vocabulary disagrees with its method"),
    ({}, lambda c: c.assets.__setitem__("extra_vocab", ["<PAD>", "<UNK>"]),
     "sentiment extra vocabulary disagrees with its method"),
    ({"extra_method": "SUM"}, lambda c: c.assets["extra_vocab"].__setitem__(2, 3),
     "expected JSON string at assets.extra_vocab[]"),
    # Tensors.
    ({}, set_tensor("odd", zeros(2, dtype=np.uint16)), "ATen view does not support bundle dtype: uint16"),
    ({}, drop_tensor("unk"), "missing sentiment tensor: 'unk'"),
    ({}, set_tensor("embedding.weight", zeros(24, 8)),
     "sentiment pretrain embedding dimensions disagree with its vocabulary"),
    ({}, set_tensor("unk", zeros(7)), "sentiment pretrain embedding dimensions disagree with its vocabulary"),
    # An id beyond the embedding's rows.
    ({}, lambda c: c.assets["pretrain_vocab"]["_unit2id"].update({"good": 25}),
     "sentiment pretrain embedding dimensions disagree with its vocabulary"),
    ({"extra_method": "SUM"}, drop_tensor("extra_embedding.weight"),
     "missing sentiment tensor: 'extra_embedding.weight'"),
    ({"extra_method": "SUM"}, set_tensor("extra_embedding.weight", zeros(9, 8)),
     "sentiment extra embedding dimensions disagree with its vocabulary"),
    # Words outside the extra vocabulary take id 1, which must be a row.
    ({"extra_method": "SUM", "extra_words": ["<PAD>"]}, None,
     "sentiment extra embedding dimensions disagree with its vocabulary"),
    # A repeated word keeps its first position: "film" is at 4 among 4 distinct words, one row
    # beyond the embedding.
    ({"extra_method": "SUM", "extra_words": ["<PAD>", "<UNK>", "the", "the", "film"]},
     set_tensor("extra_embedding.weight", zeros(4, 8)),
     "sentiment extra embedding dimensions disagree with its vocabulary"),
    ({"extra_method": "SUM"}, set_tensor("extra_embedding.weight", zeros(8, 5)),
     "summed sentiment embeddings have different widths"),
    ({"charlm_forward": True}, lambda c: c.assets.pop("charlm"), "missing JSON key 'charlm' at assets"),
    ({"charlm_backward": True}, lambda c: c.assets["charlm"]["backward"].pop("vocab"),
     "missing JSON key 'vocab' at charlm assets"),
    ({"charlm_forward": True}, lambda c: c.assets["charlm"]["forward"].__setitem__("is_forward_lm", False),
     "sentiment forward charLM has the wrong direction"),
    ({"charlm_backward": True}, lambda c: c.assets["charlm"]["backward"].__setitem__("is_forward_lm", True),
     "sentiment backward charLM has the wrong direction"),
    ({"charlm_forward": True, "charlm_projection": 4}, drop_tensor("charmodel_forward_projection.bias"),
     "missing sentiment tensor: 'charmodel_forward_projection.bias'"),
    ({"charlm_backward": True, "charlm_projection": 4},
     set_tensor("charmodel_backward_projection.weight", zeros(4, 9)),
     "sentiment backward charLM projection has an invalid input width"),
    ({"charlm_forward": True, "charlm_projection": 4},
     set_tensor("charmodel_forward_projection.weight", zeros(5, 10)),
     "sentiment forward charLM projection disagrees with charlm_projection"),
    ({"bilstm": True}, drop_tensor("bilstm.bias_hh_l1_reverse"),
     "missing sentiment tensor: 'bilstm.bias_hh_l1_reverse'"),
    ({"bilstm": True}, set_tensor("bilstm.weight_ih_l0", zeros(24, 9)),
     "sentiment BiLSTM input width disagrees with its embedding profile"),
    # Sizes the fused LSTM would trust: a short hidden weight, a short bias of layer 1.
    ({"bilstm": True}, set_tensor("bilstm.weight_hh_l0_reverse", zeros(24, 5)),
     "sentiment BiLSTM tensors disagree with bilstm_hidden_dim"),
    ({"bilstm": True}, set_tensor("bilstm.bias_ih_l1", zeros(20)),
     "sentiment BiLSTM tensors disagree with bilstm_hidden_dim"),
    ({"bilstm": True}, set_config(bilstm_hidden_dim=1 << 61), "sentiment BiLSTM tensors disagree with bilstm_hidden_dim"),
    ({}, drop_tensor("conv_layers.2.bias"), "missing sentiment tensor: 'conv_layers.2.bias'"),
    ({}, set_tensor("conv_layers.1.weight", zeros(6, 1, 3, 8)),
     "sentiment convolution tensor disagrees with its configured filter"),
    ({}, set_tensor("conv_layers.1.weight", zeros(6, 4, 8)),
     "sentiment convolution tensor disagrees with its configured filter"),
    ({}, set_tensor("conv_layers.1.weight", zeros(6, 2, 4, 8)),
     "sentiment convolution tensor disagrees with its configured filter"),
    ({}, set_tensor("conv_layers.0.weight", zeros(6, 1, 3, 7)),
     "sentiment full-width convolution has the wrong input width"),
    ({}, set_tensor("conv_layers.0.bias", zeros(5)), "sentiment convolution tensor disagrees with its configured filter"),
    ({"filters": ([3, 3],)}, None, "sentiment 2D filter does not tile its input width"),
    ({"filters": ([3, 2],)}, set_tensor("conv_layers.0.weight", zeros(6, 1, 3, 4)),
     "sentiment 2D filter does not tile its input width"),
    ({}, drop_config("fc_shapes"), "missing JSON key 'fc_shapes' at assets.config"),
    ({}, set_config(fc_shapes=[7.5]), "expected JSON integer at assets.config.fc_shapes[]"),
    ({}, drop_tensor("fc_layers.1.bias"), "missing sentiment tensor: 'fc_layers.1.bias'"),
    ({}, set_config(fc_shapes=[8]),
     "sentiment fully connected layer dimensions disagree with the configured architecture"),
    ({}, set_tensor("fc_layers.1.bias", zeros(4)),
     "sentiment fully connected layer dimensions disagree with the configured architecture"),
    ({}, set_config(maxpool_width=3),
     "sentiment fully connected layer dimensions disagree with the configured architecture"),
]


# Messages of the table above that name less than the value's path, with that path: it rides
# along in a note, which no other message has.
PATH_NOTES = {
    "expected JSON string at assets.labels[]": "assets.labels[0]",
    "expected JSON string at assets.extra_vocab[]": "assets.extra_vocab[2]",
    "expected JSON integer at assets.config.fc_shapes[]": "assets.config.fc_shapes[0]",
    # A character language model's messages name its values from its own root.
    "missing JSON key 'vocab' at charlm assets": "assets.charlm.backward",
}


@pytest.mark.parametrize("options, edit, message", REFUSALS, ids=[m[:60] for _, _, m in REFUSALS])
def test_refused_bundles(corvane, tmp_path, options, edit, message):
    content = sentiment_model(np.random.default_rng(0), **options)
    if edit is not None:
        edit(content)
    path = content.write(tmp_path)
    with raises_exactly(corvane.SentimentModelError, message) as caught:
        corvane.SentimentProcessor(path, verify_checksums=True)
    assert json_paths_of(caught.value) == ([PATH_NOTES[message]] if message in PATH_NOTES else [])
    if message.startswith(("expected JSON", "missing JSON key")):
        assert_note(caught.value, re.escape(f"file: {path / 'assets.json'}"))
    assert_note(caught.value, re.escape(f"while loading the 'sentiment' bundle at {path}"))


def test_refused_bundle_kind_and_assets(corvane, tmp_path):
    with raises_exactly(corvane.SentimentModelError, "expected a sentiment bundle, got 'pos'"):
        corvane.SentimentProcessor(write_bundle(tmp_path / "pos", processor="pos", assets={}))
    path = write_bundle(tmp_path / "broken", processor="sentiment", assets={})
    (path / "assets.json").write_text("{")
    with raises_message(corvane.SentimentModelError, " at JSON byte 1$"):
        corvane.SentimentProcessor(path)
    with pytest.raises(corvane.ModelBundleError) as caught:
        corvane.SentimentProcessor(tmp_path / "missing")
    assert type(caught.value) is corvane.ModelBundleError


@pytest.mark.parametrize("options, edit", [
    # "NONE" with an empty extra vocabulary; BiLSTM tensors without the BiLSTM; no hidden
    # layers; no lower flag; float64 weights; a 2-D filter of width 1; filters that pool to
    # nothing.
    ({}, lambda c: c.assets.__setitem__("extra_vocab", [])),
    ({}, lambda c: c.tensors.update(
        {k: v for k, v in sentiment_model(np.random.default_rng(1), bilstm=True).tensors.items()
         if k.startswith("bilstm.")})),
    ({"fc_shapes": (), "lower": None}, None),
    ({"filters": ([2, 1], 3), "bilstm": True}, None),
    # Filters with fewer outputs than the pooling width give no features: a 1-channel
    # full-width one and a 1-channel 2-D one as wide as its input.
    ({"filters": (3, [2, 8], 5), "channels": (1, 1, 6), "maxpool_width": 2}, None),
    ({}, lambda c: c.tensors.update({k: v.astype(np.float64) for k, v in c.tensors.items()})),
])
def test_accepted_variants_classify_like_the_reference(corvane, tmp_path, options, edit):
    content = sentiment_model(np.random.default_rng(3), **options)
    if edit is not None:
        edit(content)
    processor = load_model(corvane, tmp_path, content)
    sentences = SAMPLE[:30]
    assert_agrees_loosely(processor.classify_many(sentences, 40),
                          SentimentReference(content).classify_many(sentences, 40))


def assert_agrees_loosely(native, expected):
    """As assert_agrees, for models whose classes need not vary."""
    clear = [(got, want.label) for got, want in zip(native, expected) if want.margin > 1e-2]
    assert len(clear) >= 0.75 * len(expected)
    assert [got for got, _ in clear] == [want for _, want in clear]
