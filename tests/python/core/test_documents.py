"""Documents, sentences, tokens, words and spans as Python sees them: properties and setters,
None handling, equality, fresh objects and shared storage."""

import gc

import pytest

import _corvane
from checks.errors import raises_message
from fixtures.document_fixtures import rich_document

Document = _corvane.Document


def test_new_document_is_empty():
    doc = Document()
    assert (doc.text, doc.codepoint_count, doc.byte_offset(0)) == ("", 0, 0)
    assert (len(doc.sentences), doc.lang, doc.coref, doc.num_tokens, doc.num_words) == (
        0, None, [], 0, 0)
    assert Document(text="é").text == "é"
    for bad in (None, b"x", "\ud800"):
        with pytest.raises(TypeError):
            Document(bad)


def test_byte_offsets_count_code_points():
    doc = Document("aé€😀")
    assert doc.codepoint_count == 4
    assert [doc.byte_offset(i) for i in range(5)] == [0, 1, 3, 6, 10]
    with raises_message(IndexError, "^code point index is outside the document$"):
        doc.byte_offset(5)
    with pytest.raises(TypeError):
        doc.byte_offset(-1)


def test_counts_and_document_level_views():
    doc = rich_document()
    assert (doc.num_tokens, doc.num_words) == (6, 7)  # the empty word is not counted
    assert [w.text for w in doc.iter_words()] == ["Juan", "vamos", "nos", "a|b", "Madrid", "Sí", "!"]
    assert [t.text for t in doc.iter_tokens()] == ["Juan", "vámonos", "a|b", "Madrid", "Sí", "!"]
    # Without offsets a span joins its tokens with the later tokens' spaces_before.
    assert [(s.text, s.type) for s in doc.ents] == [("Juan", "PER"), ("a|bMadrid", "LOC")]
    assert doc.entities[1] == doc.ents[1]


def test_every_read_is_a_new_object_and_equality_is_identity_of_the_data():
    doc = rich_document()
    first, again = doc.sentences[0], doc.sentences[0]
    assert first == again and first is not again
    assert first.doc == doc and doc.sentences is not doc.sentences
    assert doc.sentences[0].words[0] == doc.sentences[0].tokens[0].words[0]
    assert doc.sentences[0] != doc.sentences[1]
    assert Document("x") != Document("x")
    hash(first)  # identity hash: no class defines __hash__
    for a, b in [(doc, 1), (doc, None), (first, doc.sentences[0].tokens[0]),
                 (first.tokens[0], first.words[0]), (doc.ents[0], first)]:
        with pytest.raises(TypeError):
            a == b  # noqa: B015
        with pytest.raises(TypeError):
            a != b  # noqa: B015


def test_views_keep_the_document_alive_and_share_changes():
    doc = rich_document()
    sentence = doc.sentences[0]
    word = sentence.words[0]
    del doc
    gc.collect()
    assert sentence.text.startswith("Juan") and word.text == "Juan"
    word.lemma = "juan"
    assert sentence.doc.sentences[0].words[0].lemma == "juan"


def test_sentence_properties():
    doc = rich_document()
    s = doc.sentences[0]
    assert (s.index, s.id, s.sent_id, s.speaker, s.doc_id) == (0, 0, "0", None, None)
    # Joined by the whitespace after each token (and before the next), none around the whole.
    assert s.text == "Juan vámonos\t\u00a0a|bMadrid"
    assert [w.text for w in s.words] == ["Juan", "vamos", "nos", "a|b", "Madrid"]
    assert [w.id for w in s.empty_words] == [(3, 1)]
    assert [w.id for w in s.all_words] == [1, 2, 3, (3, 1), 4, 5]
    assert [t.id for t in s.tokens] == [(1,), (2, 3), (4,), (5,)]
    assert [e.type for e in s.ents] == [e.type for e in s.entities] == ["PER", "LOC"]
    assert s.comments == [] and s.comments is not s.comments
    assert doc.sentences[1].constituency is not None and s.constituency is None


