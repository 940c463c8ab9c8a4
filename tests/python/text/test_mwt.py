"""Multi-word-token expansion through the public module: the dictionary with its case variants,
the exact-pieces classifier and the sequence-to-sequence model against the eager reference, the
bundle's choice between them, the loading errors, and the document rewrite through a pipeline of
tokenize and mwt down to CoNLL-U that a CoNLL-U reader parses back."""

import conllu
import numpy as np
import pytest

import _corvane
from checks.errors import notes_of
from fixtures.bundle_writer import write_index
from fixtures.model_fixtures import (drop_key, random_words, set_config, set_processor, set_tensor,
                                     write_with_raw_assets)
from fixtures.mwt_bundles import classifier_expander, dictionary_expander, seq2seq_expander
from reference.mwt import MWTReference
from fixtures.tokenizer_bundles import write_rule_tokenizer_bundle

pytestmark = pytest.mark.usefixtures("one_torch_thread")

# Tokens beyond the vocabulary (digits, CJK, emoji), multi-byte letters, one letter, and random
# words.
TOKENS = (["a", "x99y9", "東京", "😀b", "straße", "ñé"]
          + random_words(np.random.default_rng(7), 34, max_length=9))
# The reference's decisive score gaps against float32 rounding (about 1e-6 here).
CLEAR = 1e-4


def expander(content, path):
    return _corvane.MWTProcessor(str(content.write(path)))


def marked_document(tokens):
    """One sentence of the tokens, each marked as a multi-word token."""
    return _corvane.Document.from_dict(
        [[{"id": i + 1, "text": t, "misc": "MWT=Yes"} for i, t in enumerate(tokens)]])


def words_of(document):
    return [[w.text for w in t.words] for s in document.sentences for t in s.tokens]


def pieces(expansion, token):
    """The words a marked token becomes for an expansion."""
    found = expansion.split()
    return found if len(found) > 1 else [token]


def assert_agrees(processor, reference, tokens):
    """expand and the document rewrite both give the reference's expansions wherever its
    margins are clear; most tokens must be clear for the comparison to mean anything."""
    expected = [reference.expand(t) for t in tokens]
    clear = [i for i, e in enumerate(expected) if e.margin > CLEAR]
    assert len(clear) >= 0.75 * len(tokens)
    expanded = [processor.expand(t) for t in tokens]
    document = marked_document(tokens)
    rewritten = words_of(processor.process(document))
    for i in clear:
        assert expanded[i] == expected[i].text, tokens[i]
        assert rewritten[i] == pieces(expected[i].text, tokens[i]), tokens[i]
    return expanded


DICTIONARY = {"del": "de el", "au": "à le", "x": "ex y", "straße": "stra ße", "vacío": "",
              "Del": "De El", "σασ": "σ ασ"}

LOOKUPS = [
    ("del", "de el"),        # exact
    ("Del", "De El"),        # exact before any case variant
    ("DEL", "DE EL"),        # all upper: the whole value upper-cased
    ("AU", "À LE"),
    ("Au", "À le"),          # title case: only the first code point upper-cased
    ("X", "EX Y"),           # one upper-case letter: only the all-upper rule can match
    ("STRASSE", "STRASSE"),  # its lower form is no key
    ("STRA\u1E9EE", "STRA SSE"),  # capital sharp s lowers to a key; upper case maps ß to SS
    ("Straße", "Stra ße"),
    ("STRAßE", "STRAßE"),    # ß is lower case: neither all upper nor title case
    ("ΣΑΣ", "Σ ΑΣ"),         # lower case has no final-sigma rule: the key ends in σ, not ς
    ("dEl", "dEl"),          # an inner capital: no variant
    ("vacío", ""),           # an empty value is a value
    ("Vacío", ""),
    ("perro", "perro"),      # missing: the token itself
]


def test_dictionary_lookups(tmp_path):
    content = dictionary_expander(DICTIONARY)
    processor = expander(content, tmp_path / "d")
    assert [processor.expand(token) for token, _ in LOOKUPS] == [e for _, e in LOOKUPS]
    # The reference that benchmarks check the native expansions against follows the same rules.
    reference = MWTReference(content)
    assert [reference.expand(token).text for token, _ in LOOKUPS] == [e for _, e in LOOKUPS]
    # The rewrite: one word for an empty or one-piece expansion, with the token's text.
    document = marked_document(["Au", "vacío", "perro", "X"])
    assert words_of(processor.process(document)) == [["À", "le"], ["vacío"], ["perro"],
                                                     ["EX", "Y"]]


