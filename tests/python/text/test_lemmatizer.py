"""The lemmatizer through its processor: the choice between dictionary, model and word, the
model's edit classes, documents one by one and in one batch, loading checks, and the native
lemmas against the eager reference over random bundles."""

import math

import numpy as np
import pytest

import _corvane
from checks.errors import notes_of, raises_exactly, raises_message
from fixtures.lemma_bundles import UPOS_TAGS, add_units, force_prediction, lemma_model
from fixtures.model_fixtures import DEFAULT_CHARS, random_words, write_with_raw_assets
from reference.lemma import LemmaReference

pytestmark = pytest.mark.usefixtures("one_torch_thread")

# Margin above which native and eager decisions must agree (float32 rounding differs by
# about 1e-6 between them).
CLEAR = 1e-4

# -- which source decides ----------------------------------------------------------------------

# Every word is listed as written and lower-cased, so that a caseless plan (which looks up the
# lower-cased word) finds the same entries with lower-case lemmas.
DICTIONARY = {
    "NOUN": {"Geese": "GOOSE", "geese": "goose", "Oxen": None, "oxen": None, "Nil": "",
             "nil": "", "Emus": None, "emus": None},
    "*": {"Geese": "WILD", "geese": "wild", "Mice": "MOUSE", "mice": "mouse", "Oxen": "OX",
          "oxen": "ox"},
    "_": {"Yaks": "YAK", "yaks": "yak"},
}

# (situation, word, tag, the dictionary's lemma for a cased plan, for a caseless one); None
# when the dictionary has nothing for the word.
SITUATIONS = [
    ("own tag", "Geese", "NOUN", "GOOSE", "goose"),
    ("wildcard", "Mice", "VERB", "MOUSE", "mouse"),
    ("wildcard, no tag", "Mice", None, "MOUSE", "mouse"),
    ("no tag looks up '_'", "Yaks", None, "YAK", "yak"),
    ("null lemma, wildcard", "Oxen", "NOUN", "OX", "ox"),
    ("null lemma", "Emus", "NOUN", None, None),
    ("empty lemma", "Nil", "NOUN", "_", "_"),
    ("miss", "Zebras", "NOUN", None, None),
]

# (dict_only, ensemble_dict) -> what decides a word the dictionary has, and one it lacks.
DECIDED_BY = {
    (False, False): ("model", "model"),  # the dictionary is loaded but never consulted
    (False, True): ("dictionary", "model"),
    (True, False): ("dictionary", "word"),
    (True, True): ("dictionary", "word"),
}

MAX_DEC_LEN = 3
# What the model is made to say: (name, output unit, edit classes, forced class, the lemma of
# a word W that the model decides, given W as looked up).
PREDICTIONS = [
    ("text", "z", 0, None, lambda w: "zzz"),
    ("text, edit class 0", "z", 3, 0, lambda w: "zzz"),
    ("edit class 1: the word", "z", 3, 1, lambda w: w),
    ("edit class 2: the word lower-cased", "z", 3, 2, lambda w: w.lower()),
    ("empty text", "<EOS>", 0, None, lambda w: w),
    ("<UNK>", "<UNK>", 3, 0, lambda w: w),
    ("<UNK> inside the text", "q<UNK>r", 0, None, lambda w: w),
]


def small_model(rng, *, unit, edit_classes, edit_class, tagged, **flags):
    content = lemma_model(rng, pos_dict=DICTIONARY, hidden=8, emb=4, chars="abcxyzq",
                          max_dec_len=MAX_DEC_LEN, edit_classes=edit_classes,
                          pos_tags=UPOS_TAGS if tagged else None, nested_vocab=True, **flags)
    if unit not in content.assets["vocab"]["char"]["_unit2id"]:
        add_units(content, [unit])
    force_prediction(content, unit, edit_class)
    return content


def situations_document():
    """One sentence of every situation's word, tagged as the situation says."""
    words = [{"id": i + 1, "text": word, **({"upos": tag} if tag else {})}
             for i, (_, word, tag, _, _) in enumerate(SITUATIONS)]
    return _corvane.Document.from_dict([words])


def lemmas(document):
    return [word.lemma for sentence in document.sentences for word in sentence.words]


