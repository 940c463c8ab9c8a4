"""The lemmatizer in plain Python over the eager sequence-to-sequence reference: the
part-of-speech dictionary with its wildcard tag, the model's prediction with its edit class,
and the fallbacks to the word. Built from a ``model_fixtures.ModelContent`` of a lemma bundle.

Each lemma comes with the margin of the model decisions behind it (infinity when the
dictionary or a fallback decided without the model), so that tests can leave out lemmas that
float rounding could turn either way.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Sequence

from reference.case import lower
from reference.char_models import Decoded, Seq2SeqReference

NO_TAG = "_"
WILDCARD = "*"
EMPTY = "_"


@dataclass
class Lemma:
    text: str
    margin: float


def _flag(node: dict, key: str) -> bool:
    value = node.get(key)
    return False if value is None else value


class LemmaReference:
    def __init__(self, content, track_margins: bool = True):
        assets = content.assets
        config = assets["config"]
        self.dict_only = _flag(config, "dict_only")
        self.ensemble_dict = _flag(config, "ensemble_dict")
        self.uses_pos = _flag(config, "pos")
        top = assets.get("caseless")
        self.caseless = top if top is not None else _flag(config, "caseless")
        self.dictionary = {
            tag: {word: lemma for word, lemma in words.items() if lemma is not None}
            for tag, words in assets["pos_dict"].items()
        }
        self.model = None if self.dict_only else Seq2SeqReference(content, track_margins)

    def lookup(self, word: str, tag: str) -> Optional[str]:
        for key in (tag, WILDCARD):
            if word in self.dictionary.get(key, {}):
                return self.dictionary[key][word]
        return None

    def _before_model(self, word: str, tag: Optional[str]):
        """(looked-up word, tag, lemma or None when the model decides)."""
        w = lower(word) if self.caseless else word
        p = NO_TAG if tag is None else tag
        if self.dict_only or self.ensemble_dict:
            found = self.lookup(w, p)
            if found is not None:
                return w, p, found or EMPTY
        if self.model is None:
            return w, p, w or EMPTY
        return w, p, None

    @staticmethod
    def _from_prediction(w: str, decoded: Decoded) -> Lemma:
        text = decoded.text
        if decoded.edit_class is not None:
            if decoded.edit_class == 1:
                text = w
            elif decoded.edit_class == 2:
                text = lower(w)
            elif decoded.edit_class != 0:
                raise ValueError("seq2seq returned an unknown lemma edit class")
        if not text or "<UNK>" in text:
            text = w
        return Lemma(text or EMPTY, decoded.margin)

    def lemmatize(self, word: str, tag: Optional[str] = None) -> Lemma:
        w, p, decided = self._before_model(word, tag)
        if decided is not None:
            return Lemma(decided, math.inf)
        return self._from_prediction(w, self.model.predict(w, p))

    def lemmatize_many(self, words: Sequence[str],
                       tags: Sequence[Optional[str]]) -> list[Lemma]:
        if len(words) != len(tags):
            raise ValueError("lemma word and POS batches must have equal lengths")
        results: list[Optional[Lemma]] = [None] * len(words)
        pending = []
        for i, (word, tag) in enumerate(zip(words, tags)):
            w, p, decided = self._before_model(word, tag)
            if decided is not None:
                results[i] = Lemma(decided, math.inf)
            else:
                pending.append((i, w, p))
        if pending:
            decoded = self.model.predict_many([w for _, w, _ in pending],
                                              [p for _, _, p in pending])
            for (i, w, _), prediction in zip(pending, decoded):
                results[i] = self._from_prediction(w, prediction)
        return results
