"""Every processor with a model, in one pipeline, as users run it: single texts and
``bulk_process`` of 100 mixed documents over the tests' model directory, with each annotation
layer checked for presence and consistency, the text forms read back, and four Python threads
sharing the pipeline.

The processors and their checks are one table (``LAYERS``): a processor joins the pipeline by
adding its row. Where a processor has a method of its own for one item (``tag``, ``classify``,
``parse``, ``segment``, ``lemmatize``, ``identify``), the check compares the document with it,
which catches batching and storing faults that a presence check would miss.
"""

from __future__ import annotations

import shutil
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Callable

import conllu
import pytest

import _corvane
from checks.errors import raises_message
from fixtures.end_to_end_texts import LANGUAGE_TEXTS, mixed_texts
from fixtures.mwt_bundles import PIPELINE_EXPANSIONS
from fixtures.pipeline_models import LANGUAGE, REAL_MODELS, write_pipeline_models
from fixtures.pos_bundles import leave_tags_out, pipeline_pos_model
from fixtures.tokenizer_bundles import write_rule_tokenizer_bundle

# An order the processors' requirements accept. Language identification follows the tokenizer,
# which builds new documents in its own bundle's language; multi-word-token expansion rebuilds
# the document, so the layers that do not survive a rebuild come after it.
ORDER = ["tokenize", "langid", "mwt", "pos", "lemma", "depparse", "ner", "sentiment",
         "constituency", "coref", "morphseg"]
PACKAGES = {"lemma": "tagged"}  # the lemmatizer that reads the tagger's UPOS
LANGUAGES = {"de", "en", "fr"}
# The test tokenizer marks tokens that end in these letters as multi-word tokens: the
# expander's dictionary words ("cannot", "gonna", "wanna") and, through its small random
# sequence-to-sequence model, many others.
MWT_ENDINGS = "ta"


@dataclass
class Run:
    """What a layer check may consult: the pipeline's processors by name, and their answers
    for one item, remembered (words repeat across the documents)."""
    processors: dict[str, _corvane.Processor]
    answers: dict = field(default_factory=dict)

    def ask(self, processor: str, method: str, *item):
        key = (processor, method, *(tuple(part) if isinstance(part, list) else part for part in item))
        if key not in self.answers:
            self.answers[key] = getattr(self.processors[processor], method)(*item)
        return self.answers[key]


# -- layer checks -------------------------------------------------------------------------------

def check_tokens(doc: _corvane.Document, run: Run) -> None:
    text = doc.text
    covered = [False] * len(text)
    previous_end = 0
    for sentence in doc.sentences:
        tokens = list(sentence.tokens)
        assert tokens, "a sentence without tokens"
        assert sentence.text == text[tokens[0].start_char:tokens[-1].end_char]
        assert "\n\n" not in sentence.text, "a sentence spans two paragraphs"
        next_id = 1
        for token in tokens:
            assert previous_end <= token.start_char < token.end_char
            assert text[token.start_char:token.end_char] == token.text
            covered[token.start_char:token.end_char] = [True] * (token.end_char - token.start_char)
            previous_end = token.end_char
            words = list(token.words)
            assert words, f"token {token.text!r} has no words"
            assert [w.id for w in words] == list(range(next_id, next_id + len(words)))
            ends = (words[0].id,) if len(words) == 1 else (words[0].id, words[-1].id)
            assert token.id == ends
            next_id += len(words)
        assert [w.id for w in sentence.words] == list(range(1, next_id))
    lost = [c for c, inside in zip(text, covered) if not inside and not c.isspace()]
    assert not lost, f"characters outside every token: {lost}"


def check_language(doc: _corvane.Document, run: Run) -> None:
    assert doc.lang in LANGUAGES
    # An empty document keeps the language the tokenizer gave it.
    expected = run.processors["langid"].identify(doc.text) if doc.text else LANGUAGE
    assert doc.lang == expected


def check_expansions(doc: _corvane.Document, run: Run) -> None:
    for token in doc.iter_tokens():
        assert "MWT=Yes" not in (token.misc or "").split("|"), "a marked token was not expanded"
        # A marked contraction takes the dictionary's words (the test tokenizer leaves a
        # paragraph's last token unmarked, so not every contraction is expanded).
        if token.is_mwt() and token.text.lower() in PIPELINE_EXPANSIONS:
            assert [w.text.lower() for w in token.words] == \
                PIPELINE_EXPANSIONS[token.text.lower()].split()
        assert token.is_mwt() == (len(token.words) > 1)