def decision_cases():
    for (dict_only, ensemble), (known, unknown) in DECIDED_BY.items():
        for caseless in (False, True):
            predictions = PREDICTIONS if not dict_only else [(None, "z", 0, None, None)]
            for prediction in predictions:
                yield dict_only, ensemble, caseless, known, unknown, prediction


def decision_id(case):
    dict_only, ensemble, caseless, _, _, prediction = case
    flags = [name for name, on in (("dict_only", dict_only), ("ensemble_dict", ensemble),
                                   ("caseless", caseless)) if on]
    return "+".join(flags or ["no flags"]) + (f": {prediction[0]}" if prediction[0] else "")


@pytest.mark.parametrize("dict_only, ensemble, caseless, known, unknown, prediction",
                         list(decision_cases()), ids=map(decision_id, decision_cases()))
def test_dictionary_model_and_word_decide_as_configured(tmp_path, dict_only, ensemble, caseless,
                                                        known, unknown, prediction):
    name, unit, edit_classes, edit_class, model_lemma = prediction
    for tagged in (False, True):
        content = small_model(np.random.default_rng(5), unit=unit, edit_classes=edit_classes,
                              edit_class=edit_class, tagged=tagged, dict_only=dict_only,
                              ensemble_dict=ensemble, caseless=caseless)
        processor = _corvane.LemmaProcessor(content.write(tmp_path / f"b{tagged}"))
        expected = []
        for situation, word, tag, cased_entry, caseless_entry in SITUATIONS:
            entry = caseless_entry if caseless else cased_entry
            looked_up = word.lower() if caseless else word
            source = known if entry is not None else unknown
            expected.append({"dictionary": lambda: entry, "word": lambda: looked_up,
                             "model": lambda: model_lemma(looked_up)}[source]())
            assert processor.lemmatize(word, tag) == expected[-1], (situation, tagged)
        document = situations_document()
        assert lemmas(processor.bulk_process([document])[0]) == expected
        assert lemmas(processor.process(situations_document())) == expected


def test_a_dictionary_only_bundle_opens_no_model(tmp_path):
    """Without a model the assets need no model configuration or tensors; with them, broken
    tensors go unnoticed because the model is never opened."""
    bare = lemma_model(None, model=False, dict_only=True, pos=True, pos_dict=DICTIONARY)
    processor = _corvane.LemmaProcessor(bare.write(tmp_path / "bare"))
    assert processor.requires == ["tokenize", "pos"]
    assert processor.lemmatize("Geese", "NOUN") == "GOOSE"
    assert processor.lemmatize("Zebras") == "Zebras"
    assert processor.lemmatize("") == "_"
    broken = small_model(np.random.default_rng(1), unit="z", edit_classes=0, edit_class=None,
                         tagged=False, dict_only=True, caseless=True)
    broken.tensors.pop("dec2vocab.weight")
    broken.assets["config"]["attn_type"] = "general"
    processor = _corvane.LemmaProcessor(broken.write(tmp_path / "broken"))
    assert processor.lemmatize("ZEBRAS", "X") == "zebras"
    assert processor.requires == ["tokenize"]


@pytest.mark.parametrize("top, config, caseless", [
    (True, False, True), (False, True, False), (None, True, True), ("absent", True, True),
    ("absent", None, False), ("absent", "absent", False),
])
def test_the_caseless_flag_at_the_top_of_the_assets_wins(tmp_path, top, config, caseless):
    flags = {key: value for key, value in (("caseless", top), ("config_caseless", config))
             if value != "absent"}
    content = lemma_model(None, model=False, dict_only=True, **flags)
    processor = _corvane.LemmaProcessor(content.write(tmp_path / "b"))
    assert processor.lemmatize("ÀB") == ("àb" if caseless else "ÀB")


