"""The character sequence-to-sequence model (through the test-only binding of its native
interface) against the eager reference: greedy decoding of single words and of sorted batches,
beam search, the copy mixture, edit classes, and the loading and call checks."""

import itertools
import math

import numpy as np
import pytest
import torch

import _corvane
from checks.errors import notes_of, raises_message
from reference.char_models import Seq2SeqReference
from fixtures.model_fixtures import (drop_key, random_words, seq2seq_model, set_config,
                                     set_processor, set_tensor)

TAGS = ["NOUN", "VERB", "ADJ"]
# Words beyond the vocabulary: digits, CJK and emoji, repeated and mixed with known letters;
# an empty word; multi-byte known letters.
WORDS = (["", "a", "x99y9", "東京東", "😀b😀", "straße", "ñé"]
         + random_words(np.random.default_rng(4), 23, max_length=9))
# A clear margin: the reference's decisive score gaps are far above float32 rounding (about
# 1e-6 between the native and the eager computations here).
CLEAR = 1e-4

pytestmark = pytest.mark.usefixtures("one_torch_thread")

CONFIGS = {
    "lemma": dict(processor="lemma", pos_tags=TAGS, copy=True, edit_classes=3, batch_size=4,
                  beam_size=2, eos_bias=3.0),
    "mwt": dict(processor="mwt", copy=True, max_dec_len=9, eos_bias=3.0),
    "plain": dict(processor="lemma", edit_classes=4, nested_vocab=True, hidden=12, scale=1.0,
                  eos_bias=2.0, seed=1),
    "deep": dict(processor="lemma", pos_tags=TAGS, copy=True, layers=2, batch_size=7,
                 eos_bias=2.0),
}


def tags_for(reference, words):
    if not reference.use_pos:
        return [None] * len(words)
    # One tag the POS vocabulary does not know.
    return [(TAGS + ["INTJ"])[i % 4] for i in range(len(words))]


@pytest.fixture(scope="module", params=list(CONFIGS))
def seq2seq(request, tmp_path_factory, corvane_testing):
    config = dict(CONFIGS[request.param])
    content = seq2seq_model(np.random.default_rng(config.pop("seed", 12)), **config)
    path = content.write(tmp_path_factory.mktemp(request.param))
    return corvane_testing.Seq2SeqModel(path), Seq2SeqReference(content)


def assert_agrees(native, expected):
    """Native (text, edit class) pairs equal the reference wherever its margins are clear;
    most words must be clear for the comparison to mean anything."""
    assert len(native) == len(expected)
    clear = [(got, want) for got, want in zip(native, expected) if want.margin > CLEAR]
    assert len(clear) >= 0.75 * len(expected)
    for got, want in clear:
        assert got == (want.text, want.edit_class)


@pytest.mark.parametrize("never_unk", [False, True])
def test_greedy_decoding_matches_the_reference(seq2seq, never_unk):
    model, reference = seq2seq
    tags = tags_for(reference, WORDS)
    assert model.uses_pos == reference.use_pos
    singles = [model.predict(w, t, 1, never_unk) for w, t in zip(WORDS, tags)]
    batch = model.predict_many(WORDS, tags, beam_size=1, never_unk=never_unk)
    assert_agrees(singles, [reference.predict(w, t, 1, never_unk) for w, t in zip(WORDS, tags)])
    assert_agrees(batch, reference.predict_many(WORDS, tags, 1, never_unk))
    if never_unk:
        assert not any("<UNK>" in text for text, _ in singles + batch)
    assert len(set(batch)) > 2, "the fixture should decode words differently"
    if reference.edit:
        assert len({edit for _, edit in batch}) > 1, "the fixture should vary its edit classes"
    else:
        assert all(edit is None for _, edit in batch)


def test_beam_search_matches_the_reference(seq2seq):
    model, reference = seq2seq
    tags = tags_for(reference, WORDS)
    for beam in (None, 3):
        expected = [reference.predict(w, t, beam) for w, t in zip(WORDS, tags)]
        assert_agrees([model.predict(w, t, beam) for w, t in zip(WORDS, tags)], expected)
        # A batch with a beam decodes word by word.
        if beam is not None or reference.beam_size > 1:
            assert_agrees(model.predict_many(WORDS, tags, beam), expected)


