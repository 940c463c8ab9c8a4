"""The dict form: what to_dict writes (keys, their order, the id forms and the spacing entries in
misc), what from_dict reads back (one table of entries and their records or errors), round trips
and the escaping of whitespace."""

import string
import unicodedata

import conllu
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _corvane
from checks.conllu_rules import violations
from checks.errors import notes_of, raises_exactly
from fixtures.document_fixtures import RICH_SENTENCES, rich_document

Document = _corvane.Document


def read(sentences, text=None):
    return Document.from_dict(sentences, text).to_dict()


def test_word_and_range_dicts_list_their_keys_in_order():
    doc = rich_document()
    sentence = doc.sentences[0].to_dict()
    punct = sentence[5]
    assert list(punct) == ["id", "text", "head", "deprel", "deps", "misc", "manual_expansion",
                           "ner", "multi_ner"]
    assert punct["misc"] == "SpaceAfter=No|Translit=x\\y"  # rebuilt and sorted, in place
    juan = sentence[0]
    assert list(juan) == ["id", "text", "lemma", "upos", "xpos", "feats", "head", "deprel", "ner",
                          "coref_chains", "misc"]
    assert juan["misc"] == "SpacesBefore=\\s\\t"  # no misc of its own: the last key
    assert juan["coref_chains"] == [{"index": 0, "representative_text": "Juan", "is_start": True,
                                     "is_end": True, "is_representative": True}]
    assert sentence[1] == {"id": (2, 3), "text": "vámonos", "misc": "SpacesAfter=\\t\\u00A0", "ner": "O"}
    assert sentence[2] == {"id": 2, "text": "vamos", "lemma": "ir", "upos": "VERB", "head": 0,
                           "deprel": "root", "morphemes": ["va", "mos"]}
    assert sentence[4] == {"id": (3, 1), "text": "ellos", "upos": "PRON", "misc": "Zero=Yes",
                           "coref_chains": [{"index": 0, "representative_text": "Juan",
                                             "is_start": True, "is_end": True}]}


def test_every_key_of_a_word_and_a_range():
    entries = [
        {"id": (1, 2), "text": "ab", "misc": "R=1", "ner": "S-X", "multi_ner": ["S-X"],
         "start_char": 0, "end_char": 2, "manual_expansion": False},
        {"id": 1, "text": "a", "lemma": "l", "upos": "U", "xpos": "X", "feats": "F=1", "head": 0,
         "deprel": "root", "deps": "0:root", "misc": "M=1", "start_char": 0, "end_char": 1,
         "manual_expansion": True, "morphemes": ["a"]},
        {"id": 2, "text": "b"},
    ]
    doc = Document.from_dict([entries], text="ab")
    doc.coref = [_corvane.CorefChain(1, [_corvane.CorefMention(0, 0, 1)], "a")]
    written = doc.to_dict()[0]
    assert list(written[0]) == ["id", "text", "misc", "ner", "multi_ner", "start_char", "end_char",
                                "manual_expansion"]
    assert written[0]["misc"] == "R=1|SpaceAfter=No"
    assert list(written[1]) == ["id", "text", "lemma", "upos", "xpos", "feats", "head", "deprel",
                                "deps", "misc", "start_char", "end_char", "manual_expansion",
                                "morphemes", "coref_chains"]
    assert written[1]["misc"] == "M=1"  # words of a multi-word token carry no whitespace


@pytest.mark.parametrize(
    "misc, spaces_after, expected",
    [(None, "", ["id", "text", "head", "misc"]),
     ("Translit=x", "", ["id", "text", "head", "misc", "deps"])],
)
def test_rebuilt_misc_position(misc, spaces_after, expected):
    doc = Document.from_dict([[{"id": 1, "text": "a", "head": 0, "misc": misc, "deps": "0:root"
                                if misc else None}]])
    token = doc.sentences[0].tokens[0]
    token.spaces_after = spaces_after
    (written,) = token.to_dict()
    assert [k for k in written if k != "deps"] == [k for k in expected if k != "deps"]
    if misc:
        assert list(written)[3:5] == ["deps", "misc"]
        assert written["misc"] == "SpaceAfter=No|Translit=x"
    else:
        assert written["misc"] == "SpaceAfter=No"