def test_unknown_edit_classes_fail_and_batches_store_nothing(tmp_path):
    content = small_model(np.random.default_rng(2), unit="z", edit_classes=4, edit_class=3,
                          tagged=False, ensemble_dict=True)
    processor = _corvane.LemmaProcessor(content.write(tmp_path / "b"))
    message = "seq2seq returned an unknown lemma edit class"
    with raises_message(_corvane.LemmaModelError, f"^{message}$"):
        processor.lemmatize("Zebras")
    assert processor.lemmatize("Mice") == "MOUSE"  # no prediction needed

    def document():
        return _corvane.Document.from_dict([[
            {"id": 1, "text": "Mice", "lemma": "old"}, {"id": 2, "text": "Zebras", "lemma": "old"},
            {"id": 3, "text": "Geese", "upos": "NOUN", "lemma": "old"}]])

    # A document, like a list, is predicted before anything is stored: a failure leaves it as
    # it was.
    one = document()
    with raises_message(_corvane.LemmaModelError, f"^{message}$"):
        processor.process(one)
    assert lemmas(one) == ["old", "old", "old"]
    batch = [document(), document()]
    with raises_message(_corvane.LemmaModelError, f"^{message}$"):
        processor.bulk_process(batch)
    assert [lemmas(d) for d in batch] == [["old"] * 3] * 2


# -- documents ---------------------------------------------------------------------------------

MWT_SENTENCES = [
    [
        {"id": 1, "text": "Geese", "upos": "NOUN", "lemma": "stale"},
        {"id": (2, 3), "text": "Mice'd"},
        {"id": 2, "text": "Mice", "upos": "VERB"},
        {"id": 3, "text": "'d"},
        {"id": (3, 1), "text": "Oxen", "upos": "NOUN", "lemma": "kept"},
        {"id": 4, "text": "Zebras", "upos": "NOUN"},
    ],
    [{"id": 1, "text": "Yaks"}],
]


def test_documents_with_multi_word_tokens_and_empty_words(tmp_path):
    """Regular words get their lemmas, earlier ones overwritten; empty words are not visited;
    lists of documents equal one document at a time."""
    content = small_model(np.random.default_rng(5), unit="z", edit_classes=0, edit_class=None,
                          tagged=True, ensemble_dict=True)
    processor = _corvane.LemmaProcessor(content.write(tmp_path / "b"))
    expected = [["GOOSE", "MOUSE", "zzz", "zzz"], ["YAK"]]
    document = _corvane.Document.from_dict(MWT_SENTENCES)
    assert processor.process(document) is not None
    assert [[w.lemma for w in s.words] for s in document.sentences] == expected
    empty_word = document.to_dict()[0][4]
    assert (empty_word["text"], empty_word["lemma"]) == ("Oxen", "kept")
    documents = [_corvane.Document.from_dict(MWT_SENTENCES), _corvane.Document(""),
                 _corvane.Document.from_dict(MWT_SENTENCES[1:])]
    results = processor.bulk_process(documents)
    assert [r is not None for r in results] == [True] * 3
    assert [[[w.lemma for w in s.words] for s in d.sentences] for d in documents] == [
        expected, [], expected[1:]]
    assert processor.bulk_process([]) == []


# -- against the eager reference ----------------------------------------------------------------

# Words with capitals and characters outside the vocabulary, tagged in turn with every tag,
# one the model does not know, and none; then words repeated under one tag and under several
# (a batch predicts each distinct word and tag once).
CAPITALS = "ABCDÄÖ"
_WORDS = (["Straße", "ÄÖ", "x9", "東京", "ab", "a", "Q"]
          + random_words(np.random.default_rng(11), 55, chars=DEFAULT_CHARS + CAPITALS,
                         max_length=8))
_REPEATED = _WORDS[20:26]
REFERENCE_WORDS = _WORDS + _REPEATED * 4
REFERENCE_TAGS = ([(UPOS_TAGS + ["INTJ", None])[i % 11] for i in range(len(_WORDS))]
                  + ["NOUN"] * 6 + ["NOUN", "VERB", "ADJ", None, "INTJ", "DET"]
                  + ["VERB"] * 6 + ["NOUN"] * 6)

REFERENCE_CONFIGS = {
    "tagged ensemble": dict(pos_tags=UPOS_TAGS, copy=True, edit_classes=3, batch_size=8,
                            ensemble_dict=True, eos_bias=2.0),
    "plain caseless": dict(edit_classes=3, nested_vocab=True, caseless=True, hidden=12,
                           scale=1.0, eos_bias=2.0),
    "beam, no edit classes": dict(pos_tags=UPOS_TAGS, beam_size=2, copy=True, eos_bias=3.0),
}


