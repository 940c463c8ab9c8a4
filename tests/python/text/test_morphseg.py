"""The morphological segmenter: actions chosen per character through hand-set bundles,
normalisation, grouping and input order, NaN and padding scores, documents and their CoNLL-U
form, loading checks, the Python class, and the native morphemes against the eager reference
over random bundles."""

import gc
import math
import unicodedata

import numpy as np
import pytest

import _corvane
from checks.errors import notes_of, raises_message
from fixtures.model_fixtures import (DEFAULT_CHARS, drop_key, random_words, set_config,
                                     set_processor, set_tensor)
from fixtures.morphseg_bundles import action_table_model, morphseg_model
from reference.morphseg import MorphSegReference, normalize

pytestmark = pytest.mark.usefixtures("one_torch_thread")

# Margin above which native and eager decisions must agree (float32 rounding differs by about
# 1e-6 between them).
CLEAR = 1e-4


def plan_of(content, path):
    return _corvane.MorphSegPlan(content.write(path))


# -- actions chosen per character ----------------------------------------------------------------

# (case, the characters' actions, the default action, word, morphemes)
ACTION_CASES = [
    ("copy", {}, "COPY", "undo", ["undo"]),
    ("separator after a character", {"n": "COPY+ @@"}, "COPY", "undo", ["un", "do"]),
    ("separator before a character", {"d": " @@+COPY"}, "COPY", "undo", ["un", "do"]),
    ("separator after the last character ends with an empty morpheme",
     {"o": "COPY+ @@"}, "COPY", "undo", ["undo", ""]),
    ("every character deleted gives one empty morpheme", {}, "DELETE", "undo", [""]),
    ("deleted and replaced characters", {"x": "DELETE", "y": "i+e+COPY"}, "COPY", "xyz",
     ["ieyz"]),
    ("a character copied twice", {"s": "COPY+COPY"}, "COPY", "as", ["ass"]),
    ("an empty action adds nothing", {"a": ""}, "COPY", "banana", ["bnn"]),
    ("separators only", {}, " @@", "ab", ["", "", ""]),
    ("case is folded before the lookup", {"n": "COPY+ @@"}, "COPY", "UNDO", ["un", "do"]),
    ("COPY copies the folded character", {}, "COPY+-", "ÄB", ["ä-b-"]),
    ("ß folds to ss, each s its own character", {"s": "COPY+ @@"}, "COPY", "Maße",
     ["mas", "s", "e"]),
    ("a ligature is two characters after normalisation", {"f": "COPY+ @@"}, "COPY", "ﬁx",
     ["f", "ix"]),
    ("characters outside the vocabulary take the unknown character's action", {"a": "A"},
     "COPY", "a東c", ["A東c"]),
    ("no characters, no morphemes", {"a": "DELETE"}, "COPY", "", []),
]


@pytest.mark.parametrize("case, char_actions, default, word, morphemes", ACTION_CASES,
                         ids=[case[0] for case in ACTION_CASES])
def test_actions_rebuild_the_word(tmp_path, case, char_actions, default, word, morphemes):
    content = action_table_model(char_actions, default)
    plan = plan_of(content, tmp_path / "b")
    assert plan.segment(word) == morphemes
    assert plan.segment_many(["zz", word, word.swapcase()]) == [
        plan.segment("zz"), morphemes, morphemes]
    expected = MorphSegReference(content).segment(word)
    assert expected.morphemes == morphemes and expected.margin > 0.5


# Words whose normal form differs from them in every step: compatibility forms, case folding
# (full folding where it lengthens the word), composition of what folding decomposes.
NORMALISATION_WORDS = [
    "plain", "Straße", "ΣΊΣΥΦΟΣ", "İstanbul", "ﬁnﬂ", "Å", "①②", "ｶﾞｷﾞ", "ǅemal",
    "ᾈ", "e\u0301", "ＡＢＣ", "ŉ", "\u1100\u1161\u11a8", "ﬀ", "Ⅻ", "㎏", "ǰ", "ẞ",
    "µ", "K", "½",
    "\u0041\u030a\u0327", "x\u0345", "",
]