def test_batches_return_in_input_order(seq2seq):
    model, reference = seq2seq
    words = WORDS[::-1] + ["ab", "ab", "ba"]
    tags = tags_for(reference, words)
    tags[-2] = tags[-3]
    batch = model.predict_many(words, tags, 1)
    singles = [model.predict(w, t, 1) for w, t in zip(words, tags)]
    expected = reference.predict_many(words, tags, 1)
    for got, single, want in zip(batch, singles, expected):
        if want.margin > CLEAR:
            assert got == single
    assert batch[-3] == batch[-2]
    assert model.predict_many([], []) == []


def test_copying_brings_back_characters_outside_the_vocabulary(tmp_path, corvane_testing):
    content = seq2seq_model(np.random.default_rng(3), processor="mwt", copy=True)
    content.tensors["copy_gate.bias"] = np.array([6.0], np.float32)  # copy almost always
    model = corvane_testing.Seq2SeqModel(content.write(tmp_path / "b"))
    reference = Seq2SeqReference(content)
    words = ["東京", "x9y9", "😀", "a東b", "99"]
    for never_unk in (False, True):
        native = model.predict_many(words, [None] * len(words), never_unk=never_unk)
        assert_agrees(native, reference.predict_many(words, [None] * len(words), 1, never_unk))
        assert any(ch in text for text, _ in native for ch in "東京9😀")


def test_batch_rows_cannot_choose_other_rows_unknown_characters(tmp_path, corvane_testing):
    """Generating "<UNK>" is what copy columns beyond the vocabulary inherit; with never_unk
    and "<UNK>" strongly favoured, a row picks its own unknown characters and never the
    extended ids that only another row of its batch has."""
    content = seq2seq_model(np.random.default_rng(3), processor="mwt", copy=True, max_dec_len=4)
    content.tensors["dec2vocab.bias"][1] = 30.0
    content.tensors["copy_gate.bias"] = np.array([-4.0], np.float32)
    model = corvane_testing.Seq2SeqModel(content.write(tmp_path / "b"))
    reference = Seq2SeqReference(content)
    words = ["東京京", "x9", "ab", "cd"]
    tags = [None] * len(words)
    native = model.predict_many(words, tags, never_unk=True)
    assert_agrees(native, reference.predict_many(words, tags, 1, never_unk=True))
    assert native[0][0] and set(native[0][0]) <= set("東京") and set(native[1][0]) <= set("9")
    assert native[2:] == [model.predict(w, None, never_unk=True) for w in words[2:]]
    assert not any("<UNK>" in text for text, _ in native)
    assert model.predict_many(words, tags)[2] == ("<UNK>" * 4, None)


def test_short_decodings(tmp_path, corvane_testing):
    content = seq2seq_model(np.random.default_rng(8), max_dec_len=1, copy=True)
    model = corvane_testing.Seq2SeqModel(content.write(tmp_path / "b"))
    reference = Seq2SeqReference(content)
    for beam in (1, 2, 4):
        native = [model.predict(word, None, beam) for word in WORDS]
        assert all(len(text) <= 1 or text == "<UNK>" for text, _ in native)
        assert_agrees(native, [reference.predict(word, None, beam) for word in WORDS])


POS_MISSING = "this seq2seq bundle requires a POS tag"
BEAM = "beam size must be positive"
LENGTHS = "seq2seq text and POS batches must have equal lengths"

CALL_ERRORS = [
    (lambda m: m.predict("ab", "NOUN", 0), BEAM),
    (lambda m: m.predict("ab", None), POS_MISSING),
    (lambda m: m.predict("ab", None, 0), POS_MISSING),  # the word is encoded first
    (lambda m: m.predict_many(["ab"], ["NOUN"], 0), BEAM),
    (lambda m: m.predict_many(["ab"], [None], 0), BEAM),  # checked before any work
    (lambda m: m.predict_many(["ab", "c"], ["NOUN"], 0), LENGTHS),
    (lambda m: m.predict_many(["ab", "c"], ["NOUN", None]), POS_MISSING),
    (lambda m: m.predict_many(["ab", "c"], ["NOUN", None], 3), POS_MISSING),
]


