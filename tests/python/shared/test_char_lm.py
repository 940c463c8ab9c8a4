"""The character language model against the eager reference: rows, batches, directions, and the
loading checks of its bundles; the Python classes ModelBundle, TensorDescriptor and CharLMPlan."""

import gc
import json
import math
import sys

import numpy as np
import pytest
import torch

import _corvane
from checks.errors import notes_of
from reference.char_models import CharLMReference
from fixtures.model_fixtures import charlm_model, random_words

# Unknown characters (digits, CJK, emoji), multi-byte known letters, an empty word, a lone word.
SENTENCES = [
    ["the", "cat", "sat"],
    ["Zürich", "straße", "7", "東京", "😀😀"],
    ["", "a", ""],
    ["x"],
    [],
    ["ñé", "ab", "ba", "a-b.c'd"],
]

pytestmark = pytest.mark.usefixtures("one_torch_thread")


def assert_rows(actual, expected):
    torch.testing.assert_close(torch.as_tensor(np.asarray(actual, dtype=np.float32)).reshape(expected.shape),
                               expected, rtol=1e-4, atol=1e-5)


@pytest.fixture(scope="module", params=[
    dict(is_forward=True),
    dict(is_forward=False),
    dict(is_forward=True, layers=2, unk=False),
    dict(is_forward=False, layers=2, hidden=9, emb=4),
    # The width of real language models (small weights, as trained ones have).
    dict(is_forward=False, hidden=1024, emb=16, scale=0.05),
], ids=["forward", "backward", "forward-2-layers-no-unk", "backward-2-layers", "backward-wide"])
def charlm(request, tmp_path_factory):
    content = charlm_model(np.random.default_rng(7), **request.param)
    path = content.write(tmp_path_factory.mktemp("charlm"))
    return content, path


def test_rows_match_the_reference_one_sentence_at_a_time(charlm):
    content, path = charlm
    plan = _corvane.CharLMPlan(path)
    reference = CharLMReference(content)
    assert plan.is_forward == content.assets["is_forward_lm"]
    assert plan.hidden_size == content.assets["config"]["char_hidden_dim"]
    for words in SENTENCES:
        rows = plan.encode(words)
        assert len(rows) == len(words)
        assert all(len(row) == plan.hidden_size for row in rows)
        if words:
            assert_rows(rows, reference.encode(words))


def test_batches_match_single_sentences(charlm, corvane_testing):
    content, path = charlm
    encoder = corvane_testing.CharLMBatchEncoder(path)
    reference = CharLMReference(content)
    rng = np.random.default_rng(3)
    # 70 sentences: two chunks, mixed lengths, empty sentences among them.
    sentences = SENTENCES + [random_words(rng, int(n), chars="abcdeäöü19東")
                             for n in rng.integers(0, 9, size=64)]
    plan = _corvane.CharLMPlan(path)
    batched = encoder.encode_batch(sentences)
    eager = reference.encode_batch(sentences)
    assert len(batched) == len(sentences)
    for words, rows, expected in zip(sentences, batched, eager):
        assert rows.shape == (len(words), reference.hidden)
        assert_rows(rows, expected)
        assert_rows(rows, reference.encode(words))
        # A sentence's rows do not depend on the sentences it is batched with, to the bit.
        alone = np.asarray(plan.encode(words), dtype=np.float32).reshape(rows.shape)
        np.testing.assert_array_equal(rows, alone)
    assert encoder.encode_batch([]) == []
    torch.set_num_threads(2)
    try:
        for rows, expected in zip(encoder.encode_batch(sentences[:20]), batched):
            assert_rows(rows, torch.as_tensor(expected))
    finally:
        torch.set_num_threads(1)


def test_a_stream_of_sentences_equals_each_sentence_alone(charlm, corvane_testing):
    """All the sentences of a call run in one stream through the kernel's slots (32 or 64, or
    fewer per group when the threads share them), a slot taking the next sentence as its own
    ends: with twice the slots' sentences or more, of 0 to 24 words (1 to 150 characters), each
    sentence's rows are those it gets alone, bit for bit, in input order, on one thread and on
    four."""
    content, path = charlm
    encoder = corvane_testing.CharLMBatchEncoder(path)
    plan = _corvane.CharLMPlan(path)
    rng = np.random.default_rng(17)
    counts = [int(n) for n in rng.integers(0, 25, size=130)]
    sentences = [random_words(rng, n, chars="abcdeäöü19東 ", min_length=0, max_length=5)
                 for n in counts]
    alone = [np.asarray(plan.encode(words), dtype=np.float32).reshape(len(words), plan.hidden_size)
             for words in sentences]
    for threads in (1, 4):
        torch.set_num_threads(threads)
        try:
            batched = encoder.encode_batch(sentences)
        finally:
            torch.set_num_threads(1)
        assert len(batched) == len(sentences)
        for index, (rows, expected) in enumerate(zip(batched, alone)):
            assert rows.shape == expected.shape, (threads, index)
            np.testing.assert_array_equal(rows, expected, err_msg=f"{threads} threads, {index}")