def test_normalisation_matches_python(tmp_path):
    """A bundle that copies every character returns each word's normal form: NFKC, full case
    folding, NFC, as Python's unicodedata and str.casefold give it."""
    plan = plan_of(action_table_model({}, "COPY"), tmp_path / "b")
    expected = [[normalize(w)] if w else [] for w in NORMALISATION_WORDS]
    assert plan.segment_many(NORMALISATION_WORDS) == expected
    for word, morphemes in zip(NORMALISATION_WORDS, expected):
        if word:
            folded = unicodedata.normalize("NFKC", word).casefold()
            assert morphemes == [unicodedata.normalize("NFC", folded)]
    # Folding changes lengths, and the network sees the folded characters.
    assert plan.segment("ﬃ") == ["ffi"] and plan.segment("İ") == ["i\u0307"]


def test_groups_chunks_and_input_order(tmp_path):
    """Five words of four characters in chunks of two, a shorter word given last, the same
    word in several spellings, and words that normalise to the same text: the morphemes come
    back in input order."""
    content = action_table_model({"a": "COPY+ @@", "b": "DELETE", "c": "C"}, "COPY",
                                 batch_size=2)
    plan = plan_of(content, tmp_path / "b")
    words = ["abca", "cccc", "aaaa", "ABCA", "bbbb", "dcba", "xyz", "ﬁ", "fi", "", "ac"]
    expected = [["a", "Ca", ""], ["CCCC"], ["a", "a", "a", "a", ""], ["a", "Ca", ""], [""],
                ["dCa", ""], ["xyz"], ["fi"], ["fi"], [], ["a", "C"]]
    assert plan.segment_many(words) == expected
    assert [plan.segment(w) for w in words] == expected
    assert plan.segment_many(words[::-1]) == expected[::-1]
    assert [r.morphemes for r in MorphSegReference(content).segment_many(words)] == expected
    assert plan.segment_many([]) == []


def test_nan_scores_never_win(tmp_path):
    """An action whose score is NaN is never chosen: the best real score wins (torch.argmax
    would pick the NaN). With every score NaN the padding action comes first, which fails."""
    import torch

    content = action_table_model({"a": "COPY+ @@", "b": "X"}, "COPY")
    targets = content.assets["target_vocabulary"]
    bias = content.tensors["classifier.1.bias"].copy()
    bias[targets.index("COPY+ @@")] = np.nan
    content.tensors["classifier.1.bias"] = bias
    plan = plan_of(content, tmp_path / "nan")
    assert plan.segment_many(["abc", "ca"]) == [["aXc"], ["ca"]]
    assert [r.morphemes for r in MorphSegReference(content).segment_many(["abc"])] == [["aXc"]]
    scores = torch.tensor([0.0, 1.0, math.nan, 0.5])
    assert int(scores.argmax()) == 2  # the library's own argmax prefers the NaN

    content.tensors["classifier.1.bias"] = np.full_like(bias, np.nan)
    plan = plan_of(content, tmp_path / "all-nan")
    with raises_message(_corvane.MorphSegModelError, "^MorphSeg classifier predicted a padding or out-of-range action$"):
        plan.segment("ab")


def sentences_of(*words_per_sentence, morphemes=None):
    return [[{"id": k + 1, "text": w, **({"morphemes": morphemes} if morphemes else {})}
             for k, w in enumerate(words)] for words in words_per_sentence]


def morphemes_of(document):
    return [[w.morphemes for w in s.words] for s in document.sentences]