@pytest.fixture(scope="module")
def bundles(tmp_path_factory):
    """(processor, reference) for each model kind, with and without the dictionary."""
    root = tmp_path_factory.mktemp("mwt")
    made = {}
    kinds = {
        "classifier": lambda ensemble: classifier_expander(
            np.random.default_rng(3), expansions={"del": "de el"}, ensemble_dict=ensemble),
        "seq2seq": lambda ensemble: seq2seq_expander(
            np.random.default_rng(2), expansions={"del": "de el"}, ensemble_dict=ensemble,
            eos_bias=0.0, copy=True, max_dec_len=10, space_bias=3.0),
    }
    for kind, make in kinds.items():
        for ensemble in (False, True):
            content = make(ensemble)
            made[kind, ensemble] = (expander(content, root / f"{kind}{ensemble}"),
                                    MWTReference(content))
    return made


@pytest.mark.parametrize("kind", ["classifier", "seq2seq"])
def test_the_dictionary_comes_first_only_when_ensembled(bundles, kind):
    for ensemble in (False, True):
        processor, reference = bundles[kind, ensemble]
        assert reference.model("del").text != "de el"  # the model would say something else
        assert processor.expand("del") == ("de el" if ensemble else reference.model("del").text)
        # A miss reaches the model either way.
        assert processor.expand("dela") == reference.model("dela").text


def test_a_dictionary_only_bundle_reads_no_tensor(tmp_path):
    content = dictionary_expander({"del": "de el"})
    content.tensors = {"embedding.weight": np.zeros((2, 2), np.float32),
                       "odd": np.zeros(3, np.uint16)}
    processor = expander(content, tmp_path / "d")
    assert processor.expand("del") == "de el"
    assert processor.expand("dela") == "dela"


CLASSIFIERS = {
    "one layer": dict(seed=0),
    "two layers, odd hidden size": dict(seed=2, layers=2, hidden=15, emb=6, head=5),
}


@pytest.mark.parametrize("config", list(CLASSIFIERS))
def test_classifier_matches_the_reference(tmp_path, config):
    options = dict(CLASSIFIERS[config])
    content = classifier_expander(np.random.default_rng(options.pop("seed")), **options)
    processor = expander(content, tmp_path / "c")
    expanded = assert_agrees(processor, MWTReference(content), TOKENS)
    # The classifier only inserts spaces between the token's own characters, at some places
    # and not at others.
    assert all(e.replace(" ", "") == t for e, t in zip(expanded, TOKENS))
    splits = sum(e.count(" ") for e in expanded)
    assert 0 < splits < sum(len(t) - 1 for t in TOKENS)
    assert processor.expand("") == ""


# The split head made to score the same at every position: (split score bias over the no-split
# score, the expansion of "abc"). A split before the first character is trimmed away; a tie or
# a NaN score is no split.
FORCED_SPLITS = [
    ("split everywhere", [0.0, 1.0], "a b c"),
    ("split nowhere", [1.0, 0.0], "abc"),
    ("tie", [0.5, 0.5], "abc"),
    ("NaN split score", [0.0, np.nan], "abc"),
    ("NaN no-split score", [np.nan, 0.0], "abc"),
]


@pytest.mark.parametrize("name, bias, expected", FORCED_SPLITS, ids=[c[0] for c in FORCED_SPLITS])
def test_classifier_split_decisions(tmp_path, name, bias, expected):
    content = classifier_expander(np.random.default_rng(4))
    content.tensors["output_layer.2.weight"] = np.zeros_like(content.tensors["output_layer.2.weight"])
    content.tensors["output_layer.2.bias"] = np.array(bias, np.float32)
    processor = expander(content, tmp_path / "c")
    assert processor.expand("abc") == expected
    assert processor.expand("a") == "a"
    assert words_of(processor.process(marked_document(["abc", "x"]))) == [
        expected.split() if " " in expected else ["abc"], ["x"]]


SEQ2SEQ = {
    "greedy with copying": dict(copy=True),
    "beam of two": dict(copy=True, beam_size=2),
    "greedy, two layers": dict(layers=2, batch_size=4, seed=0, space_bias=2.0),
}