@pytest.fixture(scope="module", params=list(REFERENCE_CONFIGS))
def random_lemmatizer(request, tmp_path_factory):
    rng = np.random.default_rng(17)
    # Some of the words in the dictionary, under their own tag, the wildcard, or empty.
    pos_dict = {"*": {REFERENCE_WORDS[3]: "tokyo", REFERENCE_WORDS[9]: ""},
                "NOUN": {w: w.upper() for w in REFERENCE_WORDS[10:40:3]}}
    content = lemma_model(rng, pos_dict=pos_dict, **REFERENCE_CONFIGS[request.param])
    path = content.write(tmp_path_factory.mktemp("lemma"))
    return _corvane.LemmaProcessor(path), LemmaReference(content)


def assert_agrees(native, expected):
    """Equal wherever the reference's decisions were clear; most must be clear."""
    assert len(native) == len(expected)
    clear = [(got, want.text) for got, want in zip(native, expected) if want.margin > CLEAR]
    assert len(clear) >= 0.75 * len(expected)
    assert [got for got, _ in clear] == [want for _, want in clear]


def documents_of(words, tags, sizes):
    """The words as consecutive one-sentence documents of the given sizes."""
    documents, start = [], 0
    for size in sizes:
        entries = [{"id": k + 1, "text": words[start + k],
                    **({"upos": tags[start + k]} if tags[start + k] else {})}
                   for k in range(size)]
        documents.append(_corvane.Document.from_dict([entries] if entries else []))
        start += size
    assert start == len(words)
    return documents


def test_lemmas_match_the_reference(random_lemmatizer):
    """Single words, documents one at a time and a batch of documents against the reference;
    the batch also against the documents one at a time."""
    processor, reference = random_lemmatizer
    words, tags = REFERENCE_WORDS, REFERENCE_TAGS
    one_by_one_expected = [reference.lemmatize(w, t) for w, t in zip(words, tags)]
    assert_agrees([processor.lemmatize(w, t) for w, t in zip(words, tags)], one_by_one_expected)
    one_by_one = [lemma for d in documents_of(words, tags, [30, len(words) - 30])
                  for lemma in lemmas(processor.process(d))]
    assert_agrees(one_by_one, one_by_one_expected)

    batch_expected = reference.lemmatize_many(words, tags)
    documents = processor.bulk_process(documents_of(words, tags, [20, 0, 1, len(words) - 21]))
    batch = [lemma for d in documents for lemma in lemmas(d)]
    assert_agrees(batch, batch_expected)
    clear = [i for i, (a, b) in enumerate(zip(one_by_one_expected, batch_expected))
             if min(a.margin, b.margin) > CLEAR]
    assert [batch[i] for i in clear] == [one_by_one[i] for i in clear]

    model_decided = [want for want in batch_expected if want.margin != math.inf]
    assert len(model_decided) > len(words) // 2
    assert len({want.text for want in model_decided}) > 5, "the model should vary its lemmas"


# -- loading -------------------------------------------------------------------------------------

def _edit_assets(change):
    def edit(content):
        change(content.assets)
    return edit


def _config(**values):
    return _edit_assets(lambda assets: assets["config"].update(values))


def _processor(name):
    def edit(content):
        content.processor = name
    return edit