def test_a_padding_action_fails_the_whole_call(tmp_path):
    """A character whose best action is "<PAD>" fails the call; a batch of documents that
    fails in its second document changes neither."""
    content = action_table_model({"a": "COPY+ @@"}, "COPY", pad_for="q")
    processor = _corvane.MorphSegProcessor(content.write(tmp_path / "b"))
    message = "^MorphSeg classifier predicted a padding or out-of-range action$"
    with pytest.raises(_corvane.MorphSegModelError, match=message):
        processor.segment_many(["ab", "aqa", "b"])
    with pytest.raises(_corvane.MorphSegModelError, match=message):
        processor.segment("Q")
    documents = [_corvane.Document.from_dict(sentences_of(["ab", "ba"], morphemes=["old"])),
                 _corvane.Document.from_dict(sentences_of(["b", "quiet"], morphemes=["old"]))]
    with pytest.raises(_corvane.MorphSegModelError, match=message):
        processor.bulk_process(documents)
    assert [morphemes_of(d) for d in documents] == [[[["old"]] * 2]] * 2
    with pytest.raises(_corvane.MorphSegModelError, match=message):
        processor.process(documents[1])
    assert morphemes_of(documents[1]) == [[["old"]] * 2]
    assert morphemes_of(processor.process(documents[0])) == [[["a", "b"], ["ba", ""]]]


# -- documents ------------------------------------------------------------------------------------

MWT_SENTENCES = [
    [
        {"id": 1, "text": "Undo", "misc": "SpaceAfter=No", "morphemes": ["stale"]},
        {"id": (2, 3), "text": "can't"},
        {"id": 2, "text": "can"},
        {"id": 3, "text": "n't"},
        {"id": (3, 1), "text": "ana", "morphemes": ["kept"]},
    ],
    [{"id": 1, "text": "Nana"}],
]


def test_documents_multi_word_tokens_empty_words_and_conllu(tmp_path):
    """Regular words get their morphemes (earlier ones replaced), empty words keep theirs, and
    the CoNLL-U writer puts them in the MISC column; a list of documents equals each alone."""
    processor = _corvane.MorphSegProcessor(
        action_table_model({"n": "COPY+ @@"}, "COPY").write(tmp_path / "b"))
    expected = [[["un", "do"], ["can", ""], ["n", "'t"]], [["n", "an", "a"]]]
    document = _corvane.Document.from_dict(MWT_SENTENCES)
    assert processor.process(document) is not None
    assert morphemes_of(document) == expected
    empty_word = document.to_dict()[0][4]
    assert (empty_word["text"], empty_word["morphemes"]) == ("ana", ["kept"])
    misc = [line.split("\t")[9] for line in document.to_conll().splitlines()
            if line and not line.startswith("#")]
    assert misc == ["SpaceAfter=No|Morphemes=un,do", "_", "Morphemes=can,", "Morphemes=n,'t",
                    "Morphemes=kept", "Morphemes=n,an,a"]

    documents = [_corvane.Document.from_dict(MWT_SENTENCES), _corvane.Document(""),
                 _corvane.Document.from_dict(MWT_SENTENCES[1:])]
    results = processor.bulk_process(documents)
    assert [morphemes_of(d) for d in results] == [expected, [], expected[1:]]
    assert processor.bulk_process([]) == []


# -- against the eager reference ------------------------------------------------------------------

CAPITALS = "ABCÄÖ"
_WORDS = (["Straße", "ÄÖ", "x9", "東京", "ab", "a", "Q", "ﬁne", "ǅ", "a" * 40, "b" * 300]
          + random_words(np.random.default_rng(11), 120, chars=DEFAULT_CHARS + CAPITALS,
                         max_length=9))
# Repeats, also in other spellings of the same normal form.
REFERENCE_WORDS = _WORDS + _WORDS[20:30] * 3 + [w.upper() for w in _WORDS[30:40]]

REFERENCE_CONFIGS = {
    "batches of 4": dict(),
    "one word per pass": dict(batch_size=1, hidden=8, embedding=5),
    "one pass per length": dict(batch_size=64, hidden=16, scale=0.8),
}


@pytest.fixture(scope="module", params=list(REFERENCE_CONFIGS))
def random_segmenter(request, tmp_path_factory):
    content = morphseg_model(np.random.default_rng(17), **REFERENCE_CONFIGS[request.param])
    path = content.write(tmp_path_factory.mktemp("morphseg"))
    return path, MorphSegReference(content)


def assert_agrees(native, expected):
    """Equal wherever the reference's decisions were clear; nearly all must be clear."""
    assert len(native) == len(expected)
    clear = [(got, want.morphemes) for got, want in zip(native, expected) if want.margin > CLEAR]
    assert len(clear) >= 0.9 * len(expected)
    assert [got for got, _ in clear] == [want for _, want in clear]