def test_call_errors(tmp_path, corvane_testing):
    content = seq2seq_model(np.random.default_rng(8), pos_tags=TAGS)
    model = corvane_testing.Seq2SeqModel(content.write(tmp_path / "b"))
    for call, message in CALL_ERRORS:
        with pytest.raises(_corvane.Seq2SeqModelError) as caught:
            call(model)
        assert str(caught.value) == message
    assert model.predict("ab", "NOUN")[0] == model.predict("ab", "NOUN", 1)[0]


def test_decoding_leaves_the_callers_thread_count_and_does_not_depend_on_it(tmp_path,
                                                                           corvane_testing):
    """The decoder's small operators run on the calling thread alone, whatever the intra-op
    setting; the caller's setting is back after every call, also one that fails."""
    content = seq2seq_model(np.random.default_rng(8), pos_tags=TAGS)
    model = corvane_testing.Seq2SeqModel(content.write(tmp_path / "b"))
    tags = [TAGS[i % len(TAGS)] for i in range(len(WORDS))]
    before = torch.get_num_threads()
    try:
        decoded = {}
        for threads in (1, 3):
            torch.set_num_threads(threads)
            decoded[threads] = (model.predict_many(WORDS, tags, 1),
                                model.predict_many(WORDS, tags, 3))
            assert torch.get_num_threads() == threads
            with pytest.raises(_corvane.Seq2SeqModelError):
                model.predict_many(["ab", "c"], ["NOUN", None])
            assert torch.get_num_threads() == threads
        assert decoded[1] == decoded[3]
    finally:
        torch.set_num_threads(before)


def _char_vocab(units):
    def edit(content):
        content.assets["vocab"]["char"]["_id2unit"] = units
    return edit


DIMENSIONS = "invalid seq2seq dimensions in assets.config"
POS_VOCAB = "the seq2seq config enables POS without a POS vocabulary"