@pytest.mark.parametrize("config", list(SEQ2SEQ))
def test_seq2seq_matches_the_reference(tmp_path, config):
    options = dict(SEQ2SEQ[config])
    content = seq2seq_expander(np.random.default_rng(options.pop("seed", 2)), eos_bias=0.0,
                               max_dec_len=10, space_bias=options.pop("space_bias", 3.0),
                               **options)
    reference = MWTReference(content)
    expanded = assert_agrees(expander(content, tmp_path / "s"), reference, TOKENS)
    # Predictions with a space are kept as they are, spaces at the ends included; the others
    # (special units removed) give the token back.
    assert any(e != t for e, t in zip(expanded, TOKENS))
    assert any(e == t for e, t in zip(expanded, TOKENS))


def _assets(key, value):
    return lambda content: content.assets.update({key: value})


MWT = "MWTModelError"
SHAPE = "MWT tensor has an unexpected shape: '{}'"

# (bundle, edit, error type, message[, the JSON path that a note of the error gives])
LOADING_ERRORS = [
    ("dictionary", set_processor("lemma"), MWT, "expected an MWT bundle, got 'lemma'"),
    ("dictionary", drop_key("config"), MWT, "missing JSON key 'config' at assets"),
    ("dictionary", drop_key("config", "dict_only"), MWT,
     "missing JSON key 'dict_only' at assets.config"),
    ("dictionary", drop_key("config", "num_layers"), MWT,
     "missing JSON key 'num_layers' at assets.config"),
    # A configuration value of the wrong type is named nowhere; the note says which.
    ("dictionary", set_config(dict_only="yes"), MWT, "expected JSON boolean",
     "assets.config.dict_only"),
    ("dictionary", set_config(force_exact_pieces=1), MWT, "expected JSON boolean",
     "assets.config.force_exact_pieces"),
    ("dictionary", set_config(hidden_dim=16.0), MWT, "expected JSON integer"),
    ("dictionary", drop_key("expansion_dict"), MWT, "missing JSON key 'expansion_dict' at assets"),
    # A value of a map is named by the map's path.
    ("dictionary", _assets("expansion_dict", {"a": 1}), MWT,
     "expected JSON string at assets.expansion_dict", "assets.expansion_dict.a"),
    ("dictionary", _assets("expansion_dict", []), MWT,
     "expected JSON object at assets.expansion_dict"),
    ("dictionary", drop_key("vocab"), MWT, "missing JSON key 'vocab' at assets"),
    ("dictionary", drop_key("vocab", "_unit2id"), MWT, "missing JSON key '_unit2id' at assets.vocab"),
    ("dictionary", _assets("vocab", {"_unit2id": {"a": "1"}}), MWT,
     "expected JSON integer at assets.vocab._unit2id", "assets.vocab._unit2id.a"),
    ("classifier", set_tensor("extra", np.zeros(2, np.float16)), MWT,
     "MWT tensor dtype is unsupported: float16"),
    ("classifier", set_tensor("embedding.weight"), MWT, "missing MWT tensor: 'embedding.weight'"),
    ("classifier", set_tensor("encoder.bias_hh_l1_reverse"), MWT,
     "missing MWT tensor: 'encoder.bias_hh_l1_reverse'"),
    ("classifier", set_tensor("output_layer.2.bias"), MWT, "missing MWT tensor: 'output_layer.2.bias'"),
    # Every required name is looked up before any size is compared.
    ("classifier", lambda c: (set_config(hidden_dim=1)(c), set_tensor("output_layer.0.bias")(c)), MWT,
     "missing MWT tensor: 'output_layer.0.bias'"),
    ("classifier", set_config(hidden_dim=1), MWT, "MWT configuration value is out of range: hidden_dim"),
    ("classifier", set_config(num_layers=0), MWT, "MWT configuration value is out of range: num_layers"),
    ("classifier", set_tensor("embedding.weight", np.zeros((50, 8), np.int64)), MWT,
     "MWT classifier tensors must be float32"),
    ("classifier", set_tensor("encoder.weight_hh_l1", np.zeros((32, 7), np.float32)), MWT,
     "MWT encoder tensors do not match assets.config"),
    ("classifier", set_tensor("encoder.weight_ih_l0", np.zeros((32, 9), np.float32)), MWT,
     "MWT encoder tensors do not match assets.config"),
    ("classifier", set_tensor("embedding.weight", np.zeros((3, 8), np.float32)), MWT,
     SHAPE.format("embedding.weight")),
    ("classifier", set_tensor("output_layer.0.weight", np.zeros((12, 15), np.float32)), MWT,
     SHAPE.format("output_layer.0.weight")),
    ("classifier", set_tensor("output_layer.0.bias", np.zeros((1, 12), np.float32)), MWT,
     SHAPE.format("output_layer.0.bias")),
    ("classifier", set_tensor("output_layer.2.weight", np.zeros((3, 12), np.float32)), MWT,
     SHAPE.format("output_layer.2.weight")),
    # Checks come in loading order: the kind before the assets; the configuration values in
    # turn (dict_only, ensemble_dict, force_exact_pieces, vocab_size, hidden_dim, num_layers),
    # then the dictionary, then the vocabulary, then the tensors' element types before their
    # names.
    ("dictionary", lambda c: (set_processor("pos")(c), drop_key("config")(c)), MWT,
     "expected an MWT bundle, got 'pos'"),
    ("dictionary", lambda c: (set_config(dict_only=0, ensemble_dict=0)(c),
                              drop_key("expansion_dict")(c)), MWT, "expected JSON boolean",
     "assets.config.dict_only"),
    ("dictionary", lambda c: (set_config(force_exact_pieces="no")(c),
                              drop_key("config", "vocab_size")(c)), MWT, "expected JSON boolean",
     "assets.config.force_exact_pieces"),
    ("dictionary", lambda c: (drop_key("config", "ensemble_dict")(c),
                              drop_key("config", "num_layers")(c)), MWT,
     "missing JSON key 'ensemble_dict' at assets.config"),
    ("dictionary", lambda c: (drop_key("config", "hidden_dim")(c),
                              drop_key("config", "num_layers")(c)), MWT,
     "missing JSON key 'hidden_dim' at assets.config"),
    ("dictionary", lambda c: (drop_key("config", "num_layers")(c), drop_key("vocab")(c)), MWT,
     "missing JSON key 'num_layers' at assets.config"),
    ("dictionary", lambda c: (drop_key("expansion_dict")(c), drop_key("vocab")(c)), MWT,
     "missing JSON key 'expansion_dict' at assets"),
    ("classifier", lambda c: (drop_key("vocab", "_unit2id")(c),
                              set_tensor("odd", np.zeros(2, np.uint16))(c)), MWT,
     "missing JSON key '_unit2id' at assets.vocab"),
    ("classifier", lambda c: (set_tensor("embedding.weight")(c),
                              set_tensor("zz", np.zeros(2, np.float64))(c)), MWT,
     "MWT tensor dtype is unsupported: float64"),
    ("seq2seq", drop_key("config", "attn_type"), "Seq2SeqModelError",
     "missing JSON key 'attn_type' at assets.config"),
    ("seq2seq", set_tensor("dec2vocab.bias"), "Seq2SeqModelError",
     "missing seq2seq tensor: 'dec2vocab.bias'"),
]