def documents_of(words, sizes):
    """The words as consecutive documents of one sentence each, of the given sizes."""
    documents, start = [], 0
    for size in sizes:
        documents.append(_corvane.Document.from_dict(
            sentences_of(words[start:start + size]) if size else []))
        start += size
    assert start == len(words)
    return documents


def test_morphemes_match_the_reference(random_segmenter):
    """The plan's words one at a time and in one list, the processor's documents one at a
    time and in one batch, all against the reference."""
    path, reference = random_segmenter
    words = REFERENCE_WORDS
    expected = reference.segment_many(words)
    plan = _corvane.MorphSegPlan(path)
    assert_agrees(plan.segment_many(words), expected)
    assert_agrees([plan.segment(w) for w in words], [reference.segment(w) for w in words])

    processor = _corvane.MorphSegProcessor(path)
    one_by_one = [m for d in documents_of(words, [50, len(words) - 50])
                  for s in morphemes_of(processor.process(d)) for m in s]
    assert_agrees(one_by_one, expected)
    batch = processor.bulk_process(documents_of(words, [20, 0, 1, len(words) - 21]))
    assert_agrees([m for d in batch for s in morphemes_of(d) for m in s], expected)

    # The model varies its actions: many words are cut, and most come out differently.
    assert len({tuple(r.morphemes) for r in expected}) > len(words) // 2
    assert sum(len(r.morphemes) > 1 for r in expected) > len(words) // 10


# -- loading --------------------------------------------------------------------------------------

def _assets(change):
    return lambda content: change(content.assets)


def _both(*edits):
    def edit(content):
        for change in edits:
            change(content)
    return edit


ARCHITECTURE = ("unsupported MorphSeg architecture; the native profile requires a two-layer "
                "BiLSTM, tau=1, argmax decoding, and no auxiliary features")
VOCABULARIES = "MorphSeg vocabularies must begin with <PAD>, <UNK>"
E, H = 8, 12  # the sizes of morphseg_model's default bundle


def shape_error(name):
    return f"MorphSeg tensor has an unexpected shape: '{name}'"


