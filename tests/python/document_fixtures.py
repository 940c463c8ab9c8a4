"""Small documents in the dict form, shared by the Python tests of the document bindings."""

import _corvane

# Two sentences with a multi-word token, an empty word, entities, morphemes, a manual expansion,
# enhanced dependencies and whitespace that needs escaping (TAB, no-break space, "|", "\").
RICH_SENTENCES = [
    [
        {"id": 1, "text": "Juan", "lemma": "Juan", "upos": "PROPN", "xpos": "NP",
         "feats": "Gender=Masc", "head": 2, "deprel": "nsubj", "ner": "S-PER",
         "misc": "SpacesBefore=\\s\\t"},
        {"id": (2, 3), "text": "vámonos", "misc": "SpacesAfter=\\t\\u00A0", "ner": "O"},
        {"id": 2, "text": "vamos", "lemma": "ir", "upos": "VERB", "head": 0, "deprel": "root",
         "morphemes": ["va", "mos"]},
        {"id": 3, "text": "nos", "lemma": "nosotros", "upos": "PRON", "head": 2,
         "deprel": "obj", "misc": "Gloss=us"},
        {"id": (3, 1), "text": "ellos", "upos": "PRON", "misc": "Zero=Yes"},
        {"id": 4, "text": "a|b", "lemma": "_", "head": 2, "deprel": "punct", "deps": "2:punct",
         "misc": "SpaceAfter=No|Translit=x\\y", "ner": "B-LOC", "multi_ner": ["B-LOC", "O"],
         "manual_expansion": True},
        {"id": 5, "text": "Madrid", "lemma": "Madrid", "upos": "PROPN", "head": 4,
         "deprel": "flat", "ner": "E-LOC"},
    ],
    [
        {"id": 1, "text": "Sí", "lemma": "sí", "upos": "INTJ", "head": 0, "deprel": "root",
         "misc": "SpacesAfter=\\s\\s\\p\\\\"},
        {"id": 2, "text": "!", "upos": "PUNCT", "head": 1, "deprel": "punct",
         "misc": "SpaceAfter=No"},
    ],
]


def rich_document():
    """The rich sentences with a coreference chain (a regular and a zero mention) and a tree."""
    doc = _corvane.Document.from_dict(RICH_SENTENCES)
    doc.coref = [_corvane.CorefChain(0, [_corvane.CorefMention(0, 0, 1),
                                         _corvane.CorefMention(0, (3, 1), (3, 1))], "Juan", 0)]
    leaf = _corvane.ConstituencyTree
    doc.sentences[1].constituency = leaf("ROOT", [leaf("INTJ", [leaf("Sí")]),
                                                  leaf("PUNCT", [leaf("!")])])
    return doc


def words_document(sentence_lengths):
    """One sentence per given length, of one-word tokens w1, w2, ...; each word's head is the
    word before it."""
    sentences = [
        [{"id": i, "text": f"w{i}", "head": i - 1, "deprel": "dep"} for i in range(1, n + 1)]
        for n in sentence_lengths
    ]
    return _corvane.Document.from_dict(sentences)