@pytest.mark.parametrize("is_forward", [True, False])
def test_double_bundles_batch_in_their_own_precision(tmp_path, corvane_testing, is_forward):
    """Bundles stored in float64 run libtorch's LSTM in segments of steps: sentences of widely
    different lengths in one chunk still give the reference's rows."""
    content = charlm_model(np.random.default_rng(13), is_forward=is_forward, hidden=16)
    reference = CharLMReference(content)
    content.tensors = {name: value.astype(np.float64) for name, value in content.tensors.items()}
    path = content.write(tmp_path / "double")
    rng = np.random.default_rng(4)
    # Ten long sentences and ten short ones (and an empty one) in one chunk: the short ones
    # stop after the first segment, the long ones run on.
    sentences = [random_words(rng, int(n), chars="abcdeäöü19東")
                 for n in [30, 1, 0, 28, 2] + [29, 1] * 8]
    batched = corvane_testing.CharLMBatchEncoder(path).encode_batch(sentences)
    plan = _corvane.CharLMPlan(path)
    for words, rows, expected in zip(sentences, batched, reference.encode_batch(sentences)):
        assert rows.shape == (len(words), 16)
        assert_rows(rows, expected)
        assert_rows(plan.encode(words), expected)


def test_unknown_characters_and_backward_reading(tmp_path):
    """Row i belongs to word i in both directions, and unknown characters read as "<UNK>" (or
    as id 1 when the vocabulary has no "<UNK>")."""
    for unk in (True, False):
        for forward in (True, False):
            content = charlm_model(np.random.default_rng(11), unk=unk, is_forward=forward)
            plan = _corvane.CharLMPlan(content.write(tmp_path / f"{unk}-{forward}"))
            reference = CharLMReference(content)
            unknown_id = 1 if not unk else content.assets["vocab"]["_unit2id"]["<UNK>"]
            assert reference.sequence(["ab", "c9"])[0] == (
                [reference.start, 3 + unk, 4 + unk, reference.space, 5 + unk, unknown_id,
                 reference.space] if forward else
                [reference.start, unknown_id, 5 + unk, reference.space, 4 + unk, 3 + unk,
                 reference.space])
            rows = plan.encode(["ab", "c9", "東"])
            assert_rows(rows, reference.encode(["ab", "c9", "東"]))
            # Two different unknown characters read alike.
            np.testing.assert_allclose(plan.encode(["c9"]), plan.encode(["c東"]), atol=1e-6)


def test_direction_comes_from_the_assets_not_the_bundle_kind(tmp_path):
    content = charlm_model(np.random.default_rng(5), is_forward=False, processor="forward_charlm")
    plan = _corvane.CharLMPlan(content.write(tmp_path / "b"))
    assert plan.is_forward is False
    assert plan.bundle.processor == "forward_charlm"
    words = ["ab", "cd", "e"]
    assert_rows(plan.encode(words), CharLMReference(content).encode(words))


def _set_config(key, value):
    def edit(content):
        content.assets["config"][key] = value
    return edit


def _del_config(key):
    return lambda content: content.assets["config"].pop(key)


def _set_tensor(name, value):
    def edit(content):
        content.tensors[name] = value
    return edit


def _drop_unit(unit):
    return lambda content: content.assets["vocab"]["_unit2id"].pop(unit)


def _processor(name):
    def edit(content):
        content.processor = name
    return edit


UNSUPPORTED = ("unsupported character language model; hidden size and layer count must be "
               "positive and recurrent dropout must be zero")
MISMATCH = "character language model tensors do not match its assets"
MIXED = "character language model tensors must share one element type"