LOADING_ERRORS = [
    (set_processor("lemma"), "expected a morphseg bundle, got 'lemma'"),
    (_assets(lambda a: a.pop("config")), "missing JSON key 'config' at assets"),
    (set_config(tau=0), "MorphSeg config value must be positive: tau"),
    (set_config(batch_size=-3), "MorphSeg config value must be positive: batch_size"),
    (set_config(tau=2), ARCHITECTURE),
    (set_config(num_layers=1), ARCHITECTURE),
    (set_config(use_crf=True), ARCHITECTURE),
    (set_config(use_features=True), ARCHITECTURE),
    # The sizes are named by the configuration's path; the note names the value.
    (set_config(hidden_size="12"), "expected JSON integer at assets.config", "assets.config.hidden_size"),
    (set_config(embedding_size=8.0), "expected JSON integer at assets.config"),
    (drop_key("config", "batch_size"), "missing JSON key 'batch_size' at assets.config"),
    (drop_key("config", "use_features"), "missing JSON key 'use_features' at assets.config"),
    (set_config(use_crf=0), "expected JSON boolean at assets.config.use_crf"),
    (set_config(use_features=None), "expected JSON boolean at assets.config.use_features"),
    (_assets(lambda a: a.pop("target_vocabulary")),
     "missing JSON key 'target_vocabulary' at assets"),
    (_assets(lambda a: a.update(source_vocabulary="ab")),
     "expected JSON array at assets.source_vocabulary"),
    (_assets(lambda a: a["source_vocabulary"].__setitem__(3, 7)),
     "expected JSON string at assets.source_vocabulary[3]"),
    (_assets(lambda a: a["target_vocabulary"].append(None)),
     "expected JSON string at assets.target_vocabulary[15]"),
    (_assets(lambda a: a.update(target_vocabulary=["<PAD>"])), VOCABULARIES),
    (_assets(lambda a: a["source_vocabulary"].reverse()), VOCABULARIES),
    (_assets(lambda a: a["target_vocabulary"].__setitem__(1, "<unk>")), VOCABULARIES),
    # The note names the later of the two entries.
    (_assets(lambda a: a["source_vocabulary"].__setitem__(3, a["source_vocabulary"][2])),
     "MorphSeg source vocabulary contains duplicates", "assets.source_vocabulary[3]"),
    (set_tensor("unused", np.zeros(3, np.float16)), "MorphSeg tensors must use float32: 'unused'"),
    (set_tensor("encoder.h_0", lambda t: t.astype(np.float64)),
     "MorphSeg tensors must use float32: 'encoder.h_0'"),
    (set_tensor("classifier.1.bias", None), "missing MorphSeg tensor: 'classifier.1.bias'"),
    (set_tensor("encoder.lstm.bias_hh_l1_reverse", None),
     "missing MorphSeg tensor: 'encoder.lstm.bias_hh_l1_reverse'"),
    (set_tensor("embedding.weight", lambda t: t[:-1]), shape_error("embedding.weight")),
    (set_tensor("encoder.h_0", lambda t: t[:, 0]), shape_error("encoder.h_0")),
    (set_tensor("encoder.c_0", lambda t: t[None]), shape_error("encoder.c_0")),
    # The second layer reads both directions of the first.
    (set_tensor("encoder.lstm.weight_ih_l1", lambda t: t[:, :E]),
     shape_error("encoder.lstm.weight_ih_l1")),
    (set_tensor("encoder.lstm.weight_hh_l0_reverse", lambda t: t[:, :-1]),
     shape_error("encoder.lstm.weight_hh_l0_reverse")),
    (set_tensor("encoder.reduce_dim.weight", lambda t: t.T.copy()),
     shape_error("encoder.reduce_dim.weight")),
    (set_tensor("classifier.1.weight", lambda t: t[1:]), shape_error("classifier.1.weight")),
    (set_tensor("classifier.1.bias", lambda t: t[:, None]), shape_error("classifier.1.bias")),
    # Sizes whose products overflow are refused by the first tensor they describe.
    (set_config(hidden_size=2**62), shape_error("encoder.h_0")),
    (set_config(embedding_size=2**63 - 1), shape_error("embedding.weight")),
    # Checks come in loading order.
    (_both(set_processor("lemma"), _assets(lambda a: a.clear())),
     "expected a morphseg bundle, got 'lemma'"),
    (set_config(embedding_size=0, tau=0), "MorphSeg config value must be positive: embedding_size"),
    (_both(set_config(tau=0), drop_key("config", "use_crf")),
     "MorphSeg config value must be positive: tau"),
    (_both(set_config(num_layers=3), drop_key("config", "batch_size")),
     "missing JSON key 'batch_size' at assets.config"),
    (_both(set_config(num_layers=3), _assets(lambda a: a.pop("source_vocabulary"))), ARCHITECTURE),
    (_both(set_config(use_crf=1), set_config(use_features=1)),
     "expected JSON boolean at assets.config.use_crf"),
    (_both(_assets(lambda a: a["target_vocabulary"].__setitem__(2, 1)),
           _assets(lambda a: a["source_vocabulary"].pop())),
     "expected JSON string at assets.target_vocabulary[2]"),
    (_both(_assets(lambda a: a["source_vocabulary"].append("a")),
           _assets(lambda a: a.update(target_vocabulary=[]))), VOCABULARIES),
    (_both(set_tensor("unused", np.zeros(3, np.int64)), set_tensor("classifier.1.bias", None),
           _assets(lambda a: a["source_vocabulary"].append("a"))),
     "MorphSeg source vocabulary contains duplicates"),
    (_both(set_tensor("classifier.1.bias", None), set_tensor("unused", np.zeros(3, np.int64))),
     "MorphSeg tensors must use float32: 'unused'"),
    (_both(set_tensor("classifier.1.bias", None), set_tensor("embedding.weight", lambda t: t[:-1])),
     shape_error("embedding.weight")),
]