LOADING_ERRORS = [
    (set_processor("pos"), "Seq2SeqModelError", "expected a lemma or MWT bundle, got 'pos'"),
    (_char_vocab(["<PAD>", "<UNK>", "<EOS>", "<SOS>", "a"]), "Seq2SeqModelError",
     "assets.vocab.char must begin with <PAD>, <UNK>, <SOS>, <EOS>"),
    (_char_vocab(["<PAD>", "<UNK>", "<SOS>"]), "Seq2SeqModelError",
     "assets.vocab.char must begin with <PAD>, <UNK>, <SOS>, <EOS>"),
    (lambda c: c.assets["vocab"]["pos"].update(_id2unit=["NOUN"]), "Seq2SeqModelError",
     "assets.vocab.pos must begin with <PAD>, <UNK>, <SOS>, <EOS>"),
    # A vocabulary's ids are named by their map's path, a unit without its index, a unit list
    # that is no array by the vocabulary's path; the note gives the value's own path.
    (lambda c: c.assets["vocab"]["char"]["_unit2id"].update(a="4"), "Seq2SeqModelError",
     "expected JSON integer at assets.vocab.char._unit2id", "assets.vocab.char._unit2id.a"),
    (lambda c: c.assets["vocab"]["char"]["_id2unit"].__setitem__(4, 5), "Seq2SeqModelError",
     "expected JSON string at assets.vocab.char._id2unit[]", "assets.vocab.char._id2unit[4]"),
    (lambda c: c.assets["vocab"]["pos"].update(_id2unit={"NOUN": 4}), "Seq2SeqModelError",
     "expected JSON array at assets.vocab.pos", "assets.vocab.pos._id2unit"),
    (lambda c: c.assets["vocab"]["pos"].update(_unit2id=["NOUN"]), "Seq2SeqModelError",
     "expected JSON object at assets.vocab.pos._unit2id"),
    # Ids past the units would size the copy mixture without bound.
    (lambda c: c.assets["vocab"]["char"]["_unit2id"].update(a=2**31), "Seq2SeqModelError",
     "unit id outside assets.vocab.char._id2unit at assets.vocab.char._unit2id"),
    (lambda c: c.assets["vocab"]["char"]["_unit2id"].update(a=-1), "Seq2SeqModelError",
     "unit id outside assets.vocab.char._id2unit at assets.vocab.char._unit2id"),
    (lambda c: c.assets["vocab"]["pos"]["_unit2id"].update(NOUN=7), "Seq2SeqModelError",
     "unit id outside assets.vocab.pos._id2unit at assets.vocab.pos._unit2id"),
    (drop_key("config", "attn_type"), "Seq2SeqModelError",
     "missing JSON key 'attn_type' at assets.config"),
    (set_config(attn_type="general"), "Seq2SeqModelError",
     "native seq2seq inference currently supports soft attention"),
    (set_config(attn_type="general", charlm=True), "Seq2SeqModelError",
     "native seq2seq inference currently supports soft attention"),
    (set_config(charlm=True, hidden_dim=3), "Seq2SeqModelError",
     "contextual character-LM seq2seq bundles are unsupported"),
    (set_config(hidden_dim=3), "Seq2SeqModelError", DIMENSIONS),
    (set_config(vocab_size=7), "Seq2SeqModelError", DIMENSIONS),
    (drop_key("config", "max_dec_len"), "Seq2SeqModelError", DIMENSIONS),
    # Decoding time is bounded: a word of a model that never ends runs max_dec_len steps.
    (set_config(max_dec_len=1025), "Seq2SeqModelError", "max_dec_len in assets.config is above 1024"),
    (set_config(max_dec_len=2**62), "Seq2SeqModelError", "max_dec_len in assets.config is above 1024"),
    (set_config(beam_size=0), "Seq2SeqModelError", DIMENSIONS),
    (set_config(batch_size=-1), "Seq2SeqModelError", DIMENSIONS),
    (set_config(emb_dim="8"), "Seq2SeqModelError", "expected JSON integer at assets.config.emb_dim"),
    (set_config(pos_dim=0), "Seq2SeqModelError", POS_VOCAB),
    (lambda c: c.assets["vocab"].pop("pos"), "Seq2SeqModelError", POS_VOCAB),
    (set_tensor("copy_gate.weight"), "Seq2SeqModelError", "missing seq2seq tensor: 'copy_gate.weight'"),
    (set_tensor("encoder.bias_hh_l0_reverse"), "Seq2SeqModelError",
     "missing seq2seq tensor: 'encoder.bias_hh_l0_reverse'"),
    (set_tensor("edit_clf.2.bias"), "Seq2SeqModelError", "missing seq2seq tensor: 'edit_clf.2.bias'"),
    (set_tensor("pos_embedding.weight"), "Seq2SeqModelError",
     "missing seq2seq tensor: 'pos_embedding.weight'"),
    (set_tensor("encoder.weight_hh_l0_reverse", np.zeros((32, 4), np.float32)), "Seq2SeqModelError",
     "seq2seq encoder tensors do not match assets.config"),
    (set_tensor("encoder.weight_ih_l0", np.zeros((32, 9), np.float32)), "Seq2SeqModelError",
     "seq2seq encoder tensors do not match assets.config"),
    # Every required tensor is looked up before the encoder's sizes are compared.
    (lambda c: (set_tensor("encoder.weight_ih_l0", np.zeros((32, 9), np.float32))(c),
                set_tensor("edit_clf.0.weight")(c)), "Seq2SeqModelError",
     "missing seq2seq tensor: 'edit_clf.0.weight'"),
    (set_tensor("extra", np.zeros(2, np.uint32)), "Seq2SeqModelError",
     "ATen view does not support bundle dtype: uint32"),
]


@pytest.mark.parametrize("edit, error, message, json_path",
                         [(*row, None)[:4] for row in LOADING_ERRORS])
def test_loading_errors(tmp_path, corvane_testing, edit, error, message, json_path):
    """A row may add the JSON path of the offending value, which a note of the error gives."""
    content = seq2seq_model(np.random.default_rng(1), pos_tags=TAGS, copy=True, edit_classes=2)
    edit(content)
    path = content.write(tmp_path / "b")
    with pytest.raises(RuntimeError) as caught:
        corvane_testing.Seq2SeqModel(path)
    assert type(caught.value) is getattr(_corvane, error)
    assert str(caught.value) == message
    if json_path is not None:
        paths = [note for note in notes_of(caught.value) if note.startswith("JSON path: ")]
        assert paths == [f"JSON path: {json_path}"]