def make_bundle(kind):
    if kind == "dictionary":
        return dictionary_expander({"del": "de el"})
    if kind == "classifier":
        return classifier_expander(np.random.default_rng(1), layers=2)
    return seq2seq_expander(np.random.default_rng(1))


@pytest.mark.parametrize("kind, edit, error, message, path",
                         [(*row, None)[:5] for row in LOADING_ERRORS])
def test_loading_errors(tmp_path, kind, edit, error, message, path):
    content = make_bundle(kind)
    edit(content)
    with pytest.raises(RuntimeError) as caught:
        expander(content, tmp_path / "b")
    assert type(caught.value) is getattr(_corvane, error)
    assert str(caught.value) == message
    if path is not None:
        paths = [note for note in notes_of(caught.value) if note.startswith("JSON path: ")]
        assert paths == [f"JSON path: {path}"]


def test_loading_variants(tmp_path):
    # An int64 tensor the classifier does not use is viewed and ignored; a null
    # force_exact_pieces means false.
    content = make_bundle("classifier")
    content.tensors["step"] = np.array([3], np.int64)
    assert expander(content, tmp_path / "int64").expand("ab").replace(" ", "") == "ab"
    content = make_bundle("seq2seq")
    content.assets["config"]["force_exact_pieces"] = None
    processor = _corvane.MWTProcessor(str(content.write(tmp_path / "null")), True)
    assert processor.bundle_path == tmp_path / "null"
    path = make_bundle("dictionary").write(tmp_path / "broken")
    (path / "assets.json").write_text("[1,]")
    with pytest.raises(_corvane.MWTModelError) as caught:
        expander_at(path)
    assert str(caught.value) == "unexpected JSON token at JSON byte 3"
    with pytest.raises(_corvane.ModelBundleError, match="model bundle is not a directory"):
        expander_at(tmp_path / "absent")