LOADING_ERRORS = [
    (_processor("mwt"), _corvane.LemmaModelError, "expected a lemma bundle, got 'mwt'"),
    (_edit_assets(lambda a: a.pop("config")), _corvane.LemmaModelError,
     "missing JSON key 'config' at assets"),
    (_config(dict_only=1), _corvane.LemmaModelError,
     "expected JSON boolean at assets.config.dict_only"),
    (_config(ensemble_dict="yes"), _corvane.LemmaModelError,
     "expected JSON boolean at assets.config.ensemble_dict"),
    (_config(pos=0), _corvane.LemmaModelError, "expected JSON boolean at assets.config.pos"),
    (_config(caseless=[]), _corvane.LemmaModelError,
     "expected JSON boolean at assets.config.caseless"),
    (_edit_assets(lambda a: a.update(caseless="no")), _corvane.LemmaModelError,
     "expected JSON boolean at assets.caseless"),
    (_edit_assets(lambda a: a.pop("pos_dict")), _corvane.LemmaModelError,
     "missing JSON key 'pos_dict' at assets"),
    (_edit_assets(lambda a: a.update(pos_dict=[])), _corvane.LemmaModelError,
     "expected JSON object at assets.pos_dict"),
    (_edit_assets(lambda a: a["pos_dict"].update(VERB=["ran"])), _corvane.LemmaModelError,
     "expected JSON object at assets.pos_dict.VERB"),
    # A lemma of the wrong type is named by its tag's table; the note names the word too.
    (_edit_assets(lambda a: a["pos_dict"]["NOUN"].update(geese=1)), _corvane.LemmaModelError,
     "expected JSON string at assets.pos_dict.NOUN", "assets.pos_dict.NOUN.geese"),
    # Checks come in loading order: the bundle's kind before its assets, the flags in turn
    # (dict_only, ensemble_dict, pos, caseless) before the dictionary.
    (lambda c: (_processor("mwt")(c), c.assets.clear()), _corvane.LemmaModelError,
     "expected a lemma bundle, got 'mwt'"),
    (_config(dict_only=1, ensemble_dict=1, pos=1, caseless=1), _corvane.LemmaModelError,
     "expected JSON boolean at assets.config.dict_only"),
    (_config(ensemble_dict=1, pos=1, caseless=1), _corvane.LemmaModelError,
     "expected JSON boolean at assets.config.ensemble_dict"),
    (lambda c: (_config(pos=1)(c), c.assets.update(caseless=1)), _corvane.LemmaModelError,
     "expected JSON boolean at assets.config.pos"),
    (lambda c: (_config(caseless=1)(c), c.assets.pop("pos_dict")), _corvane.LemmaModelError,
     "expected JSON boolean at assets.config.caseless"),
    # The dictionary is read in key order, before the model is opened.
    (lambda c: (_edit_assets(lambda a: a["pos_dict"].update(A=1, B=[]))(c),
                _config(attn_type="general")(c)), _corvane.LemmaModelError,
     "expected JSON object at assets.pos_dict.A"),
    # The model's own errors pass unchanged.
    (_config(attn_type="general"), _corvane.Seq2SeqModelError,
     "native seq2seq inference currently supports soft attention"),
    (lambda c: c.tensors.pop("dec2vocab.bias"), _corvane.Seq2SeqModelError,
     "missing seq2seq tensor: 'dec2vocab.bias'"),
]


@pytest.mark.parametrize("edit, error, message, json_path",
                         [(*row, None)[:4] for row in LOADING_ERRORS])
def test_loading_errors(tmp_path, edit, error, message, json_path):
    """A row may add the JSON path of the offending value, which a note of the error gives."""
    content = lemma_model(np.random.default_rng(1), pos_tags=UPOS_TAGS, pos_dict=DICTIONARY,
                          hidden=8, emb=4)
    edit(content)
    path = content.write(tmp_path / "b")
    with pytest.raises(RuntimeError) as caught:
        _corvane.LemmaProcessor(path)
    assert type(caught.value) is error and str(caught.value) == message
    if json_path is not None:
        paths = [note for note in notes_of(caught.value) if note.startswith("JSON path: ")]
        assert paths == [f"JSON path: {json_path}"]


def test_loading_variants(tmp_path):
    # Malformed assets, and bundles that cannot be opened.
    path = lemma_model(None, model=False).write(tmp_path / "broken")
    (path / "assets.json").write_text("{")
    with raises_exactly(_corvane.LemmaModelError, "expected object key at JSON byte 1") as caught:
        _corvane.LemmaProcessor(path)
    # Which file of which bundle: in a pipeline of several bundles the byte alone tells nothing.
    assert notes_of(caught.value) == [f"file: {path / 'assets.json'}",
                                      f"while loading the 'lemma' bundle at {path}"]
    with pytest.raises(_corvane.ModelBundleError) as caught:
        _corvane.LemmaProcessor(path, verify_checksums=True)
    assert type(caught.value) is _corvane.ModelBundleError
    with pytest.raises(_corvane.ModelBundleError, match="model bundle is not a directory"):
        _corvane.LemmaProcessor(tmp_path / "absent")
    # Absent and null flags are false: the model is opened and decides even for a word the
    # dictionary holds, and the processor needs no tagger. Empty tag tables are fine.
    for name, value in (("absent", "absent"), ("null", None)):
        content = small_model(np.random.default_rng(1), unit="z", edit_classes=0,
                              edit_class=None, tagged=False)
        content.assets["pos_dict"] = {"NOUN": {}, "*": {"Ab": "dictionary"}}
        for flag in ("dict_only", "ensemble_dict", "pos"):
            if value == "absent":
                content.assets["config"].pop(flag, None)
            else:
                content.assets["config"][flag] = value
        processor = _corvane.LemmaProcessor(content.write(tmp_path / name), verify_checksums=True)
        assert processor.requires == ["tokenize"], name
        assert processor.lemmatize("Ab", "NOUN") == "zzz", name