def check_tags(doc: _corvane.Document, run: Run) -> None:
    for word in doc.iter_words():
        assert word.upos and word.xpos, f"word {word.text!r} is untagged"
        assert word.upos == word.pos


def check_lemmas(doc: _corvane.Document, run: Run) -> None:
    for word in doc.iter_words():
        assert word.lemma, f"word {word.text!r} has no lemma"
        assert word.lemma == run.ask("lemma", "lemmatize", word.text, word.upos)


def check_dependencies(doc: _corvane.Document, run: Run) -> None:
    for sentence in doc.sentences:
        words = list(sentence.words)
        heads = [w.head for w in words]
        assert all(w.deprel for w in words), "a word without a relation"
        assert all(0 <= h <= len(words) for h in heads)
        # A tree: exactly one word under the root, and every word reaches the root.
        assert heads.count(0) == 1, f"heads {heads}"
        for word in range(1, len(words) + 1):
            seen = set()
            while word != 0:
                assert word not in seen, f"a cycle in heads {heads}"
                seen.add(word)
                word = heads[word - 1]
        assert [(h.id, r, d.id) for h, r, d in sentence.dependencies] == \
            [(w.head, w.deprel, w.id) for w in words]


def assert_bioes(tags: list[str]) -> None:
    """Every entity is S-X alone, or B-X, I-X..., E-X; everything else is O."""
    open_type = None
    for tag in tags:
        if open_type is None:
            assert tag == "O" or tag[:2] in ("B-", "S-") and len(tag) > 2, f"malformed tags {tags}"
            if tag.startswith("B-"):
                open_type = tag[2:]
        else:
            assert tag in ("I-" + open_type, "E-" + open_type), f"malformed tags {tags}"
            if tag.startswith("E-"):
                open_type = None
    assert open_type is None, f"an entity left open in {tags}"


def check_entities(doc: _corvane.Document, run: Run) -> None:
    tag = run.processors["ner"].tag
    spans = []
    for sentence in doc.sentences:
        tokens = list(sentence.tokens)
        tags = [token.ner for token in tokens]
        assert tags == tag([token.text for token in tokens])
        assert [token.multi_ner for token in tokens] == [[t] for t in tags]
        assert_bioes(tags)
        start = None
        for i, t in enumerate(tags):
            if t[0] in "SB":
                start = i
            if t[0] in "SE":
                spans.append((sentence.index, tokens[start].start_char, tokens[i].end_char, t[2:]))
    found = [(e.sent.index, e.start_char, e.end_char, e.type) for e in doc.entities]
    assert found == spans
    for entity in doc.entities:
        assert entity.text == doc.text[entity.start_char:entity.end_char]
        assert [t.text for t in entity.tokens] == \
            [t.text for t in entity.sent.tokens if entity.start_char <= t.start_char < entity.end_char]


def check_sentiment(doc: _corvane.Document, run: Run) -> None:
    classify = run.processors["sentiment"].classify
    for sentence in doc.sentences:
        assert sentence.sentiment == classify([t.text for t in sentence.tokens])
        assert sentence.sentiment in range(3)


def preterminals(tree: _corvane.ConstituencyTree) -> list[tuple[str, str]]:
    if tree.is_preterminal():
        return [(tree.label, tree.children[0].label)]
    return [pair for child in tree.children for pair in preterminals(child)]


def sentence_items(sentence) -> tuple[tuple[str, ...], tuple[str, ...]]:
    # The test parser reads XPOS; it reads a word the tagger left without one as "_".
    words = sentence.words
    return tuple(w.text for w in words), tuple(w.xpos or "_" for w in words)


def parse_together(documents, run: Run) -> None:
    # Parsing sentence by sentence costs ten times more than parsing them together, so the
    # checks ask the parser once for every sentence of the documents.
    items = list(dict.fromkeys(sentence_items(s) for d in documents for s in d.sentences))
    if items:
        trees = run.processors["constituency"].parse_many([w for w, _ in items], [t for _, t in items])
        run.answers.update({("constituency", "parse", *item): tree for item, tree in zip(items, trees)})


