"""Text forms: JSON text and reprs of the dict form, format specifications, and CoNLL-U checked by
an independent reader (the conllu package)."""

import json

import conllu
import pytest

import _corvane
from document_fixtures import rich_document

Document = _corvane.Document


def as_json_value(form):
    """The dict form as JSON shows it: tuples become lists."""
    return json.loads(json.dumps(form))


def test_document_json_text():
    doc = rich_document()
    text = repr(doc)
    assert text == json.dumps(doc.to_dict(), indent=2, ensure_ascii=False)
    assert "vámonos" in text and "\\u" not in text.replace("\\\\u00A0", "")
    assert json.loads(text)[0][1]["id"] == [2, 3]
    assert str(doc) == text and f"{doc}" == format(doc, "") == json.dumps(doc.to_dict(), ensure_ascii=False)
    assert json.loads(f"{doc}") == as_json_value(doc.to_dict())
    assert '"id": [2, 3]' in f"{doc}"
    assert (repr(Document()), f"{Document()}") == ("[]", "[]")


@pytest.mark.parametrize("spec", ["c", "C", "conllu", "CoNLL-U", "c!"])
def test_format_specifications_beginning_with_c_give_conllu(spec):
    doc = rich_document()
    assert format(doc, spec) == doc.to_conll()
    assert format(doc.sentences[1], spec) == doc.sentences[1].to_conll()
    assert f"{doc:{spec}}" == doc.to_conll()


def test_reprs_of_the_parts():
    doc = rich_document()
    sentence = doc.sentences[0]
    assert repr(sentence) == str(sentence) == format(sentence, "") == repr(sentence.to_dict())
    assert "'id': (2, 3)" in repr(sentence)
    token = sentence.tokens[1]
    assert repr(token) == repr(token.to_dict()) and repr(token).startswith("[{'id': (2, 3)")
    word = sentence.words[0]
    assert repr(word) == repr(word.to_dict()) == str(word)
    span = doc.ents[0]
    assert repr(span) == "{'text': 'Juan', 'type': 'PER', 'start_char': None, 'end_char': None}"
    assert format(sentence, "json") == repr(sentence.to_dict())


def test_conllu_of_an_empty_document():
    assert Document().to_conll() == "" and format(Document(), "c") == ""


def conllu_misc(misc):
    """A MISC value read the way the conllu package reads it."""
    if not misc:
        return None
    entries = {}
    for entry in misc.split("|"):
        key, _, value = entry.partition("=")
        entries[key] = value if "=" in entry else None
    return entries


def conllu_id(value):
    if isinstance(value, tuple):
        return (value[0], "-" if value[0] < value[1] else ".", value[1])
    return value


def expected_lines(doc):
    """What each CoNLL-U line must hold, from the dict form: the dict form writes the same
    spacing entries; CoNLL-U adds the morphemes to MISC."""
    for form in doc.to_dict():
        lines = []
        for entry in form:
            misc = entry.get("misc")
            if entry.get("morphemes"):
                misc = "|".join(filter(None, [misc, "Morphemes=" + ",".join(entry["morphemes"])]))
            lines.append({
                "id": conllu_id(entry["id"]), "form": entry["text"],
                "lemma": entry.get("lemma") or "_", "upos": entry.get("upos") or "_",
                "xpos": entry.get("xpos"), "head": entry.get("head"),  # the reader gives None for "_"
                "deprel": entry.get("deprel") or "_", "misc": conllu_misc(misc),
            })
        yield lines


def read_back(text):
    return [[{"id": t["id"], "form": t["form"], "lemma": t["lemma"], "upos": t["upos"],
              "xpos": t["xpos"], "head": t["head"], "deprel": t["deprel"], "misc": t["misc"]}
             for t in sentence] for sentence in conllu.parse(text)]


def comments_of(text):
    return [sentence.metadata for sentence in conllu.parse(text)]


def test_conllu_is_read_back_by_an_independent_reader():
    doc = rich_document()
    text = doc.to_conll()
    assert read_back(text) == list(expected_lines(doc))
    assert comments_of(text) == [{"sent_id": "0", "text": "Juanvámonosa|bMadrid"},
                                 {"sent_id": "1", "text": "Sí!"}]
    assert read_back(doc.sentences[1].to_conll()) == list(expected_lines(doc))[1:]


def test_conllu_of_a_document_with_offsets_and_awkward_values():
    text = "Dr. Tab\there"
    entries = [{"id": 1, "text": "Dr.", "lemma": "dr", "upos": "NOUN", "head": 0, "deprel": "root",
                "start_char": 0, "end_char": 3, "feats": "Abbr=Yes", "morphemes": ["Dr", "."]},
               {"id": 2, "text": "Tab", "head": 1, "deprel": "flat", "start_char": 4, "end_char": 7},
               {"id": 3, "text": "here", "head": 1, "deprel": "advmod", "start_char": 8,
                "end_char": 12, "misc": "Note=a\tb"}]
    doc = Document.from_dict([entries], text)
    written = doc.to_conll()
    lines = read_back(written)[0]  # a TAB inside a value is written as a space
    assert [(t["form"], t["misc"]) for t in lines] == [
        ("Dr.", {"Morphemes": "Dr,."}), ("Tab", {"SpacesAfter": "\\t"}),
        ("here", {"Note": "a b", "SpaceAfter": "No"})]
    assert conllu.parse(written)[0][0]["feats"] == {"Abbr": "Yes"}
