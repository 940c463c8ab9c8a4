"""Text forms: JSON text and reprs of the dict form, format specifications, and CoNLL-U checked by
an independent reader (the conllu package)."""

import json

import conllu
import pytest

import _corvane
from checks.conllu_rules import violations
from fixtures.document_fixtures import rich_document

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
    assert comments_of(text) == [{"sent_id": "0", "text": "Juan vámonos\t\u00a0a|bMadrid"},
                                 {"sent_id": "1", "text": "Sí  |\\!"}]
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


# -- the CoNLL-U rules checker of the tests (conllu_rules.py) ----------------------------------

VALID_CONLLU = """# sent_id = s1
# text = Vámonos al mar!
1-2\tVámonos\t_\t_\t_\t_\t_\t_\t_\t_
1\tVamos\tir\tVERB\t_\tMood=Imp|Number=Plur|Person=1\t0\troot\t_\t_
2\tnos\tnosotros\tPRON\t_\tCase=Acc,Dat\t1\tobj\t_\t_
2.1\tellos\t_\t_\t_\t_\t_\t_\t_\t_
3-4\tal\t_\t_\t_\t_\t_\t_\t_\t_
3\ta\t_\t_\t_\t_\t1\tcase\t_\t_
4\tel\t_\t_\t_\t_\t5\tdet\t_\t_
5\tmar\t_\t_\t_\t_\t1\tobl\t_\tGloss=sea|SpaceAfter=No
6\t!\t_\t_\t_\t_\t1\tpunct\t_\tSpacesAfter=\\n\\u3000

# sent_id = s2
# text = Sí
1\tSí\t_\t_\t_\t_\t0\troot\t_\tSpaceAfter=No"""

# Each row: a text in VALID_CONLLU, what replaces it, and the violation that must be found.
BROKEN_CONLLU = [
    ("Gloss=sea", "Gloss=s\u2028ea", "a character that breaks lines"),
    ("\t_\t_\n4\tel", "\t_\n4\tel", "9 columns instead of 10"),
    ("\tobl\t_\t", "\tobl\t\t", "column 9 is empty"),
    ("\\n\\u3000", "\\n\u3000", "column 10 begins or ends with white space"),
    ("Case=Acc,Dat", "Case=Acc, Dat", "FEATS holds white space"),
    ("Mood=Imp|Number=Plur", "Number=Plur|Mood=Imp", "FEATS are not in alphabetical order"),
    ("Case=Acc,Dat", "NumType=Card|Number=Plur", "FEATS are not in alphabetical order"),
    ("Case=Acc,Dat", "Case=Dat,Acc", "FEATS values are not sorted and unique"),
    ("Case=Acc,Dat", "Case=<ROOT>", "FEATS pair is malformed"),
    ("Case=Acc,Dat", "Case=Acc|Case=Dat", "a feature is repeated"),
    ("Gloss=sea|", "Gloss=sea||", "MISC has an empty entry"),
    ("SpacesAfter=\\n", "SpaceAfter=Yes|SpacesAfter=\\n", "SpaceAfter has a value other than No"),
    ("SpacesAfter=\\n", "SpacesAfter=\\s|SpacesAfter=\\n", "MISC repeats SpacesAfter"),
    ("Gloss=sea", "=sea", "MISC entry has an empty name"),
    ("5\tmar", "7\tmar", "word 7 where word 5 is due"),
    ("3-4\tal", "4-3\tal", "does not cover two words or more"),
    ("3-4\tal", "4-5\tal", "is not right before its first word"),
    ("1\tSí\t", "1-2\tSí\t_\t_\t_\t_\t_\t_\t_\t_\n1\tSí\t", "range up to 2 runs past the last word 1"),
    ("2.1\tellos", "2.2\tellos", "not numbered in sequence"),
    ("2.1\tellos", "1.1\tellos", "does not follow word 1"),
    ("\t5\tdet", "\t9\tdet", "HEAD '9' names no word"),
    ("# sent_id = s2\n", "", "needs one well-formed sent_id"),
    ("# sent_id = s2", "# sent_id = s1", "sent_id 's1' is not unique"),
    ("# sent_id = s2", "# sent_id = s/2", "holds a slash"),
    ("# text = Sí\n", "", "needs one text comment"),
    ("# text = Sí", "# text = Sí ", "begins or ends with white space"),
    ("# text = Sí", "# text = Si", "the text does not go on with the form 'Sí'"),
    ("Gloss=sea|SpaceAfter=No", "Gloss=sea", "SpaceAfter=No is missing before '!'"),
    ("# text = Sí", "# text = Sí.", "the text holds more than the forms"),
    ("Vamos\tir\tVERB\t_\tMood=Imp|Number=Plur|Person=1\t0\troot\t_\t_",
     "Vamos\tir\tVERB\t_\tMood=Imp|Number=Plur|Person=1\t0\troot\t_\tSpaceAfter=No",
     "SpaceAfter=No on a word of a range"),
    ("ellos\t_\t_\t_\t_\t_\t_\t_\t_", "ellos\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No",
     "SpaceAfter=No on an empty node"),
    ("\\u3000\n\n", "\\u3000\n# late\n\n", "comments must come before the word lines"),
    ("\n\n# sent_id = s2", "\n\n\n# sent_id = s2", "more than one empty line between sentences"),
]


def test_the_conllu_checker_passes_a_valid_text():
    assert violations(VALID_CONLLU) == []
    assert conllu.parse(VALID_CONLLU + "\n")[0].metadata["text"] == "Vámonos al mar!"


@pytest.mark.parametrize("old, new, expected", BROKEN_CONLLU)
def test_the_conllu_checker_finds_every_broken_rule(old, new, expected):
    assert VALID_CONLLU.count(old) == 1
    found = violations(VALID_CONLLU.replace(old, new))
    assert any(expected in message for message in found), found