def check_trees(doc: _corvane.Document, run: Run) -> None:
    for sentence in doc.sentences:
        words, tags = sentence_items(sentence)
        tree = sentence.constituency
        assert tree is not None, "a sentence without a tree"
        assert tree.leaf_labels() == list(words)
        assert preterminals(tree) == list(zip(tags, words))
        assert str(tree) == str(run.ask("constituency", "parse", list(words), list(tags)))


def check_chains(doc: _corvane.Document, run: Run) -> None:
    sentences = list(doc.sentences)
    words = [w.text for sentence in sentences for w in sentence.words]
    ids = [sentence.index for sentence in sentences for _ in sentence.words]
    if "coref_plan" not in run.answers:
        run.answers["coref_plan"] = _corvane.CorefPlan(run.processors["coref"].bundle_path)
    predicted = run.answers["coref_plan"].resolve(words, ids)
    assert not any(predicted.zero_words), "the test model predicts no zero anaphora"
    chains = list(doc.coref)
    assert [c.index for c in chains] == list(range(len(predicted.word_clusters)))
    first_word = [sum(len(s.words) for s in sentences[:k]) for k in range(len(sentences))]
    attached = {}  # (sentence, word position) -> the chains that cover the word
    for chain, spans in zip(chains, predicted.span_clusters, strict=True):
        mentions = [(m.sentence, m.start_word, m.end_word) for m in chain.mentions]
        # Every mention lies inside its sentence, and the chain holds the predicted spans.
        for sentence, start, end in mentions:
            assert 0 <= start < end <= len(sentences[sentence].words)
            for position in range(start, end):
                attached.setdefault((sentence, position), []).append(chain.index)
        assert sorted((first_word[s] + a, first_word[s] + b) for s, a, b in mentions) == \
            sorted(map(tuple, spans))
        sentence, start, end = mentions[chain.representative_index]
        assert chain.representative_text == " ".join(
            w.text for w in list(sentences[sentence].words)[start:end])
    for sentence in sentences:
        for position, word in enumerate(sentence.words):
            assert sorted(a.chain.index for a in word.coref_chains) == \
                sorted(attached.get((sentence.index, position), []))


def check_morphemes(doc: _corvane.Document, run: Run) -> None:
    for word in doc.iter_words():
        assert word.morphemes, f"word {word.text!r} has no morphemes"
        assert word.morphemes == run.ask("morphseg", "segment", word.text)


@dataclass
class Layer:
    """The check of the layer a processor adds, and optionally what the check asks of the
    processor, asked for all documents at once."""
    check: Callable[[_corvane.Document, Run], None]
    ask_together: Callable[[list, Run], None] | None = None


# The processors of the whole-pipeline tests, each with the check of the layer it adds.
LAYERS: dict[str, Layer] = {
    "tokenize": Layer(check_tokens),
    "langid": Layer(check_language),
    "mwt": Layer(check_expansions),
    "pos": Layer(check_tags),
    "lemma": Layer(check_lemmas),
    "depparse": Layer(check_dependencies),
    "ner": Layer(check_entities),
    "sentiment": Layer(check_sentiment),
    "constituency": Layer(check_trees, parse_together),
    "coref": Layer(check_chains),
    "morphseg": Layer(check_morphemes),
}
PROCESSORS = [name for name in ORDER if name in LAYERS]


# -- whole-document forms -----------------------------------------------------------------------

def snapshot(doc: _corvane.Document):
    """Everything the document holds, as plain values, to compare documents by content."""
    return {
        "text": doc.text,
        "lang": doc.lang,
        "words": doc.to_dict(),
        "sentences": [(s.text, s.sent_id, s.sentiment,
                       None if s.constituency is None else str(s.constituency))
                      for s in doc.sentences],
        "entities": [(e.sent.index, e.start_char, e.end_char, e.type, e.text) for e in doc.entities],
        "coref": [(c.index, c.representative_text, c.representative_index,
                   [(m.sentence, m.start_word, m.end_word) for m in c.mentions])
                  for c in doc.coref],
    }