@pytest.mark.parametrize(
    "value, expected",
    [(None, None), (2, 2), (-2147483648, None), (2147483647, 2147483647), (2**31, TypeError),
     ("1", 1), (1.0, TypeError), (True, 1)],
)
def test_sentence_sentiment(value, expected):
    s = rich_document().sentences[0]
    if expected is TypeError:
        with pytest.raises(TypeError):
            s.sentiment = value
        assert s.sentiment is None
    else:
        s.sentiment = value
        assert s.sentiment == expected


def test_sentence_constituency_is_shared_not_copied():
    s = rich_document().sentences[0]
    tree = _corvane.ConstituencyTree("S", [_corvane.ConstituencyTree("x")])
    s.constituency = tree
    assert s.constituency == tree and s.constituency is not tree
    s.constituency = None
    assert s.constituency is None
    with pytest.raises(TypeError):
        s.constituency = "(S x)"


def test_document_language():
    doc = Document("x")
    for value, expected in [("en", "en"), ("", ""), (None, None)]:
        doc.lang = value
        assert doc.lang == expected
    with pytest.raises(TypeError):
        doc.lang = 1


def test_token_properties_and_setters():
    doc = rich_document()
    juan, mwt, punct = (doc.sentences[0].tokens[i] for i in range(3))
    assert (juan.id, mwt.id, mwt.is_mwt(), juan.is_mwt()) == ((1,), (2, 3), True, False)
    assert [w.parent == mwt for w in mwt.words] == [True, True]
    assert (juan.spaces_before, mwt.spaces_after, punct.spaces_after) == (" \t", "\t\xa0", "")
    assert (punct.misc, punct.ner, punct.multi_ner, punct.manual_expansion) == (
        "Translit=x\\y", "B-LOC", ["B-LOC", "O"], True)
    assert (juan.start_char, juan.end_char, juan.sent) == (None, None, doc.sentences[0])

    juan.text = "Juana"
    juan.misc = None
    juan.multi_ner = ("a", "b")
    juan.spaces_after = ""
    assert (juan.text, juan.misc, juan.multi_ner, juan.spaces_after) == ("Juana", None, ["a", "b"], "")
    for value in (True, None, False):
        juan.manual_expansion = value
        assert juan.manual_expansion is value
    bad = [("text", ""), ("manual_expansion", 1), ("manual_expansion", 0), ("multi_ner", "ab"),
           ("multi_ner", b"ab"), ("multi_ner", None), ("spaces_after", None), ("text", None),
           ("start_char", 1), ("id", (1,))]
    for name, value in bad:
        before = getattr(juan, name)
        with pytest.raises((TypeError, ValueError, AttributeError)) as caught:
            setattr(juan, name, value)
        if name == "text" and value == "":
            assert caught.type is ValueError and str(caught.value) == "a token must have non-empty text"
        assert getattr(juan, name) == before


def test_token_ner_changes_spans_only_when_rebuilt():
    doc = rich_document()
    token = doc.sentences[1].tokens[0]
    token.ner = "S-MISC"
    assert [s.type for s in doc.ents] == ["PER", "LOC"]
    doc.rebuild_entities()
    assert [s.type for s in doc.ents] == ["PER", "LOC", "MISC"]


def test_word_properties_and_setters():
    doc = rich_document()
    s = doc.sentences[0]
    vamos, empty = s.words[1], s.empty_words[0]
    assert (vamos.id, vamos.lemma, vamos.upos, vamos.pos, vamos.xpos, vamos.head) == (
        2, "ir", "VERB", "VERB", None, 0)
    assert (vamos.morphemes, vamos.manual_expansion, vamos.parent.id) == (["va", "mos"], None, (2, 3))
    assert (empty.id, empty.parent, empty.sent, empty.misc) == ((3, 1), None, s, "Zero=Yes")
    assert [a.chain.index for a in s.words[0].coref_chains] == [0]
    assert [a.is_start for a in empty.coref_chains] == [True]

    vamos.pos = "AUX"
    assert vamos.upos == "AUX"
    for name in ("lemma", "upos", "xpos", "feats", "deprel", "deps", "misc"):
        setattr(vamos, name, "v")
        assert getattr(vamos, name) == "v"
        setattr(vamos, name, None)
        assert getattr(vamos, name) is None
    for value, expected in [(None, None), (0, 0), (-2147483648, None), (7, 7)]:
        vamos.head = value
        assert vamos.head == expected
    vamos.morphemes = ["a"]
    assert vamos.morphemes == ["a"]
    with raises_message(ValueError, "^a word must have non-empty text$"):
        vamos.text = ""
    assert vamos.text == "vamos"
    for name, value in [("head", 2**31), ("head", 1.5), ("morphemes", "ab"), ("lemma", 1),
                        ("text", None), ("manual_expansion", True), ("coref_chains", [])]:
        with pytest.raises((TypeError, AttributeError)):
            setattr(vamos, name, value)