def test_misc_keeps_its_order_with_default_spacing():
    assert read([[{"id": 1, "text": "a", "misc": "b|a"}]]) == [[{"id": 1, "text": "a", "misc": "b|a"}]]


def test_multi_word_tokens_and_empty_words_in_line_order():
    entries = [{"id": 1, "text": "Al"}, {"id": (2, 3), "text": "del", "ner": "S-LOC"},
               {"id": 2, "text": "de"}, {"id": 3, "text": "el"}, {"id": 4, "text": "x"},
               {"id": 5, "text": "y"}, {"id": 6, "text": "z"},
               {"id": (5, 1), "text": "e51"}, {"id": (2, 1), "text": "e21"}]
    doc = Document.from_dict([entries])
    ids = [d["id"] for d in doc.to_dict()[0]]
    # Stored order: 5.1 then 2.1; 5.1 holds 2.1 back until both can follow token 5.
    assert ids == [1, (2, 3), 2, 3, 4, 5, (5, 1), (2, 1), 6]
    mwt = doc.sentences[0].tokens[1]
    assert [d.get("ner") for d in mwt.to_dict()] == ["S-LOC", None, None]
    assert mwt.words[0].to_dict() == {"id": 2, "text": "de"}


def test_token_extras_only_inside_token_dicts():
    doc = Document.from_dict([[{"id": 7, "text": "Ann", "ner": "S-PER", "multi_ner": ("S-PER",)}]])
    token = doc.sentences[0].tokens[0]
    assert (token.id, token.words[0].id) == ((7,), 7)
    assert "ner" not in token.words[0].to_dict()
    assert token.to_dict() == [{"id": 7, "text": "Ann", "ner": "S-PER", "multi_ner": ["S-PER"]}]
    assert doc.ents[0].to_dict() == {"text": "Ann", "type": "PER", "start_char": None, "end_char": None}
    chain = _corvane.CorefChain(2, [], "x")
    assert _corvane.CorefAttachment(chain, False, False, False).to_json() == {
        "index": 2, "representative_text": "x"}


class NoItems:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise KeyError("no items")