def check_conllu(doc: _corvane.Document) -> None:
    parsed = conllu.parse(doc.to_conll() + "\n") if doc.sentences else []
    assert len(parsed) == len(doc.sentences)
    for lines, sentence in zip(parsed, doc.sentences):
        assert lines.metadata["text"] == sentence.text
        ranges = [(line["id"][0], line["id"][2], line["form"]) for line in lines
                  if isinstance(line["id"], tuple)]
        assert ranges == [(t.id[0], t.id[1], t.text) for t in sentence.tokens if len(t.id) > 1]
        words = [line for line in lines if isinstance(line["id"], int)]
        assert [w["id"] for w in words] == [w.id for w in sentence.words]
        for line, word in zip(words, sentence.words):
            assert line["form"] == word.text
            for key in ("lemma", "upos", "xpos", "deprel"):  # "_" stands for no value
                written = getattr(word, key) or "_"
                # The conllu package reads an XPOS of "_" back as None.
                assert line[key] == (None if key == "xpos" and written == "_" else written), key
            assert line["head"] == word.head
            assert line["feats"] == (None if word.feats in (None, "_") else dict(
                item.split("=", 1) for item in word.feats.split("|")))


def without_chains(dict_form: list) -> list:
    """The dict form without the words' coreference attachments, which it writes but never
    reads back (nor does it carry sentiment or trees)."""
    return [[{key: value for key, value in entry.items() if key != "coref_chains"}
             for entry in sentence] for sentence in dict_form]


def check_documents(documents: list, run: Run) -> None:
    """Every layer of every document, its CoNLL-U read back and its dict form round-tripped."""
    for name in run.processors:
        if LAYERS[name].ask_together:
            LAYERS[name].ask_together(documents, run)
    for doc in documents:
        for name in run.processors:
            LAYERS[name].check(doc, run)
        check_conllu(doc)
        again = _corvane.Document.from_dict(doc.to_dict(), text=doc.text)
        assert again.to_dict() == without_chains(doc.to_dict())
        assert [(e.start_char, e.end_char, e.type) for e in again.entities] == \
            [(e.start_char, e.end_char, e.type) for e in doc.entities]


# -- fixtures -----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def end_to_end_models(tmp_path_factory):
    """The tests' model directory, its tokenizer replaced by one that marks multi-word tokens."""
    directory = tmp_path_factory.mktemp("end_to_end_models")
    language_dir = write_pipeline_models(directory)
    shutil.rmtree(language_dir / "tokenize")
    write_rule_tokenizer_bundle(language_dir / "tokenize", mwt_endings=MWT_ENDINGS,
                                language=LANGUAGE)
    return directory


@pytest.fixture(scope="module")
def pipeline(end_to_end_models, one_torch_thread):
    return _corvane.Pipeline(LANGUAGE, processors=PROCESSORS, package=PACKAGES,
                             model_dir=end_to_end_models)


@pytest.fixture(scope="module")
def run(pipeline):
    return Run({p.name: p for p in pipeline.processors})


@pytest.fixture(scope="module")
def texts():
    return mixed_texts()


@pytest.fixture(scope="module")
def one_at_a_time(pipeline, texts):
    return [snapshot(pipeline(text)) for text in texts]


# -- tests --------------------------------------------------------------------------------------

def test_every_processor_with_a_model_is_in_the_pipeline():
    # A processor whose model the engine runs must be part of the whole-pipeline tests.
    assert set(REAL_MODELS) <= set(LAYERS)
    assert set(LAYERS) <= set(ORDER)


def test_single_texts_carry_every_layer(pipeline, run):
    documents = [pipeline(text) for text, _ in LANGUAGE_TEXTS]
    assert [doc.lang for doc in documents] == [language for _, language in LANGUAGE_TEXTS]
    check_documents(documents, run)
    doc = pipeline("I cannot stay.\n\nThey gonna go, we wanna eat!")
    check_documents([doc], run)
    assert len(doc.sentences) == 2
    expanded = [[w.text for w in t.words] for t in doc.iter_tokens() if t.text in PIPELINE_EXPANSIONS]
    assert expanded == [["can", "not"], ["gon", "na"], ["wan", "na"]]


def test_bulk_process_of_mixed_documents(pipeline, run, texts, one_at_a_time):
    documents = pipeline.bulk_process(texts)
    assert [d.text for d in documents] == texts
    check_documents(documents, run)
    # Batching across documents changes nothing.
    assert [snapshot(d) for d in documents] == one_at_a_time
    # The mix holds what it should: several languages, multi-word tokens, entities, documents
    # without sentences and documents of many sentences.
    assert {d.lang for d in documents} == LANGUAGES
    assert any(t.is_mwt() for d in documents for t in d.iter_tokens())
    assert any(d.entities for d in documents)
    assert any(d.coref for d in documents)
    assert any(not d.sentences for d in documents)
    assert max(len(d.sentences) for d in documents) >= 10


