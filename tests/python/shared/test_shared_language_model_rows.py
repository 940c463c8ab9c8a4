"""Language-model rows computed once per pipeline. The tagger, the parser, the recognizer, the
sentiment classifier and the constituency parser of a pipeline usually carry the same character
language models; the first of them to read a sentence leaves its rows for the others, which
take them instead of computing them again. Taking must change nothing: the annotations are
those of every model computing its own rows, bit for bit."""

from __future__ import annotations

import numpy as np
import pytest

from fixtures.constituency_bundles import constituency_model
from fixtures.depparse_bundles import depparse_model
from fixtures.ner_bundles import ner_model
from fixtures.pos_bundles import pos_model, random_sentences
from fixtures.sentiment_bundles import sentiment_model

pytestmark = pytest.mark.usefixtures("one_torch_thread")

HIDDEN, EMB = 10, 6


def give_language_models(source, target, prefixes: tuple[str, str]) -> None:
    """Gives `target` the tagger's (`source`) language models under its own tensor prefixes."""
    for direction, prefix in zip(("forward", "backward"), prefixes):
        own = f"charmodel_{direction}."
        target.assets["charlm"][direction] = source.assets["charlm"][direction]
        for name, value in source.tensors.items():
            if name.startswith(own):
                target.tensors[prefix + name[len(own):]] = value


@pytest.fixture(scope="module")
def models(tmp_path_factory, corvane_testing):
    """A tagger, a parser, a recognizer, a sentiment classifier and a constituency parser with
    one pair of language models, in pipeline order. They are the plans of the testing module,
    which keeps its own cache of rows (the engine module keeps another) and reports its takes."""
    rng = np.random.default_rng(31)
    tagger = pos_model(rng, charlm=True, charlm_hidden=HIDDEN, charlm_emb=EMB)
    others = {
        "depparse": (depparse_model(rng, charlm=True, charlm_hidden=HIDDEN, charlm_emb=EMB),
                     ("charmodel_forward.", "charmodel_backward."),
                     corvane_testing.DepparsePlanProbe),
        "ner": (ner_model(rng, charlm=True, charlm_hidden=HIDDEN, charlm_emb=EMB),
                ("charmodel_forward.", "charmodel_backward."), corvane_testing.NERProbe),
        "sentiment": (sentiment_model(rng, charlm_forward=True, charlm_backward=True,
                                      charlm_hidden=HIDDEN, charlm_options={"emb": EMB}),
                      ("forward_charlm.", "backward_charlm."), corvane_testing.SentimentProbe),
        "constituency": (constituency_model(rng, charlm_hidden=(HIDDEN, HIDDEN), charlm_emb=EMB),
                         ("forward_charlm.", "backward_charlm."),
                         corvane_testing.ConstituencyPlanProbe),
    }
    root = tmp_path_factory.mktemp("shared")
    loaded = {"pos": corvane_testing.POSPlanProbe(tagger.write(root / "pos"))}
    for name, (content, prefixes, probe) in others.items():
        give_language_models(tagger, content, prefixes)
        loaded[name] = probe(str(content.write(root / name)))
    return loaded


def sentences() -> list[list[str]]:
    """Distinct sentences (a list read twice is left twice, which would blur the count)."""
    distinct = {tuple(s): None for s in random_sentences(np.random.default_rng(4), 30) if s}
    return [list(s) for s in distinct]


def run_all(models, texts) -> list:
    """Every model in pipeline order over the sentences, as a pipeline runs them; what each
    computes from the language models' rows."""
    tags = models["pos"].tag(texts)
    tagged = [[(word, None, upos, xpos) for word, (upos, xpos, _) in zip(words, sentence_tags)]
              for words, sentence_tags in zip(texts, tags)]
    return [tags,
            models["depparse"].encode(tagged),
            [models["ner"].tagger_input(words) for words in texts],
            models["sentiment"].logits(texts),
            models["constituency"].encode(texts, [[upos for upos, _, _ in t] for t in tags])]


def test_rows_left_by_the_first_reader_are_taken_by_every_other(models, corvane_testing):
    texts = sentences()
    capacity = corvane_testing.charlm_row_cache_capacity()
    hits = corvane_testing.charlm_row_cache_hits
    try:
        corvane_testing.set_charlm_row_cache_capacity(0)  # off: every model computes its rows
        before = hits()
        computed = run_all(models, texts)
        assert hits() == before

        corvane_testing.set_charlm_row_cache_capacity(capacity)
        before = hits()
        shared = run_all(models, texts)
        # The tagger computes both directions; the recognizer, the classifier and the
        # constituency parser take both, the parser continues the backward rows.
        assert hits() - before == 7 * len(texts)
        assert shared == computed

        # Every entry went with its last take: the recognizer alone finds nothing left.
        before = hits()
        for words in texts:
            models["ner"].tagger_input(words)
        assert hits() == before
    finally:
        corvane_testing.set_charlm_row_cache_capacity(capacity)


def test_a_model_never_takes_the_rows_it_left(models, corvane_testing):
    """A sentence the first reader reads twice is computed twice, and both times its rows are
    left for the others, who find them all."""
    text = sentences()[0]
    capacity = corvane_testing.charlm_row_cache_capacity()
    hits = corvane_testing.charlm_row_cache_hits
    try:
        corvane_testing.set_charlm_row_cache_capacity(0)  # empties it
        corvane_testing.set_charlm_row_cache_capacity(capacity)
        before = hits()
        twice = run_all(models, [text, text])
        assert hits() - before == 2 * 7
        assert all(part[0] == part[1] for part in twice)
    finally:
        corvane_testing.set_charlm_row_cache_capacity(capacity)


def test_rows_no_one_took_go_when_their_model_is_called_again(models, corvane_testing):
    """Rows left for lists that no later model reads (the recognizer reads a sentence's tokens,
    which differ from its words where a token splits) go as the model that left them is called
    again; the rows of that new call stay for the others."""
    texts = sentences()
    first, second = texts[:5], texts[5:10]
    capacity = corvane_testing.charlm_row_cache_capacity()
    hits = corvane_testing.charlm_row_cache_hits
    try:
        corvane_testing.set_charlm_row_cache_capacity(0)  # empties it
        corvane_testing.set_charlm_row_cache_capacity(capacity)
        models["pos"].tag(first)
        models["pos"].tag(second)
        before = hits()
        for words in first:
            models["ner"].tagger_input(words)
        assert hits() == before
        for words in second:
            models["ner"].tagger_input(words)
        assert hits() - before == 2 * len(second)
    finally:
        corvane_testing.set_charlm_row_cache_capacity(capacity)