LOADING_ERRORS = [
    (_processor("pos"), "CharLMModelError",
     "expected a forward/backward_charlm bundle, got 'pos'"),
    (_set_config("char_hidden_dim", 0), "CharLMModelError", UNSUPPORTED),
    (_set_config("char_num_layers", -1), "CharLMModelError", UNSUPPORTED),
    (_set_config("char_rec_dropout", 0.1), "CharLMModelError", UNSUPPORTED),
    (_set_config("char_rec_dropout", None), RuntimeError,
     "expected JSON number at charlm assets.config.char_rec_dropout"),
    (_del_config("char_hidden_dim"), RuntimeError,
     "missing JSON key 'char_hidden_dim' at charlm assets.config"),
    # Messages name paths from the root "charlm assets"; the note gives the path in the file.
    (_set_config("char_num_layers", 1.0), RuntimeError,
     "expected JSON integer at charlm assets.config.char_num_layers",
     "assets.config.char_num_layers"),
    (lambda c: c.assets.update(is_forward_lm="yes"), RuntimeError,
     "expected JSON boolean at charlm assets.is_forward_lm"),
    (lambda c: c.assets.pop("vocab"), RuntimeError, "missing JSON key 'vocab' at charlm assets"),
    (lambda c: c.assets["vocab"]["_unit2id"].update(a="4"), RuntimeError,
     "expected JSON integer at charlm assets.vocab._unit2id.a", "assets.vocab._unit2id.a"),
    (_drop_unit(" "), "CharLMModelError",
     "character language model vocabulary has no start/end symbols"),
    (_drop_unit("\n"), "CharLMModelError",
     "character language model vocabulary has no start/end symbols"),
    (_set_tensor("char_emb.weight", np.zeros((3, 6), np.float32)), "CharLMModelError", MISMATCH),
    (_set_tensor("char_emb.weight", np.zeros(6, np.float32)), "CharLMModelError", MISMATCH),
    (_set_tensor("charlstm_h_init", np.zeros((1, 12), np.float32)), "CharLMModelError", MISMATCH),
    (_set_tensor("charlstm_c_init", np.zeros((1, 2, 12), np.float32)), "CharLMModelError",
     MISMATCH),
    # The fused LSTM kernel would read past smaller parameters.
    (_set_tensor("charlstm.lstm.weight_hh_l0", np.zeros((48, 5), np.float32)), "CharLMModelError",
     MISMATCH),
    (_set_tensor("charlstm.lstm.weight_ih_l0", np.zeros((48, 5), np.float32)), "CharLMModelError",
     MISMATCH),
    (_set_tensor("charlstm.lstm.bias_ih_l0", np.zeros(47, np.float32)), "CharLMModelError",
     MISMATCH),
    (_set_tensor("charlstm_h_init", np.zeros((1, 1, 12), np.uint16)), "CharLMModelError",
     "ATen view does not support bundle dtype: uint16"),
    # Libtorch's LSTM cannot mix element types (its failure would not be libtorch's error).
    (_set_tensor("charlstm_h_init", np.zeros((1, 1, 12), np.float16)), "CharLMModelError",
     MIXED),
    (_set_tensor("charlstm_c_init", np.zeros((1, 1, 12), np.float64)), "CharLMModelError",
     MIXED),
    (_set_tensor("charlstm.lstm.bias_hh_l0", np.zeros(48, np.float16)), "CharLMModelError",
     MIXED),
    (lambda c: c.tensors.pop("charlstm.lstm.bias_hh_l0"), "ModelBundleError",
     "tensor is not present in bundle: 'charlstm.lstm.bias_hh_l0'"),
]


@pytest.mark.parametrize("edit, error, message, json_path",
                         [(*row, None)[:4] for row in LOADING_ERRORS])
def test_loading_errors(tmp_path, edit, error, message, json_path):
    """A row may add the JSON path of the offending value, which a note of the error gives."""
    content = charlm_model(np.random.default_rng(1))
    edit(content)
    path = content.write(tmp_path / "b")
    error_type = getattr(_corvane, error) if isinstance(error, str) else error
    with pytest.raises(RuntimeError) as caught:
        _corvane.CharLMPlan(path)
    assert type(caught.value) is error_type
    assert str(caught.value) == message
    if json_path is not None:
        paths = [note for note in notes_of(caught.value) if note.startswith("JSON path: ")]
        assert paths == [f"JSON path: {json_path}"]