def test_the_empty_text(end_to_end_models, one_torch_thread):
    # Every processor takes an empty document, alone or inside a list: it gets no sentences,
    # keeps its language (language identification has no character to read) and the other
    # documents of the list are annotated as usual.
    pipeline = _corvane.Pipeline(LANGUAGE, processors=PROCESSORS, package=PACKAGES,
                                 model_dir=end_to_end_models)
    documents = pipeline.bulk_process(["", "Hello there.", ""])
    assert [len(d.sentences) for d in documents] == [0, 1, 0]
    assert (pipeline("").text, len(pipeline("").sentences)) == ("", 0)
    assert snapshot(documents[1]) == snapshot(pipeline("Hello there."))
    check_documents(documents, Run({p.name: p for p in pipeline.processors}))
    if "langid" in PROCESSORS:
        identifier = next(p for p in pipeline.processors if p.name == "langid")
        with raises_message(_corvane.LangIDModelError, "^language identification requires non-empty text$"):
            identifier.identify("")


def test_four_threads_share_one_pipeline(pipeline, texts, one_at_a_time):
    # The interpreter lock is released while the pipeline runs: four threads process the texts
    # at once, each one at a time and in lists, and get what one thread got.
    start = threading.Barrier(4)

    def work(part: int):
        start.wait()
        mine = list(range(part, len(texts), 4))
        singles = {i: snapshot(pipeline(texts[i])) for i in mine}
        lists = pipeline.bulk_process([texts[i] for i in mine])
        return singles, dict(zip(mine, map(snapshot, lists)))

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(work, range(4)))
    seen = 0
    for singles, lists in results:
        for i, value in singles.items():
            assert value == one_at_a_time[i], f"text {i} one at a time"
            assert lists[i] == one_at_a_time[i], f"text {i} in a list"
            seen += 1
    assert seen == len(texts)


# -- words the tagger leaves without tags -------------------------------------------------------

# The processors that read the tagger's tags (the lemmatizer its UPOS, the dependency parser
# UPOS and XPOS, the test's constituency parser XPOS), after those they need.
TAG_READERS = ["tokenize", "mwt", "pos", "lemma", "depparse", "constituency"]
UNTAGGED = "quickly"


@pytest.fixture(scope="module")
def untagging_models(tmp_path_factory):
    """The tests' models for TAG_READERS, with a tagger that predicts "_" for every tag of the
    word UNTAGGED, and so leaves it without UPOS, XPOS and FEATS."""
    directory = tmp_path_factory.mktemp("untagging_models")
    language_dir = write_pipeline_models(directory, TAG_READERS)
    shutil.rmtree(language_dir / "pos")
    content = pipeline_pos_model()
    leave_tags_out(content, [UNTAGGED])
    content.write(language_dir / "pos", language=LANGUAGE)
    return directory


def test_words_left_without_tags_are_annotated_in_lists(untagging_models, one_torch_thread, texts):
    pipeline = _corvane.Pipeline(LANGUAGE, processors=TAG_READERS, package=PACKAGES,
                                 model_dir=untagging_models)
    untagged = f"The dog runs {UNTAGGED}. It ran {UNTAGGED} and {UNTAGGED}!"
    good = [text for text in texts if UNTAGGED not in text]
    assert len(good) == 100
    documents = pipeline.bulk_process(good[:50] + [untagged] + good[50:])
    assert len(documents) == 101
    left_out = documents[50]
    assert left_out.text == untagged
    words = list(left_out.iter_words())
    assert [(w.upos, w.xpos, w.feats) for w in words if w.text == UNTAGGED] == [(None, None, None)] * 3
    assert all(w.upos for d in documents for w in d.iter_words() if w.text != UNTAGGED)
    # Every layer after the tagger is there and agrees with the processors' own methods; the
    # document is annotated in the list as it is alone.
    check_documents(documents, Run({p.name: p for p in pipeline.processors if p.name != "pos"}))
    assert snapshot(left_out) == snapshot(pipeline(untagged))
    for sentence in left_out.sentences:
        assert ("_", UNTAGGED) in preterminals(sentence.constituency)