def test_lemmas_that_are_not_utf8_are_refused(tmp_path):
    """The assets reader keeps the bytes of its strings as they are; a lemma goes into
    documents, which must hold UTF-8, so a bundle with a malformed one does not load."""
    content = lemma_model(None, model=False, dict_only=True,
                          pos_dict={"NOUN": {"geese": "goose"}, "*": {"mice": "mouse"}})
    path = write_with_raw_assets(content, tmp_path / "lemma", '"mouse"', b'"mo\xffse"')
    with pytest.raises(_corvane.LemmaModelError) as caught:
        _corvane.LemmaProcessor(path)
    assert str(caught.value) == "invalid UTF-8 in a lemma at assets.pos_dict.*.mice"
    content = small_model(np.random.default_rng(1), unit="z", edit_classes=0, edit_class=None,
                          tagged=True)
    vocabulary = content.assets["vocab"]["char"]["_id2unit"]
    position = vocabulary.index("z")
    vocabulary[position] = "MARK"
    path = write_with_raw_assets(content, tmp_path / "unit", '"MARK"', b'"\xc3"')
    with pytest.raises(_corvane.Seq2SeqModelError) as caught:
        _corvane.LemmaProcessor(path)
    assert str(caught.value) == f"invalid UTF-8 in a unit at assets.vocab.char._id2unit[{position}]"


# -- in a pipeline ------------------------------------------------------------------------------

def test_pipeline_tokenizes_and_lemmatizes(model_dir):
    from fixtures.lemma_bundles import pipeline_lemma_model

    pipeline = _corvane.Pipeline("en", processors="tokenize,lemma", package={"lemma": "plain"},
                                 model_dir=model_dir)
    texts = ["The mice ran. The geese was here!", "", "Nothing else, Zebra."]
    reference = LemmaReference(pipeline_lemma_model(tagged=False))
    documents = pipeline.bulk_process(texts)
    words = [word.text for d in documents for word in d.iter_words()]
    assert words[:3] == ["The", "mice", "ran"]
    expected = reference.lemmatize_many(words, [None] * len(words))
    assert_agrees([lemma for d in documents for lemma in lemmas(d)], expected)
    singles = [lemma for text in texts for lemma in lemmas(pipeline(text))]
    assert_agrees(singles, [reference.lemmatize(word) for word in words])
    assert lemmas(documents[0])[:2] == ["the", "mouse"]


def test_tagged_lemmatizer_reads_the_documents_tags(model_dir):
    from fixtures.lemma_bundles import pipeline_lemma_model

    with raises_message(_corvane.ProcessorRequirementsError, "^processor 'lemma' is missing requirements: pos$"):
        _corvane.Pipeline("en", processors="tokenize,lemma", package={"lemma": "tagged"},
                          model_dir=model_dir)
    processor = _corvane.LemmaProcessor(model_dir / "1.14.0" / "en" / "lemma_tagged")
    assert processor.requires == ["tokenize", "pos"]
    sentences = [[{"id": 1, "text": "mice", "upos": "NOUN"}, {"id": 2, "text": "ran", "upos": "VERB"},
                  {"id": 3, "text": "ran", "upos": "NOUN"}, {"id": 4, "text": "geese"}]]
    document = processor.process(_corvane.Document.from_dict(sentences))
    reference = LemmaReference(pipeline_lemma_model(tagged=True))
    tags = ["NOUN", "VERB", "NOUN", None]
    expected = [reference.lemmatize(w, t) for w, t in zip(["mice", "ran", "ran", "geese"], tags)]
    assert_agrees(lemmas(document), expected)
    assert lemmas(document)[:2] == ["mouse", "run"]