def test_libtorch_failures_become_the_models_error(tmp_path, corvane_testing):
    content = seq2seq_model(np.random.default_rng(1))
    content.tensors["dec2vocab.weight"] = np.zeros((5, 3), np.float32)
    model = corvane_testing.Seq2SeqModel(content.write(tmp_path / "b"))
    for call in (lambda: model.predict("ab", None), lambda: model.predict_many(["ab"], [None]),
                 lambda: model.predict("ab", None, 2)):
        with pytest.raises(_corvane.Seq2SeqModelError) as caught:
            call()
        assert str(caught.value) and "Exception raised from" not in str(caught.value)


def test_mixed_element_types_fail_with_the_models_error(tmp_path, corvane_testing):
    """libtorch's LSTM given weights of two element types fails in its oneDNN backend, whose
    own exception becomes the model's error as libtorch's do."""
    content = seq2seq_model(np.random.default_rng(1))
    content.tensors["encoder.weight_hh_l0"] = content.tensors["encoder.weight_hh_l0"].astype(np.float16)
    model = corvane_testing.Seq2SeqModel(content.write(tmp_path / "b"))
    for call in (lambda: model.predict("ab", None), lambda: model.predict_many(["ab"], [None])):
        with pytest.raises(RuntimeError) as caught:
            call()
        assert type(caught.value) is _corvane.Seq2SeqModelError
        assert str(caught.value)


def test_loading_variants(tmp_path, corvane_testing):
    # A flat vocabulary names its own path; malformed assets become the model's error.
    content = seq2seq_model(np.random.default_rng(1), processor="mwt")
    content.assets["vocab"]["_id2unit"][3] = "</s>"
    with raises_message(_corvane.Seq2SeqModelError, "^assets.vocab must begin with <PAD>, <UNK>, <SOS>, <EOS>$"):
        corvane_testing.Seq2SeqModel(content.write(tmp_path / "flat"))
    path = seq2seq_model(np.random.default_rng(1)).write(tmp_path / "broken")
    (path / "assets.json").write_text("[1,]")
    with pytest.raises(_corvane.Seq2SeqModelError) as caught:
        corvane_testing.Seq2SeqModel(path)
    assert str(caught.value) == "unexpected JSON token at JSON byte 3"
    # A POS vocabulary without the pos flag is read but not used; defaults fill absent keys.
    content = seq2seq_model(np.random.default_rng(1), pos_tags=TAGS)
    content.assets["config"].update(pos=False, beam_size=None, batch_size=None, copy=None)
    model = corvane_testing.Seq2SeqModel(content.write(tmp_path / "nopos"), verify_checksums=True)
    assert model.uses_pos is False
    assert model.predict("ab", "NOUN") == model.predict("ab", None)
    with pytest.raises(_corvane.ModelBundleError, match="model bundle is not a directory"):
        corvane_testing.Seq2SeqModel(tmp_path / "absent")
    longest = seq2seq_model(np.random.default_rng(1), max_dec_len=1024)
    assert corvane_testing.Seq2SeqModel(longest.write(tmp_path / "longest")).predict("ab", None)


def test_nan_scores_never_win(tmp_path, corvane_testing):
    """Choices skip NaN scores (libtorch's max and topk would take them) in greedy decoding of
    one word and of a batch, in beam search and in the edit classes."""
    content = seq2seq_model(np.random.default_rng(0), copy=True, edit_classes=3, eos_bias=0.0,
                            scale=1.0)
    # A copy gate of -inf leaves the source's ids ("<SOS>", the word's characters, "<EOS>") with
    # NaN scores (inf - inf in the copy mixture) while the generated characters keep real ones.
    content.tensors["copy_gate.bias"] = np.array([-np.inf], np.float32)
    # Edit class 1 scores NaN for every word.
    content.tensors["edit_clf.2.bias"][1] = np.nan
    model = corvane_testing.Seq2SeqModel(content.write(tmp_path / "b"))
    reference = Seq2SeqReference(content)
    step = reference.step

    def real_scores_only(*args, **kwargs):
        log_probs, h, c = step(*args, **kwargs)
        return torch.where(log_probs.isnan(), -math.inf, log_probs), h, c

    reference.step = real_scores_only
    words = ["abc", "straße", "dog", "e", "xyz"]
    for beam in (1, 3):
        native = [model.predict(word, None, beam) for word in words]
        assert all(text and "<SOS>" not in text for text, _ in native)
        assert {edit_class for _, edit_class in native} <= {0, 2}
        expected = [reference.predict(word, None, beam) for word in words]
        for got, want in zip(native, expected):
            assert got[0] == want.text
        if beam == 1:
            assert [text for text, _ in model.predict_many(words, [None] * len(words), 1)] == [
                want.text for want in expected]