def test_malformed_assets_reach_python_unconverted(tmp_path):
    content = charlm_model(np.random.default_rng(1))
    path = content.write(tmp_path / "b")
    (path / "assets.json").write_text('{"config": ')
    with pytest.raises(RuntimeError) as caught:
        _corvane.CharLMPlan(path)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "unexpected end of JSON at JSON byte 11"


def test_libtorch_failures_become_the_models_error(tmp_path):
    """Vocabulary ids are not checked against the embedding at load; libtorch's complaint
    arrives as the model's error, without a C++ backtrace."""
    content = charlm_model(np.random.default_rng(1))
    content.assets["vocab"]["_unit2id"]["a"] = 500
    plan = _corvane.CharLMPlan(content.write(tmp_path / "b"))
    with pytest.raises(_corvane.CharLMModelError) as caught:
        plan.encode(["ab"])
    assert str(caught.value) and "Exception raised from" not in str(caught.value)
    assert plan.encode([]) == []


@pytest.mark.parametrize("dropout", [0, 0.0, "absent"])
def test_zero_or_absent_recurrent_dropout_loads(tmp_path, dropout):
    content = charlm_model(np.random.default_rng(1))
    if dropout == "absent":
        del content.assets["config"]["char_rec_dropout"]
    else:
        content.assets["config"]["char_rec_dropout"] = dropout
    assert _corvane.CharLMPlan(content.write(tmp_path / "b")).hidden_size == 12


def test_model_bundle_and_tensor_descriptors(tmp_path):
    content = charlm_model(np.random.default_rng(2), hidden=5, emb=3)
    path = content.write(tmp_path / "b", language="de", package="gsd")
    bundle = _corvane.ModelBundle(path)
    assert bundle.checksums_verified is True
    assert _corvane.ModelBundle(str(path), verify_checksums=False).checksums_verified is False
    assert (bundle.language, bundle.processor, bundle.package) == ("de", "forward_charlm", "gsd")
    assert (bundle.kestro_version, bundle.resources_version) == ("1.14.0", "1.14.0")
    assert bundle.path == path.resolve() and type(bundle.path).__name__.endswith("Path")
    manifest = json.loads((path / "manifest.json").read_text())
    assert bundle.tensor_file_size == manifest["tensor_file"]["size"]
    names = bundle.tensor_names
    assert names == list(content.tensors) and names is not bundle.tensor_names
    entry = manifest["tensors"][1]
    descriptor = bundle.tensor(entry["name"])
    assert (descriptor.name, descriptor.dtype, descriptor.shape, descriptor.offset,
            descriptor.nbytes, descriptor.sha256) == (
        entry["name"], "float32", [1, 1, 5], entry["offset"], entry["nbytes"], entry["sha256"])
    with pytest.raises(TypeError):
        bundle.tensor(name=entry["name"])
    with pytest.raises(_corvane.ModelBundleError, match="tensor is not present in bundle: 'x'"):
        bundle.tensor("x")
    with pytest.raises(AttributeError):
        bundle.language = "en"


def test_results_keep_their_owners_alive(tmp_path):
    content = charlm_model(np.random.default_rng(2))
    path = content.write(tmp_path / "b")
    plan = _corvane.CharLMPlan(bundle_path=path, verify_checksums=True)
    references = sys.getrefcount(plan)
    bundle = plan.bundle
    assert sys.getrefcount(plan) == references + 1
    assert bundle.checksums_verified is True
    del plan
    gc.collect()
    assert bundle.tensor("char_emb.weight").shape == [len(content.assets["vocab"]["_unit2id"]), 6]

    owner = _corvane.ModelBundle(path)
    references = sys.getrefcount(owner)
    descriptor = owner.tensor("charlstm_h_init")
    assert sys.getrefcount(owner) == references + 1
    del owner
    gc.collect()
    assert descriptor.shape == [1, 1, 12]


def test_argument_conversions(tmp_path):
    path = charlm_model(np.random.default_rng(2)).write(tmp_path / "b")
    plan = _corvane.CharLMPlan(str(path).encode())
    assert plan.encode(("ab", "c")) == plan.encode(["ab", "c"])
    for bad in ("abc", [b"ab"]):
        with pytest.raises(TypeError):
            plan.encode(bad)
    with pytest.raises(TypeError):
        _corvane.CharLMPlan(path, verify_checksums=1)
    assert all(math.isfinite(v) for row in plan.encode(words=["ab"]) for v in row)