class ClaimsMore:
    """A sequence whose len() claims far more items than it yields."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        return self.items[i]


def noted(error, note):
    """`error` with the note that says which value was wrong and how."""
    error.add_note(note)
    return error


def bad_cast(place, why):
    """A value that does not convert: "bad cast", and a note naming the value by the argument's
    own subscripts and saying what was wrong with it."""
    return noted(RuntimeError("bad cast"), f"{place}: {why}")


def entry(**values):
    return [[{"id": 1, "text": "a", **values}]]


# Each row: the sentences given to from_dict, then what to_dict gives back for the document read,
# or the error.
READING = [
    ([], []),
    ([[]], [[]]),
    (entry(lemma="_", misc="_", head="_", xpos=None), [[{"id": 1, "text": "a"}]]),
    ([[{"id": 1, "text": "_", "head": "3"}]], [[{"id": 1, "text": "_", "head": 3}]]),
    (entry(head=True, start_char="2", end_char=2147483647),
     [[{"id": 1, "text": "a", "head": 1, "start_char": 2, "end_char": 2147483647}]]),
    ([[{"id": [7], "text": "a"}, {"id": "8", "text": "b"}, {"id": (9,), "text": "c"}]],
     [[{"id": 7, "text": "a"}, {"id": 8, "text": "b"}, {"id": 9, "text": "c"}]]),
    ([[{"id": "12", "text": "ab"}, {"id": 1, "text": "a"}, {"id": 2, "text": "b"}]],
     [[{"id": (1, 2), "text": "ab"}, {"id": 1, "text": "a"}, {"id": 2, "text": "b"}]]),
    ([[{"id": (3, 4), "text": "cd"}, {"id": 3, "text": "c"}, {"id": 4, "text": "d"},
       {"id": 5, "text": "e"}]],
     [[{"id": (3, 4), "text": "cd"}, {"id": 3, "text": "c"}, {"id": 4, "text": "d"},
       {"id": 5, "text": "e"}]]),
    ([[{"id": (3, 4), "text": "cd"}, {"id": 3, "text": "c"}, {"id": 5, "text": "e"}]],
     [[{"id": (3, 4), "text": "cd"}, {"id": 3, "text": "c"}, {"id": 5, "text": "e"}]]),
    ([[{"id": 1, "text": "a"}, {"id": (5, 1), "text": "e"}, {"id": 2, "text": "b"}]],
     [[{"id": 1, "text": "a"}, {"id": 2, "text": "b"}, {"id": (5, 1), "text": "e"}]]),
    (entry(spaces_after="_"), [[{"id": 1, "text": "a"}]]),
    (entry(spaces_after=""), [[{"id": 1, "text": "a", "misc": "SpaceAfter=No"}]]),
    (entry(spaces_after="  ", spaces_before="\t"),
     [[{"id": 1, "text": "a", "misc": "SpacesAfter=\\s\\s|SpacesBefore=\\t"}]]),
    (entry(misc="SpaceAfter=No|SpacesAfter=\\s\\s", spaces_after=""),
     [[{"id": 1, "text": "a", "misc": "SpacesAfter=\\s\\s"}]]),
    (entry(misc="SpaceAfter=No~"), [[{"id": 1, "text": "a", "misc": "SpaceAfter=No"}]]),
    (entry(misc="SpaceAfter=", spaces_after="\n"), [[{"id": 1, "text": "a", "misc": "SpaceAfter=No"}]]),
    (entry(misc="SpaceAfter=Yes", spaces_after=""), [[{"id": 1, "text": "a"}]]),
    (entry(misc="SpacesBefore=\\p|Gloss=x"),
     [[{"id": 1, "text": "a", "misc": "Gloss=x|SpacesBefore=\\p"}]]),
    (entry(misc="SpaceAfter=No|Gloss=x"), [[{"id": 1, "text": "a", "misc": "Gloss=x|SpaceAfter=No"}]]),
    (entry(multi_ner="B-X", ner="B-X"), [[{"id": 1, "text": "a", "ner": "B-X", "multi_ner": ["B-X"]}]]),
    (entry(morphemes=("a", "b"), manual_expansion=False),
     [[{"id": 1, "text": "a", "manual_expansion": False, "morphemes": ["a", "b"]}]]),
    (entry(morphemes=ClaimsMore("m")), [[{"id": 1, "text": "a", "morphemes": ["m"]}]]),
    (ClaimsMore([{"id": 1, "text": "a"}]), [[{"id": 1, "text": "a"}]]),
    (entry(unknown_key=object(), coref_chains=5, spaces=1), [[{"id": 1, "text": "a"}]]),
    ("abc", noted(ValueError("each document sentence must be a sequence"),
                  "sentences[0]: str is not a sequence of entries")),
    ([{"id": 1, "text": "a"}], ValueError("each document sentence must be a sequence")),
    ([[{"id": 1, "text": "a"}], "a"], ValueError("each document sentence must be a sequence")),
    ([[{"id": 1, "text": "a"}, ("id", 1)]], noted(ValueError("each sentence entry must be a dictionary"),
                                                "sentences[0][1]: tuple is not a dict")),
    ([[{"text": "a"}]], noted(ValueError("every token entry must contain an id"),
                              "sentences[0][0] has no 'id'")),
    ([[{"id": None, "text": "a"}]], noted(ValueError("every token entry must contain an id"),
                                          "sentences[0][0]['id'] is None")),
    ([[{"id": (1, 2, 3), "text": "a"}]],
     noted(ValueError("an id must be an int or a one/two-element sequence"),
           "sentences[0][0]['id']: tuple of length 3")),
    ([[{"id": [], "text": "a"}]], ValueError("an id must be an int or a one/two-element sequence")),
    ([[{"id": "123", "text": "a"}]], ValueError("an id must be an int or a one/two-element sequence")),
    ([[{"id": 1.5, "text": "a"}]], TypeError),
    ([[{"id": NoItems(), "text": "a"}]], KeyError),
    ([[{"id": [1.5], "text": "a"}]], bad_cast("sentences[0][0]['id'][0]", "float is not an integer")),
    ([[{"id": "x", "text": "a"}]],
     bad_cast("sentences[0][0]['id'][0]", "str does not convert to an integer")),
    ([[{"id": 2**31, "text": "a"}]], bad_cast("sentences[0][0]['id']", "2147483648 does not fit 32 bits")),
    ([[{"id": (1, -2**31 - 1), "text": "a"}]],
     bad_cast("sentences[0][0]['id'][1]", "-2147483649 does not fit 32 bits")),
    (entry(start_char=-1), noted(ValueError("start_char cannot be negative"),
                                 "sentences[0][0]['start_char']: -1")),
    (entry(end_char=-7), ValueError("end_char cannot be negative")),
    (entry(start_char=2**31), ValueError("start_char cannot be larger than 2147483647")),
    (entry(end_char=2**32 - 1), ValueError("end_char cannot be larger than 2147483647")),
    (entry(start_char=2**64), noted(ValueError("start_char cannot be larger than 2147483647"),
                                    "sentences[0][0]['start_char']: 18446744073709551616")),
    (entry(end_char=-2**70), ValueError("end_char cannot be negative")),
    (entry(start_char=1.0), bad_cast("sentences[0][0]['start_char']", "float is not an integer")),
    (entry(end_char="x"), bad_cast("sentences[0][0]['end_char']", "str does not convert to an integer")),
    (entry(end_char=str(2**64)), bad_cast("sentences[0][0]['end_char']",
                                          f"str converts to {2**64}, which does not fit 64 bits")),
    (entry(lemma=5), bad_cast("sentences[0][0]['lemma']", "int is not a str")),
    (entry(lemma="ab\ud800"), bad_cast("sentences[0][0]['lemma']", "a lone surrogate at offset 2")),
    ([[{"id": 1, "text": 5}]], bad_cast("sentences[0][0]['text']", "int is not a str")),
    ([[{"id": 1, "text": b"a"}]], bad_cast("sentences[0][0]['text']", "bytes is not a str")),
    (entry(head="x"), bad_cast("sentences[0][0]['head']", "str does not convert to an integer")),
    (entry(head=2**31), bad_cast("sentences[0][0]['head']", "2147483648 does not fit 32 bits")),
    (entry(head=-2**31 - 1), bad_cast("sentences[0][0]['head']", "-2147483649 does not fit 32 bits")),
    (entry(head=str(2**32)),
     bad_cast("sentences[0][0]['head']", "str converts to 4294967296, which does not fit 32 bits")),
    (entry(manual_expansion=1),
     bad_cast("sentences[0][0]['manual_expansion']", "int is not True or False")),
    (entry(multi_ner=[1]), bad_cast("sentences[0][0]['multi_ner'][0]", "int is not a str")),
    (entry(multi_ner=b"x"),
     bad_cast("sentences[0][0]['multi_ner']", "bytes is neither a str nor a list of str")),
    (entry(morphemes={"a"}),
     bad_cast("sentences[0][0]['morphemes']", "set is neither a str nor a list of str")),
    (entry(morphemes=("a", "\udc00")),
     bad_cast("sentences[0][0]['morphemes'][1]", "a lone surrogate at offset 0")),
    (entry(misc=["x"]), bad_cast("sentences[0][0]['misc']", "list is not a str")),
    (entry(spaces_after=1), bad_cast("sentences[0][0]['spaces_after']", "int is not a str")),
    # The place of the entry: its sentence, and its position among the sentence's entries,
    # whatever it is (a word of a range, an empty word, a range).
    ([[{"id": 1, "text": "a"}], [{"id": 1, "text": "a"}, {"id": 2, "text": "b", "head": 2**40}]],
     bad_cast("sentences[1][1]['head']", "1099511627776 does not fit 32 bits")),
    ([[{"id": (1, 2), "text": "ab"}, {"id": 1, "text": "a"}, {"id": 2, "text": "b", "xpos": 1}]],
     bad_cast("sentences[0][2]['xpos']", "int is not a str")),
    ([[], [{"id": 1, "text": "a"}, {"id": (1, 1), "text": "e", "deps": 0.5}]],
     bad_cast("sentences[1][1]['deps']", "float is not a str")),
    ([[{"id": 1, "text": "a"}, {"id": (2, 3), "text": "bc", "ner": ["x"]}]],
     bad_cast("sentences[0][1]['ner']", "list is not a str")),
    (entry(morphemes=NoItems()), KeyError),
    ([[{"id": (0, 1), "text": "a"}]], ValueError("a token has an invalid ID range")),
    ([[{"id": 0, "text": "a"}]], ValueError("a token has an invalid ID range")),
    ([[{"id": 1, "text": ""}]], ValueError("a token must have non-empty text")),
    ([[{"id": (2, 3), "text": "ab"}, {"id": 2, "text": ""}]],
     ValueError("a word must have a positive ID and non-empty text")),
    ([[{"id": 1, "text": "a"}, {"id": (3, 0), "text": "e"}]],
     ValueError("an empty word requires a nonnegative ID, positive empty index, and non-empty "
                "text; got id=3, empty_index=0, text_size=1")),
]


@pytest.mark.parametrize("sentences, expected", READING)
def test_reading_entries(sentences, expected):
    if isinstance(expected, list):
        assert read(sentences) == expected
        return
    kind = expected if isinstance(expected, type) else type(expected)
    with pytest.raises(kind) as caught:
        Document.from_dict(sentences)
    assert type(caught.value) is kind
    if not isinstance(expected, type):
        assert str(caught.value) == str(expected)
        if notes_of(expected):
            assert notes_of(caught.value) == notes_of(expected)


def test_reading_the_records():
    doc = Document.from_dict([[{"id": 1, "text": "a", "misc": "SpaceAfter=No|Gloss=x"}]])
    token = doc.sentences[0].tokens[0]
    assert (token.misc, token.words[0].misc, token.spaces_after) == ("Gloss=x", "Gloss=x", "")
    spaced = Document.from_dict([[{"id": 1, "text": "a", "misc": "SpacesBefore=\\p"}]])
    assert (spaced.sentences[0].tokens[0].spaces_before, spaced.sentences[0].tokens[0].misc) == ("|", None)
    assert Document.from_dict([]).text == "" and Document.from_dict([], None).text == ""
    assert Document.from_dict(sentences=(), text="xy").text == "xy"
    doc = Document.from_dict([[{"id": 1, "text": "a", "spaces_after": "!"}]], text="a  b")
    assert doc.sentences[0].tokens[0].spaces_after == "!"  # no offsets: kept as read
    doc = Document.from_dict([[{"id": 1, "text": "a", "start_char": 1, "end_char": 2,
                                "spaces_after": "!"}]], text=" a  b")
    token = doc.sentences[0].tokens[0]
    assert (token.spaces_before, token.spaces_after) == (" ", "  b")  # derived from the text
    for bad_text, why in ((5, "int is neither a str nor None"),
                          (b"ab", "bytes is neither a str nor None"),
                          (["a"], "list is neither a str nor None"),
                          ("ab\ud800c", "a lone surrogate at offset 2")):
        with raises_exactly(RuntimeError, "bad cast") as caught:
            Document.from_dict([], bad_text)
        assert notes_of(caught.value) == [f"text: {why}"]
    for bad in (None, 5, {"a": 1}, (s for s in [])):
        with pytest.raises(TypeError):
            Document.from_dict(bad)


# Each row: entries read without text=, then the document text, each token's (spaces_before,
# spaces_after) and the sentence text. The text is rebuilt only where the build, deriving the
# whitespace after a token with offsets from the text, would find what the entries give.
WITHOUT_TEXT = [
    ([{"id": 1, "text": "a", "misc": "SpacesBefore=\\s"},
      {"id": 2, "text": "b", "misc": "SpacesBefore=\\t|SpaceAfter=No"}],
     " a \tb", [(" ", " "), ("\t", "")], "a \tb"),
    ([{"id": 1, "text": "a", "start_char": 0, "end_char": 1},
      {"id": 2, "text": "b", "start_char": 2, "end_char": 3, "misc": "SpaceAfter=No"}],
     "a b", [("", " "), ("", "")], "a b"),
    ([{"id": 1, "text": "a", "start_char": 0, "end_char": 1}, {"id": 2, "text": "b"}],
     "", [("", " "), ("", " ")], "a b"),
    ([{"id": 1, "text": "a", "start_char": 0, "end_char": 1, "misc": "SpaceAfter=No"},
      {"id": 2, "text": "b", "start_char": 1, "end_char": 2, "misc": "SpacesBefore=\\t"}],
     "", [("", ""), ("\t", " ")], "a\tb"),
    ([{"id": 1, "text": "a", "start_char": 5, "end_char": 6}], "", [("", " ")], "a"),
]


@pytest.mark.parametrize("entries, text, spacing, sentence_text", WITHOUT_TEXT)
def test_reading_without_text_keeps_the_spacing_it_reads(entries, text, spacing, sentence_text):
    doc = Document.from_dict([entries])
    assert doc.text == text
    assert [(t.spaces_before, t.spaces_after) for t in doc.iter_tokens()] == spacing
    assert doc.sentences[0].text == sentence_text


def without_coref(form):
    return [[{k: v for k, v in d.items() if k != "coref_chains"} for d in s] for s in form]


def test_round_trip_keeps_every_annotation():
    doc = rich_document()
    form = doc.to_dict()
    again = Document.from_dict(form)
    assert again.to_dict() == without_coref(form)
    assert again.coref == [] and doc.coref != []
    for a, b in zip(doc.iter_tokens(), again.iter_tokens()):
        assert (a.spaces_before, a.spaces_after, a.misc, a.ner, a.multi_ner) == (
            b.spaces_before, b.spaces_after, b.misc, b.ner, b.multi_ner)
    assert [s.text for s in again.sentences] == [s.text for s in doc.sentences]
    assert [(s.text, s.type) for s in again.ents] == [(s.text, s.type) for s in doc.ents]
    assert Document.from_dict(RICH_SENTENCES).to_dict() == without_coref(form)


def test_round_trip_with_text_and_offsets():
    text = "\u00a0Hé said:\t«no»  \n"
    entries = [{"id": 1, "text": "Hé", "start_char": 1, "end_char": 3},
               {"id": 2, "text": "said", "start_char": 4, "end_char": 8},
               {"id": 3, "text": ":", "start_char": 8, "end_char": 9},
               {"id": (4, 5), "text": "«no»", "start_char": 10, "end_char": 14},
               {"id": 4, "text": "«", "start_char": 10, "end_char": 11},
               {"id": 5, "text": "no»", "start_char": 11, "end_char": 14}]
    doc = Document.from_dict([entries], text)
    tokens = list(doc.iter_tokens())
    assert [(t.spaces_before, t.spaces_after) for t in tokens] == [
        ("\u00a0", " "), ("", ""), ("", "\t"), ("", "  \n")]
    again = Document.from_dict(doc.to_dict(), doc.text)
    assert again.to_dict() == doc.to_dict()
    assert again.sentences[0].text == doc.sentences[0].text == "Hé said:\t«no»"
    empty_text = Document.from_dict(doc.to_dict())
    assert [(t.spaces_before, t.spaces_after) for t in empty_text.iter_tokens()] == [
        (t.spaces_before, t.spaces_after) for t in tokens]


def test_a_token_without_offsets_after_one_with_them_is_joined_without_the_rest_of_the_text():
    # The whitespace after "New" is taken from the text up to the end, as "York" has no start:
    # it runs over "York" and is left out of the texts joined from the tokens.
    entries = [{"id": 1, "text": "New", "start_char": 0, "end_char": 3, "ner": "B-LOC"},
               {"id": 2, "text": "York", "ner": "E-LOC"}]
    doc = Document.from_dict([entries], "New York")
    assert [t.spaces_after for t in doc.iter_tokens()] == [" York", " "]
    assert [(e.text, e.start_char, e.end_char) for e in doc.ents] == [("NewYork", 0, None)]
    assert doc.sentences[0].text == "New York"
    # Read back with its text, the written whitespace joins neither texts.
    again = Document.from_dict(doc.to_dict(), doc.text)
    assert again.to_dict() == doc.to_dict()
    assert (again.sentences[0].text, again.ents[0].text) == ("NewYork", "NewYork")


# Whitespace, line breaks, control characters and the characters of the escapes themselves, also
# already escaped.
WHITESPACE = st.lists(
    st.sampled_from(list(" \t\n\r\\|\u00a0\u2009ux0Aa=_é\x0b\x0c\x1c\x1f\x85\u2028\u3000\x00\x7f2F")
                    + ["\\u00A0", "\\u00a0", "\\s", "\\p", "\\u2028", "\\u202f", "\\u0041"]),
    max_size=12).map("".join)


@settings(max_examples=400, deadline=None)
@given(before=WHITESPACE, after=WHITESPACE, misc=st.text(alphabet=string.ascii_lowercase + "=", max_size=6))
def test_whitespace_survives_escaping(before, after, misc):
    """The spacing entries escape any whitespace so that reading them back restores it exactly."""
    doc = Document.from_dict([[{"id": 1, "text": "a", "misc": misc or None},
                               {"id": 2, "text": "b"}]])
    first = doc.sentences[0].tokens[0]
    first.spaces_before, first.spaces_after = before, after
    again = Document.from_dict(doc.to_dict())
    token = again.sentences[0].tokens[0]
    assert (token.spaces_before, token.spaces_after) == (before, after)
    assert token.misc == (misc or None)


# -- round trips of documents from every processor ---------------------------------------------

# Processors in an order their requirements accept; the tokenizer of these tests marks the tokens
# ending in MWT_ENDINGS as multi-word tokens, so that the expander has work.
ORDER = ["tokenize", "langid", "mwt", "pos", "lemma", "depparse", "ner", "sentiment",
         "constituency", "coref", "morphseg"]
PIPELINES = {"tokenize": ORDER[:1], "mwt": ORDER[:3], "syntax": ORDER[:6], "every processor": ORDER}
MWT_ENDINGS = "ta"
# White space of every kind between the words, where readers that split lines as Python does
# see line breaks (VT, FF, U+001C-001E, NEL, U+2028, U+2029), in paragraphs split by blank lines
# and with white space before the first and after the last token.
TEXTS = {
    "paragraphs": "Corvane reads raw text. It splits it into sentences.\n\n"
                  "We cannot stop, they gonna wait.\n\n\nThe last one!",
    "unusual spacing": " \u3000Quoi\u202f? Ten\u2009thousand\u00a0people\x0bcame\x0cby\x85night"
                       "\u2028and\u2029day\x1cor\x1dnot\x1eor\x1fso.\r\n\tDone  \n",
    "one word": "Hello",
}


@pytest.fixture(scope="module")
def round_trip_models(tmp_path_factory):
    from fixtures.pipeline_models import write_pipeline_models

    directory = tmp_path_factory.mktemp("round_trip_models")
    write_pipeline_models(directory, mwt_endings=MWT_ENDINGS)
    return directory


@pytest.fixture(scope="module")
def annotated(round_trip_models):
    """The document of each (pipeline, text) pair, made once."""
    pipelines = {name: _corvane.Pipeline("en", processors=processors, package={"lemma": "tagged"}
                                         if "lemma" in processors else "default",
                                         model_dir=round_trip_models)
                 for name, processors in PIPELINES.items()}
    return {(name, text): pipeline(TEXTS[text]) for name, pipeline in pipelines.items()
            for text in TEXTS}


def spaced_dict_document():
    """Hand-written entries without offsets: a range, an empty word, entities over white space
    of several kinds, and a token with white space before it."""
    return Document.from_dict([
        [{"id": 1, "text": "Dijo", "ner": "O", "misc": "SpacesBefore=\\s\\u3000"},
         {"id": (2, 3), "text": "vámonos", "misc": "SpacesAfter=\\u2028\\t", "ner": "O"},
         {"id": 2, "text": "vamos", "upos": "VERB", "feats": "Mood=Imp|Number=Plur|Person=1",
          "head": 0, "deprel": "root"},
         {"id": 3, "text": "nos", "upos": "PRON", "head": 2, "deprel": "obj"},
         {"id": (3, 1), "text": "ellos", "upos": "PRON"},
         {"id": 4, "text": "a", "ner": "O"},
         {"id": 5, "text": "Nueva", "ner": "B-LOC", "misc": "SpacesAfter=\\u202F"},
         {"id": 6, "text": "York", "ner": "E-LOC", "misc": "SpaceAfter=No"},
         {"id": 7, "text": ".", "misc": "SpacesAfter=\\n\\n"}],
        [{"id": 1, "text": "Sí", "misc": "SpaceAfter=No"}, {"id": 2, "text": "!"}],
    ])


def round_trip_sources():
    for pipeline in PIPELINES:
        for text in TEXTS:
            yield pytest.param(pipeline, text, id=f"{pipeline}-{text}")
    yield pytest.param(None, "dict", id="hand-written dict")


@pytest.mark.parametrize("with_text", [True, False], ids=["with text", "without text"])
@pytest.mark.parametrize("pipeline, text", list(round_trip_sources()))
def test_round_trips_keep_texts_offsets_and_valid_conllu(request, pipeline, text, with_text):
    doc = spaced_dict_document() if pipeline is None else request.getfixturevalue("annotated")[
        (pipeline, text)]
    form = doc.to_dict()
    again = Document.from_dict(form, text=doc.text if with_text else None)

    assert again.to_dict() == without_coref(form)
    # The texts: the document's, its sentences' and its entities' are those of the original,
    # and every offset points at its token in the text.
    assert again.text == doc.text
    assert [s.text for s in again.sentences] == [s.text for s in doc.sentences]
    assert [(e.text, e.type, e.start_char, e.end_char) for e in again.ents] == [
        (e.text, e.type, e.start_char, e.end_char) for e in doc.ents]
    for token in again.iter_tokens():
        if token.start_char is not None:
            assert again.text[token.start_char:token.end_char] == token.text

    conll = again.to_conll()
    assert conll == doc.to_conll()
    assert len(conll.splitlines()) == conll.count("\n") + 1
    # Untrained test models tag features with their vocabularies' special units.
    assert violations(conll, check_feats=pipeline is None) == []
    # An independent reader finds the same sentences, texts (a line break inside one written as a
    # space) and forms.
    parsed = conllu.parse(conll + "\n")
    assert [s.metadata["text"] for s in parsed] == [
        "".join(" " if len(f"a{c}b".splitlines()) > 1 else c for c in s.text)
        for s in doc.sentences]
    assert [[t["form"] for t in s] for s in parsed] == [
        [d["text"] for d in sentence] for sentence in form]


def test_a_token_that_does_not_keep_its_characters_leaves_the_text_out(round_trip_models):
    """A token longer than 1,000 characters reads "<UNK>" with exact offsets: its dict form
    does not carry the characters, so without ``text=`` no text agrees with the offsets and the
    document gets none, its sentence texts joined from the tokens."""
    tokenize = _corvane.Pipeline("en", processors="tokenize", model_dir=round_trip_models)
    doc = tokenize("Short " + "x" * 1001 + " end. Next one.")
    unknown = doc.sentences[0].tokens[1]
    assert (unknown.text, unknown.start_char, unknown.end_char) == ("<UNK>", 6, 1007)
    again = Document.from_dict(doc.to_dict())
    assert again.text == ""
    assert [s.text for s in again.sentences] == ["Short <UNK> end.", "Next one."]
    assert violations(again.to_conll()) == []
    given = Document.from_dict(doc.to_dict(), text=doc.text)
    assert [s.text for s in given.sentences] == [s.text for s in doc.sentences]
    assert given.sentences[0].text == "Short " + "x" * 1001 + " end."


# Every character that the spacing entries escape, and its escape: the white space and control
# characters of Python's own tables (str.isspace, category Cc) as \uXXXX, but for the four with
# short escapes, and the bar and backslash that MISC entries themselves use.
ESCAPES = {"\t": "\\t", "\n": "\\n", "\r": "\\r", " ": "\\s", "|": "\\p", "\\": "\\\\"}
ESCAPES |= {c: f"\\u{ord(c):04X}" for c in map(chr, range(0x3001))
            if (c.isspace() or unicodedata.category(c) == "Cc") and c not in ESCAPES}


@pytest.mark.parametrize("char, escape", ESCAPES.items(), ids=[f"U+{ord(c):04X}" for c in ESCAPES])
def test_every_escaped_character_is_written_and_read_back(char, escape):
    doc = Document.from_dict([[{"id": 1, "text": "a"}, {"id": 2, "text": "b"}]])
    first = doc.sentences[0].tokens[0]
    first.spaces_before, first.spaces_after = char, char * 2
    form = doc.to_dict()
    misc = f"SpacesAfter={escape}{escape}|SpacesBefore={escape}"
    assert form[0][0]["misc"] == misc
    again = Document.from_dict(form)
    token = again.sentences[0].tokens[0]
    assert (token.spaces_before, token.spaces_after, token.misc) == (char, char * 2, None)
    assert again.text == f"{char}a{char * 2}b "
    assert again.sentences[0].text == f"a{char * 2}b"

    conll = again.to_conll()
    lines = conll.split("\n")
    assert conll.splitlines() == lines and len(lines) == 4
    shown = " " if len(f"a{char}b".splitlines()) > 1 else char  # a line break reads as a space
    assert lines[1] == f"# text = a{shown * 2}b"
    assert lines[2].split("\t")[9] == misc
    assert conllu.parse(conll + "\n")[0][0]["misc"] == {"SpacesAfter": escape * 2, "SpacesBefore": escape}
    if char.isspace():
        assert violations(conll) == []