def test_the_root_word_is_read_only():
    root = _corvane.Document.from_dict([[{"id": 1, "text": "x", "head": 0, "deprel": "root"}]]
                                       ).sentences[0].dependencies[0][0]
    assert (root.id, root.text, root.lemma, root.head, root.parent) == (0, "ROOT", None, None, None)
    assert (root.morphemes, root.coref_chains, root.sent.index) == ([], [], 0)
    for name, value in [("text", ""), ("text", "x"), ("lemma", None), ("head", 1),
                        ("morphemes", []), ("misc", "x"), ("pos", "X")]:
        with raises_message(RuntimeError, "^the synthetic ROOT word is immutable$"):
            setattr(root, name, value)


def test_span_properties():
    doc = rich_document()
    per, loc = doc.ents
    assert (loc.text, loc.type, loc.start_char, loc.end_char) == ("a|bMadrid", "LOC", None, None)
    assert [t.text for t in loc.tokens] == ["a|b", "Madrid"]
    assert [w.text for w in loc.words] == ["a|b", "Madrid"]
    assert (loc.sent, loc.doc, per.pretty_print()) == (doc.sentences[0], doc, "<Span text=Juan;type=PER>")
    odd = Document.from_dict([[{"id": 1, "text": "a;b>", "ner": "S-X>"}]]).ents[0]
    assert odd.pretty_print() == "<Span text=a;b>;type=X>>"
    with pytest.raises(AttributeError):
        loc.text = "x"


def test_offsets_come_from_the_text():
    doc = Document.from_dict(
        [[{"id": 1, "text": "Hé", "start_char": 0, "end_char": 2, "ner": "S-X"},
          {"id": 2, "text": "!", "start_char": 2, "end_char": 3}]], text="Hé! ")
    token = doc.sentences[0].tokens[0]
    assert (token.start_char, token.end_char, token.words[0].start_char) == (0, 2, 0)
    assert (doc.sentences[0].tokens[1].spaces_after, doc.ents[0].end_char) == (" ", 2)


def test_coref_assignment_copies_chains_and_validates_them():
    doc = rich_document()
    chain = _corvane.CorefChain(5, [_corvane.CorefMention(1, 0, 2)], "Sí !")
    doc.coref = (chain,)
    stored = doc.coref[0]
    assert stored is not chain and stored.index == 5
    assert doc.coref[0] is doc.coref[0]  # the document's own chain object while it is alive
    assert [a.chain is stored for a in doc.sentences[1].words[1].coref_chains] == [True]
    assert doc.sentences[0].words[0].coref_chains == []  # the earlier attachments are gone
    for bad in (None, "x", [1], chain):
        with pytest.raises(TypeError):
            doc.coref = bad
    for mention, message in [
        (_corvane.CorefMention(2, 0, 1), "a coreference mention has an invalid sentence index"),
        (_corvane.CorefMention(0, 0, 9), "a coreference mention has an invalid word range"),
        (_corvane.CorefMention(0, (3, 2), (3, 2)), "a zero coreference mention has no matching empty word"),
    ]:
        with raises_message(IndexError, f"^{message}$"):
            doc.coref = [_corvane.CorefChain(0, [mention], "x")]


def test_no_constructors_no_attribute_dictionaries():
    doc = rich_document()
    for cls in (_corvane.Sentence, _corvane.Token, _corvane.Word, _corvane.Span):
        with pytest.raises(TypeError):
            cls()
    word = doc.sentences[0].words[0]
    with pytest.raises(AttributeError):
        word.color = "red"
    with pytest.raises(AttributeError):
        doc.text = "x"
    import weakref

    with pytest.raises(TypeError):
        weakref.ref(word)
