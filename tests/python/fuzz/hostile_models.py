"""The models of the hostile-bundle fuzz test, one row each: the good bundle that the mutations
start from (written by the model's own bundle generator), the processor that loads it, the
steps that run it on a few texts, documents and plain inputs, and the error types it may raise
besides ``ModelBundleError``.

The good bundles turn on as much of each model as the generators offer (several layers,
dictionaries, character language models, copying and beam search), so that the mutations reach
as much of the loading and running code as they can. A row is also what isolated_runs.py runs
in a child process: it must stay importable without torch.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import numpy as np

from fixtures.constituency_bundles import constituency_model
from fixtures.depparse_bundles import depparse_model
from fixtures.langid_bundles import langid_config, write_langid_bundle
from fixtures.lemma_bundles import PIPELINE_DICTIONARY, UPOS_TAGS, lemma_model
from fixtures.model_fixtures import ModelContent, read_bundle
from fixtures.morphseg_bundles import morphseg_model
from fixtures.mwt_bundles import PIPELINE_EXPANSIONS, classifier_expander, seq2seq_expander
from fixtures.ner_bundles import BIOES_TAGS, COARSE_TAGS, SPECIAL_TAGS, ner_model
from fixtures.pos_bundles import pos_model
from fixtures.sentiment_bundles import sentiment_model
from fixtures.tokenizer_bundles import (DEFAULT_FEATURES, STRUCTURAL_FEATURES, tokenizer_config,
                                        write_tokenizer_bundle)

Step = tuple[str, Callable[[Any], Any]]


@dataclass(frozen=True)
class ModelRow:
    processor: str  # the processor class of the engine's module
    content: Callable[[Path], ModelContent]  # the good bundle's content (given a scratch directory)
    calls: Callable[[Any], list[Step]]  # the steps to run on a loaded processor
    errors: tuple[str, ...]  # the error types the model may raise besides ModelBundleError
    # Standard error types the model documents for some failures, each with a pattern its
    # message must match (searched).
    standard_errors: tuple[tuple[str, str], ...] = ()

    def load(self, corvane: Any, path: str) -> Any:
        return getattr(corvane, self.processor)(path)


# -- inputs ----------------------------------------------------------------------------------

# Texts with characters no vocabulary knows, an empty one, two paragraphs and a long one.
TEXTS = ["The cat can't sit on the mat. It ran away!", "",
         "Über café naïve 中文 😀 ж, 12.5 € on 2024-01-02.\n\nA new paragraph gonna end",
         "word " * 60]
# Language identification refuses the empty text.
NONEMPTY_TEXTS = [text for text in TEXTS if text]
# The tokenizer's labels are asked of one paragraph at a time.
PARAGRAPHS = [text for text in TEXTS if "\n\n" not in text]

# (text, UPOS, XPOS, marked as a multi-word token)
SENTENCES = [
    [("The", "DET", "DT", False), ("cat", "NOUN", "NN", False), ("cannot", "VERB", "MD", True),
     ("sit", "VERB", "VB", False), (".", "PUNCT", ".", False)],
    [("Über", "ADP", "IN", False), ("café", "NOUN", "NN", False), ("中文", "PROPN", "NNP", False),
     ("😀", "SYM", "SYM", False), ("gonna", "VERB", "VBG", True), ("naïve", "ADJ", "JJ", False),
     ("!", "PUNCT", ".", False)],
    [("a", "DET", "DT", False)],
]
WORDS = [[word[0] for word in sentence] for sentence in SENTENCES]
XPOS = [[word[2] for word in sentence] for sentence in SENTENCES]


def tagged_document(corvane: Any, sentences=SENTENCES) -> Any:
    """The sentences as one document with UPOS and XPOS tags, the marked tokens carrying
    "MWT=Yes"."""
    return corvane.Document.from_dict([
        [{"id": i + 1, "text": text, "upos": upos, "xpos": xpos,
          **({"misc": "MWT=Yes"} if marked else {})}
         for i, (text, upos, xpos, marked) in enumerate(sentence)]
        for sentence in sentences])


# One sentence of 40 words: batches of words past the LSTM kernel's row limit run on libtorch's
# LSTM.
LONG_SENTENCE = SENTENCES[0] * 8


def document_steps(corvane: Any, make: Callable[[], Any],
                   make_long: Callable[[], Any] | None = None) -> list[Step]:
    """``process`` of one document and ``bulk_process`` of three (an empty one among them), and
    ``process`` of a long document when given; the results are converted to their dict form,
    which reads every string the model stored."""
    steps = [
        ("process", lambda p: p.process(make()).to_dict()),
        ("bulk_process", lambda p: [d.to_dict() for d in
                                    p.bulk_process([make(), corvane.Document(""), make()])]),
    ]
    if make_long is not None:
        steps.append(("process_long", lambda p: p.process(make_long()).to_dict()))
    return steps


def text_steps(corvane: Any, texts: list[str] = TEXTS) -> list[Step]:
    return [("process", lambda p: p.process(corvane.Document(TEXTS[2])).to_dict()),
            ("bulk_process", lambda p: [d.to_dict() for d in
                                        p.bulk_process([corvane.Document(t) for t in texts])])]


def word_steps(corvane: Any) -> list[Step]:
    return document_steps(corvane, lambda: tagged_document(corvane),
                          lambda: tagged_document(corvane, [LONG_SENTENCE]))


# -- rows ------------------------------------------------------------------------------------

# Sentences in the coreference model's word pieces, with words it splits and does not know.
COREF_SENTENCES = [
    [("Mary", "PROPN", "NNP", False), ("saw", "VERB", "VBD", False), ("her", "PRON", "PRP", False),
     ("house", "NOUN", "NN", False), (".", "PUNCT", ".", False)],
    [("She", "PRON", "PRP", False), ("walked", "VERB", "VBD", False), ("to", "ADP", "IN", False),
     ("it", "PRON", "PRP", False), ("with", "ADP", "IN", False), ("John", "PROPN", "NNP", False),
     ("Über", "X", "FW", False), ("😀", "SYM", "SYM", False)],
]


def _coref() -> ModelContent:
    from fixtures.aoti_models import TEST_ENCODER, process_package
    from fixtures.coref_bundles import coref_model

    return coref_model(_rng(35), process_package("encoder", TEST_ENCODER), use_zeros=True,
                       singletons=True, hidden_layers=2)


def _langid(directory: Path) -> ModelContent:
    return read_bundle(write_langid_bundle(directory, config=langid_config(num_layers=2)))


def _tokenizer(directory: Path) -> ModelContent:
    config = tokenizer_config(feat_funcs=DEFAULT_FEATURES + list(STRUCTURAL_FEATURES),
                              use_dictionary=True, num_dict_feat=2)
    return read_bundle(write_tokenizer_bundle(directory, config=config,
                                              lexicon=["can't", "new york", "gonna", "café"]))


def _rng(seed: int) -> np.random.Generator:
    return np.random.default_rng(seed)


ROWS: dict[str, ModelRow] = {
    "langid": ModelRow(
        "LangIDProcessor", _langid,
        lambda corvane: [("identify", lambda p: [p.identify(t) for t in NONEMPTY_TEXTS]),
                         ("identify_many", lambda p: p.identify_many(NONEMPTY_TEXTS)),
                         *text_steps(corvane, NONEMPTY_TEXTS)],
        ("LangIDModelError",)),
    "tokenize": ModelRow(
        "TokenizeProcessor", _tokenizer,
        lambda corvane: [("predict_labels", lambda p: [p.predict_labels(t) for t in PARAGRAPHS]),
                         *text_steps(corvane)],
        ("TokenizerModelError",)),
    # The sequence-to-sequence expander decodes with a beam, the lemmatizer greedily in batches.
    "mwt": ModelRow(
        "MWTProcessor",
        lambda _: seq2seq_expander(_rng(25), expansions=PIPELINE_EXPANSIONS, copy=True,
                                   beam_size=2, layers=2),
        lambda corvane: [("expand", lambda p: [p.expand(w) for w in ("cannot", "zzz", "Über", "a")]),
                         *word_steps(corvane)],
        ("MWTModelError", "Seq2SeqModelError")),
    "mwt-pieces": ModelRow(
        "MWTProcessor",
        lambda _: classifier_expander(_rng(26), expansions=PIPELINE_EXPANSIONS, ensemble_dict=True,
                                      layers=2),
        lambda corvane: [("expand", lambda p: [p.expand(w) for w in ("cannot", "zzz", "Über", "a")]),
                         *word_steps(corvane)],
        # A bundle whose configuration no longer asks for exact pieces is read as a
        # sequence-to-sequence expander.
        ("MWTModelError", "Seq2SeqModelError")),
    # The tagger with a character LSTM, small batches and composite XPOS tags, and with a pair of
    # projected character language models.
    "pos": ModelRow(
        "POSProcessor",
        lambda _: pos_model(_rng(33), composite_xpos=True, word_lower=True, batch_size=2,
                            batch_maximum_tokens=6),
        word_steps, ("POSModelError",)),
    "pos-charlm": ModelRow(
        "POSProcessor", lambda _: pos_model(_rng(34), charlm=True, charlm_transform_dim=3),
        word_steps, ("POSModelError", "CharLMModelError")),
    # The parser with a character LSTM, composite XPOS tags, the linearization and distance
    # terms and small batches, and with character language models.
    "depparse": ModelRow(
        "DepparseProcessor",
        lambda _: depparse_model(_rng(36), composite_xpos=True, word_lower=True, lemma_lower=True,
                                 linearization=True, distance=True, batch_size=2),
        word_steps, ("DepparseModelError",)),
    "depparse-charlm": ModelRow(
        "DepparseProcessor", lambda _: depparse_model(_rng(37), charlm=True),
        word_steps, ("DepparseModelError", "CharLMModelError")),
    "lemma": ModelRow(
        "LemmaProcessor",
        lambda _: lemma_model(_rng(27), pos_dict=PIPELINE_DICTIONARY, ensemble_dict=True,
                              pos_tags=UPOS_TAGS, nested_vocab=True, copy=True, edit_classes=3,
                              layers=2, eos_bias=2.0),
        lambda corvane: [("lemmatize", lambda p: [p.lemmatize(w, t) for w, t in
                                                  (("running", "VERB"), ("mice", "NOUN"),
                                                   ("Über", None), ("x", "NOT-A-TAG"))]),
                         *word_steps(corvane)],
        ("LemmaModelError", "Seq2SeqModelError")),
    "ner": ModelRow(
        "NERProcessor",
        lambda _: ner_model(_rng(28), char_layers=2, layers=2, input_transform=True,
                            connect_output_layers=True,
                            columns=[SPECIAL_TAGS + BIOES_TAGS, SPECIAL_TAGS + COARSE_TAGS]),
        lambda corvane: [("tag", lambda p: [p.tag(words) for words in WORDS] + [p.tag([])]),
                         *word_steps(corvane)],
        ("NERModelError",)),
    "ner-charlm": ModelRow(
        "NERProcessor", lambda _: ner_model(_rng(29), charlm=True),
        lambda corvane: [("tag", lambda p: [p.tag(words) for words in WORDS]),
                         *word_steps(corvane)],
        ("NERModelError", "CharLMModelError")),
    "sentiment": ModelRow(
        "SentimentProcessor",
        lambda _: sentiment_model(_rng(30), extra_method="CONCAT", charlm_forward=True,
                                  charlm_backward=True, charlm_projection=4, bilstm=True,
                                  filters=(2, (2, 3))),
        lambda corvane: [("classify", lambda p: [p.classify(words) for words in WORDS]),
                         ("classify_many", lambda p: p.classify_many(WORDS, 2)),
                         *word_steps(corvane)],
        ("SentimentModelError", "CharLMModelError")),
    "constituency": ModelRow(
        "ConstituencyProcessor",
        lambda _: constituency_model(_rng(31), charlm_hidden=(6, 5), layers=2, tag_source="xpos"),
        lambda corvane: [("parse", lambda p: [str(p.parse(w, t)) for w, t in zip(WORDS, XPOS)]),
                         ("parse_many", lambda p: [str(t) for t in p.parse_many(WORDS, XPOS)]),
                         *word_steps(corvane)],
        ("ConstituencyModelError", "CharLMModelError")),
    # Coreference runs a compiled transformer, built (or taken from the package cache) once per
    # test process. Its loader does not convert errors of the JSON reader, which reach Python as
    # RuntimeError.
    "coref": ModelRow(
        "CorefProcessor", lambda _: _coref(),
        lambda corvane: document_steps(
            corvane, lambda: tagged_document(corvane, COREF_SENTENCES),
            lambda: tagged_document(corvane, COREF_SENTENCES * 8)),
        ("CorefModelError", "TransformerError", "WordPieceError"),
        (("RuntimeError", r"JSON"),)),
    "morphseg": ModelRow(
        "MorphSegProcessor", lambda _: morphseg_model(_rng(32)),
        lambda corvane: [("segment", lambda p: [p.segment(w) for w in ("running", "Über", "a")]),
                         ("segment_many", lambda p: p.segment_many([w for s in WORDS for w in s])),
                         *word_steps(corvane)],
        ("MorphSegModelError",)),
}