def expander_at(path):
    return _corvane.MWTProcessor(str(path))


def test_expansions_that_are_not_utf8_are_refused(tmp_path):
    """The assets reader keeps the bytes of its strings as they are; an expansion goes into
    documents, which must hold UTF-8, so a bundle with a malformed one does not load. Keys only
    ever meet tokens, so a malformed key cannot match and is harmless."""
    for name, raw in (("stray byte", b'"a \xff"'), ("cut sequence", b'"a \xc3"'),
                      ("encoded surrogate", b'"a \xed\xa0\x80"')):
        path = write_with_raw_assets(dictionary_expander({"al": "a el"}), tmp_path / name,
                                     '"a el"', raw)
        with pytest.raises(_corvane.MWTModelError) as caught:
            expander_at(path)
        assert str(caught.value) == "invalid UTF-8 in an expansion at assets.expansion_dict.al"
    path = write_with_raw_assets(dictionary_expander({"al": "a el", "ol": "o l"}),
                                 tmp_path / "key", '"ol"', b'"o\xff"')
    assert expander_at(path).expand("al") == "a el"
    # The sequence-to-sequence model's output units are refused alike.
    content = seq2seq_expander(np.random.default_rng(1))
    units = content.assets["vocab"]["_id2unit"]
    units[-1] = "MARK"
    path = write_with_raw_assets(content, tmp_path / "unit", '"MARK"', b'"\xff"')
    with pytest.raises(_corvane.Seq2SeqModelError) as caught:
        expander_at(path)
    assert str(caught.value) == f"invalid UTF-8 in a unit at assets.vocab._id2unit[{len(units) - 1}]"


def test_a_classifier_that_fails_at_run_time_reports_its_own_error(tmp_path):
    # A vocabulary id beyond the embedding is only found when a token uses it.
    content = make_bundle("classifier")
    content.assets["vocab"]["_unit2id"]["q"] = 1000
    processor = expander(content, tmp_path / "b")
    with pytest.raises(_corvane.MWTModelError) as caught:
        processor.expand("aq")
    assert "Exception raised from" not in str(caught.value)
    document = marked_document(["ab", "aq"])
    with pytest.raises(_corvane.MWTModelError):
        processor.process(document)
    assert words_of(document) == [["ab"], ["aq"]]  # untouched
    assert document.sentences[0].tokens[0].misc == "MWT=Yes"


# -- through a pipeline ------------------------------------------------------------------------

TEXT = "Il parle du pays au nord. Au sud du, rien.\n\nDu calme."
FRENCH = {"du": "de le", "au": "à le"}


@pytest.fixture
def model_dir(tmp_path):
    language_dir = tmp_path / "1.14.0" / "fr"
    # Tokens that end in "u" are multi-word tokens.
    write_rule_tokenizer_bundle(language_dir / "tok", language="fr", mwt_endings="u")
    dictionary_expander(FRENCH).write(language_dir / "mwt", language="fr")
    write_index(tmp_path, language="fr", bundles=[("tokenize", "default", "tok"),
                                                  ("mwt", "default", "mwt")])
    return tmp_path


def test_pipeline_expands_every_marked_token(model_dir):
    pipeline = _corvane.Pipeline("fr", processors="tokenize,mwt", model_dir=str(model_dir))
    document = pipeline(TEXT)
    assert [[(t.id, [w.text for w in t.words]) for t in s.tokens] for s in document.sentences] == [
        [((1,), ["Il"]), ((2,), ["parle"]), ((3, 4), ["de", "le"]), ((5,), ["pays"]),
         ((6, 7), ["à", "le"]), ((8,), ["nord"]), ((9,), ["."])],
        [((1, 2), ["À", "le"]), ((3,), ["sud"]), ((4, 5), ["de", "le"]), ((6,), [","]),
         ((7,), ["rien"]), ((8,), ["."])],
        [((1, 2), ["De", "le"]), ((3,), ["calme"]), ((4,), ["."])],
    ]
    assert all("MWT=Yes" not in (t.misc or "") for t in document.iter_tokens())
    assert document.lang == "fr"
    assert document.num_words == 21
    # A list of texts gives what each text gives alone.
    texts = [TEXT, "", "au du au", "Rien."]
    assert [d.to_conll() for d in pipeline.bulk_process(texts)] == [
        pipeline(t).to_conll() for t in texts]