def _markov_decoder(z_after_start, z_after_a, z_after_b):
    """An "abcd" model whose log-probabilities after "<SOS>", "a" and "b" are exactly
    log_softmax of the given logit rows, whatever the word: the encoder is all zeros, the
    decoder cell saturates to a one-hot code of the previous id (the forget gate is shut), the
    attention adds nothing, and dec2vocab reads one logit row per code."""
    content = seq2seq_model(np.random.default_rng(0), processor="mwt", chars="abcd", hidden=4, emb=4,
                            max_dec_len=3, beam_size=2)
    t = content.tensors
    for name in t:
        t[name] = np.zeros_like(t[name])
    V = len(z_after_start)
    for code, token in enumerate((2, 4, 5)):  # "<SOS>", "a", "b"
        t["embedding.weight"][token, code] = 1.0
    t["decoder.lstm_cell.weight_ih"][8:12] = 100.0 * np.eye(4, dtype=np.float32)  # cell input
    t["decoder.lstm_cell.bias_ih"][0:4] = 100.0  # input gate open
    t["decoder.lstm_cell.bias_ih"][4:8] = -1000.0  # forget gate shut
    t["decoder.lstm_cell.bias_ih"][12:16] = 100.0  # output gate open
    t["decoder.attention_layer.linear_out.weight"][:, 4:] = 200.0 * np.eye(4, dtype=np.float32)
    rows = np.zeros((V, 4), np.float32)
    rows[:, 0], rows[:, 1], rows[:, 2] = z_after_start, z_after_a, z_after_b
    t["dec2vocab.weight"] = rows
    return content


def test_beam_scores_add_up_in_double_precision(tmp_path, corvane_testing):
    """A beam's score is a double: adding a float32 step to it keeps the bits that a float32
    sum would round away. Two hypotheses, "a" then "<EOS>" and "b" then "<EOS>", are made to
    tie in float32 while their exact sums differ; the beam must keep the larger one."""
    V = 8

    def rows(delta, x_b):
        start = [-20.0] * V
        start[4], start[5] = 0.0, -delta
        after_a = [-20.0] * V
        after_a[3], after_a[6] = 0.0, -2.0
        after_b = [-20.0] * V
        after_b[3], after_b[7] = 0.0, x_b
        return start, after_a, after_b

    def best_first_token(start, after_a, after_b, dtype):
        first = torch.log_softmax(torch.tensor([start]), 1)[0]
        second = torch.log_softmax(torch.tensor([after_a, after_b]), 1)
        scores = torch.tensor([[float(first[4])], [float(first[5])]], dtype=dtype)
        index = int(torch.topk((second + scores).reshape(-1), 2).indices[0])
        assert index % V == 3  # both best hypotheses end here
        return "ab"[index // V]

    case = None
    for j, k in itertools.product(range(64), range(-30, 30)):
        delta = 2.0**-4 + j * 2.0**-20
        # Near the x_b at which both hypotheses' exact scores are equal.
        x_b = round(math.log(math.exp(math.log1p(math.exp(-2.0)) - delta) - 1) * 2**19) / 2**19 + k * 2.0**-22
        candidate = rows(delta, x_b)
        if best_first_token(*candidate, torch.float64) != best_first_token(*candidate, torch.float32):
            case = candidate
            break
    assert case is not None, "no float32 tie found near the equal scores"
    model = corvane_testing.Seq2SeqModel(_markov_decoder(*case).write(tmp_path / "b"))
    expected = best_first_token(*case, torch.float64)
    assert model.predict("dc", None, 2) == (expected, None)
    assert model.predict_many(["c", "dd"], [None, None], 2) == [(expected, None)] * 2
    # Greedy decoding takes the most likely first step, "a".
    assert model.predict("dc", None, 1) == ("a", None)