@pytest.mark.parametrize("edit, message, json_path", [(*row, None)[:3] for row in LOADING_ERRORS])
def test_loading_errors(tmp_path, edit, message, json_path):
    """A row may add the JSON path of the offending value, which a note of the error gives."""
    content = morphseg_model(np.random.default_rng(1))
    edit(content)
    path = content.write(tmp_path / "b")
    for load in (_corvane.MorphSegPlan, _corvane.MorphSegProcessor):
        with pytest.raises(RuntimeError) as caught:
            load(path)
        assert type(caught.value) is _corvane.MorphSegModelError
        assert str(caught.value) == message
        if json_path is not None:
            paths = [note for note in notes_of(caught.value) if note.startswith("JSON path: ")]
            assert paths == [f"JSON path: {json_path}"]


def test_loading_variants(tmp_path):
    # Malformed assets, and bundles that cannot be opened.
    content = morphseg_model(np.random.default_rng(1))
    path = content.write(tmp_path / "broken")
    (path / "assets.json").write_text("{")
    with raises_message(_corvane.MorphSegModelError, " at JSON byte 1$"):
        _corvane.MorphSegPlan(path)
    with pytest.raises(_corvane.ModelBundleError) as caught:
        _corvane.MorphSegPlan(path, verify_checksums=True)
    assert type(caught.value) is _corvane.ModelBundleError
    with pytest.raises(_corvane.ModelBundleError, match="model bundle is not a directory"):
        _corvane.MorphSegProcessor(tmp_path / "absent")
    # Repeated actions, further tensors of any shape, and unused configuration keys are fine.
    content.assets["target_vocabulary"] += ["COPY", "COPY"]
    for name in ("classifier.1.weight", "classifier.1.bias"):
        value = content.tensors[name]
        content.tensors[name] = np.concatenate([value, value[-2:]])
    content.tensors["classifier.0.weight"] = np.zeros((2, 3, 5), np.float32)
    content.assets["config"]["dropout"] = 0.5
    plan = _corvane.MorphSegPlan(content.write(tmp_path / "extra"))
    assert plan.segment_many(["ab", ""])[1] == []


# -- the Python class --------------------------------------------------------------------------

def test_the_plan_class(tmp_path):
    import os

    path = morphseg_model(np.random.default_rng(1)).write(tmp_path / "b")
    plan = _corvane.MorphSegPlan(bundle_path=os.fspath(path))
    assert plan.bundle.checksums_verified is False
    assert _corvane.MorphSegPlan(path, verify_checksums=True).bundle.checksums_verified is True
    # The bundle keeps its plan alive.
    bundle = plan.bundle
    expected = plan.segment(word="abc")
    del plan
    gc.collect()
    assert bundle.processor == "morphseg" and bundle.path == path.resolve()
    assert isinstance(expected, list) and all(type(m) is str for m in expected)
    plan = _corvane.MorphSegPlan(path)
    assert plan.segment_many(words=["abc", "x"])[0] == expected
    assert plan.segment_many(("abc",)) == [expected]
    for call in (lambda: plan.segment_many({"a"}), lambda: plan.segment(None),
                 lambda: plan.segment_many(["a", 1]),
                 lambda: _corvane.MorphSegPlan(path, verify_checksums=1)):
        with pytest.raises(TypeError):
            call()


# -- in a pipeline --------------------------------------------------------------------------------

def test_pipeline_tokenizes_and_segments(model_dir):
    from fixtures.morphseg_bundles import pipeline_morphseg_model

    pipeline = _corvane.Pipeline("en", processors="tokenize,morphseg", model_dir=model_dir)
    texts = ["The mice ran. The geese were here!", "", "Nothing else, Zebra."]
    reference = MorphSegReference(pipeline_morphseg_model())
    documents = pipeline.bulk_process(texts)
    words = [word.text for d in documents for word in d.iter_words()]
    assert words[:3] == ["The", "mice", "ran"]
    expected = reference.segment_many(words)
    assert_agrees([w.morphemes for d in documents for w in d.iter_words()], expected)
    singles = [w.morphemes for text in texts for w in pipeline(text).iter_words()]
    assert_agrees(singles, expected)
    conllu = documents[0].to_conll()
    assert f"Morphemes={','.join(expected[0].morphemes)}" in conllu.splitlines()[2]