def test_the_conllu_parses_back_with_ranges_and_spacing(model_dir):
    pipeline = _corvane.Pipeline("fr", processors="tokenize,mwt", model_dir=str(model_dir))
    document = pipeline(TEXT)
    sentences = conllu.parse(document.to_conll() + "\n")
    assert [s.metadata["text"] for s in sentences] == [s.text for s in document.sentences]
    for parsed, sentence in zip(sentences, document.sentences):
        # Rebuild the sentence text from the tokens (range lines for multi-word tokens, words
        # otherwise) and their spacing.
        text, inside = "", 0
        for line in parsed:
            if isinstance(line["id"], tuple) and line["id"][1] == "-":
                inside = line["id"][2]
                assert line["form"] in ("du", "au", "Au", "Du")
            elif inside and line["id"] <= inside:
                assert not line["misc"], "words of a multi-word token carry no spacing"
                continue
            text += line["form"]
            if not (line["misc"] or {}).get("SpaceAfter") == "No":
                text += " "
        assert text.rstrip() == sentence.text
    ranges = [line for line in sentences[1] if isinstance(line["id"], tuple)]
    assert [r["id"] for r in ranges] == [(1, "-", 2), (4, "-", 5)]
    assert ranges[1]["misc"] == {"SpaceAfter": "No"}  # "du" before the comma
    assert [w["form"] for w in sentences[1].filter(id=lambda i: isinstance(i, int))] == [
        "À", "le", "sud", "de", "le", ",", "rien", "."]


def test_the_rewrite_is_in_place(model_dir):
    tokenize = _corvane.TokenizeProcessor(str(model_dir / "1.14.0" / "fr" / "tok"))
    mwt = _corvane.MWTProcessor(str(model_dir / "1.14.0" / "fr" / "mwt"))
    document = tokenize(_corvane.Document("Il parle du pays."))
    token = document.sentences[0].tokens[2]
    assert token.misc == "MWT=Yes" and [w.text for w in token.words] == ["du"]
    assert mwt(document) == document
    assert [w.text for w in token.words] == ["de", "le"] and token.misc is None
    assert [w.id for w in document.sentences[0].words] == [1, 2, 3, 4, 5, 6]


# -- documents whose tokens already hold several words -----------------------------------------

def conllu_ids(document):
    """The ids of every sentence's lines, read back by the conllu package, after checking that
    each range line is followed by exactly its words and that the words count 1, 2, 3, ..."""
    parsed = conllu.parse(document.to_conll() + "\n")
    for sentence in parsed:
        ids = [line["id"] for line in sentence]
        words = [i for i in ids if isinstance(i, int)]
        assert words == list(range(1, len(words) + 1)), ids
        for place, line_id in enumerate(ids):
            if isinstance(line_id, tuple) and line_id[1] == "-":
                first, _, last = line_id
                assert first < last, ids
                assert ids[place + 1:place + 2 + last - first] == list(range(first, last + 1)), ids
    return [[line["id"] for line in sentence] for sentence in parsed]


SECOND_RUNS = {
    "expanded again": lambda mwt, document: [mwt(mwt(document))],
    "twice in one list": lambda mwt, document: mwt.bulk_process([document, document]),
    "read back from its dict": lambda mwt, document: [mwt(_corvane.Document.from_dict(
        mwt(document).to_dict(), text=document.text))],
}


@pytest.mark.parametrize("road", SECOND_RUNS)
def test_expanding_an_expanded_document_changes_nothing(model_dir, road):
    tokenize = _corvane.TokenizeProcessor(str(model_dir / "1.14.0" / "fr" / "tok"))
    mwt = _corvane.MWTProcessor(str(model_dir / "1.14.0" / "fr" / "mwt"))
    once = mwt(tokenize(_corvane.Document(TEXT)))
    expected = once.to_conll()
    for document in SECOND_RUNS[road](mwt, tokenize(_corvane.Document(TEXT))):
        assert document.to_conll() == expected
        assert conllu_ids(document)[1] == [(1, "-", 2), 1, 2, 3, (4, "-", 5), 4, 5, 6, 7, 8]
