"""Independent PyTorch eager implementation of the multi-word-token expander, built from a
``model_fixtures.ModelContent`` of an "mwt" bundle, and of the document rewrite over plain lists
of tokens (to time the whole expansion step next to the native one).

The expander follows its documented rule: the dictionary with case variants (when the bundle is
dictionary-only or ensembles the dictionary), then the token itself (dictionary-only), else the
exact-pieces classifier (``torch.nn.LSTM`` over start id 2, the characters' ids and end id 3, a
ReLU head, a split wherever the second score is strictly greater), else the
sequence-to-sequence prediction (``char_models.Seq2SeqReference``, "<UNK>" never generated),
cleaned of the special units and kept only when it holds a space. Every expansion reports its
margin: the smallest score gap behind a model decision, or infinity for the dictionary.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Iterable, Optional, Sequence

import torch
import torch.nn.functional as F

from reference.case import lower
from reference.char_models import Seq2SeqReference, _as_tensors, _lstm

SPECIAL_UNITS = ("<PAD>", "<UNK>", "<SOS>", "<EOS>")


@dataclass
class Expansion:
    text: str
    margin: float = math.inf


def clean_prediction(predicted: str, token: str) -> str:
    for unit in SPECIAL_UNITS:
        predicted = predicted.replace(unit, "")
    return predicted if predicted and " " in predicted else token


class MWTReference:
    def __init__(self, content, track_margins: bool = True):
        assets = content.assets
        config = assets["config"]
        self.dict_only = config["dict_only"]
        self.ensemble_dict = config["ensemble_dict"]
        self.force_exact_pieces = bool(config.get("force_exact_pieces") or False)
        self.expansions: dict[str, str] = assets["expansion_dict"]
        self.vocab: dict[str, int] = assets["vocab"]["_unit2id"]
        if self.dict_only:
            return
        if self.force_exact_pieces:
            t = _as_tensors(content)
            self.embedding = t["embedding.weight"]
            self.encoder = _lstm(self.embedding.shape[1], config["hidden_dim"] // 2,
                                 config["num_layers"], True, t, "encoder.")
            self.head = [t[f"output_layer.{k}.{p}"] for k in (0, 2) for p in ("weight", "bias")]
        else:
            self.seq2seq = Seq2SeqReference(content, track_margins=track_margins)

    def lookup(self, token: str) -> Optional[str]:
        if token in self.expansions:
            return self.expansions[token]
        lowered = lower(token)
        if token.isupper() and lowered in self.expansions:
            return self.expansions[lowered].upper()
        if token and token[0].isupper() and token[1:].islower() and lowered in self.expansions:
            value = self.expansions[lowered]
            return value[:1].upper() + value[1:]
        return None

    @torch.inference_mode()
    def exact_pieces(self, token: str) -> Expansion:
        ids = [2] + [self.vocab.get(ch, 1) for ch in token] + [3]
        embedded = F.embedding(torch.tensor([ids]), self.embedding)
        encoded, _ = self.encoder(embedded)
        w0, b0, w2, b2 = self.head
        scores = F.linear(F.relu(F.linear(encoded, w0, b0)), w2, b2)[0]
        text = "".join((" " if scores[i + 1, 1] > scores[i + 1, 0] else "") + ch
                       for i, ch in enumerate(token))
        gaps = (scores[1:-1, 1] - scores[1:-1, 0]).abs()
        return Expansion(text.strip(" "), float(gaps.min()) if len(token) else math.inf)

    def expand(self, token: str) -> Expansion:
        if self.dict_only or self.ensemble_dict:
            found = self.lookup(token)
            if found is not None:
                return Expansion(found)
        if self.dict_only:
            return Expansion(token)
        return self.model(token)

    def model(self, token: str) -> Expansion:
        """The model's expansion, whatever the dictionary holds."""
        if self.force_exact_pieces:
            return self.exact_pieces(token)
        decoded = self.seq2seq.predict(token, None, None, never_unk=True)
        return Expansion(clean_prediction(decoded.text, token), decoded.margin)


def expand_many(reference: MWTReference, tokens: Sequence[str]) -> list[str]:
    """The expansions of several tokens at once: the sequence-to-sequence model decodes the
    tokens the dictionary leaves open in its length-sorted batches."""
    results: list[Optional[str]] = [None] * len(tokens)
    pending = []
    for i, token in enumerate(tokens):
        found = reference.lookup(token) if reference.dict_only or reference.ensemble_dict else None
        if found is not None:
            results[i] = found
        elif reference.dict_only:
            results[i] = token
        elif reference.force_exact_pieces:
            results[i] = reference.exact_pieces(token).text
        else:
            pending.append(i)
    if pending:
        decoded = reference.seq2seq.predict_many([tokens[i] for i in pending], [None] * len(pending),
                                                 None, never_unk=True)
        for i, d in zip(pending, decoded):
            results[i] = clean_prediction(d.text, tokens[i])
    return results


# The rewrite over plain lists: a sentence is a list of (token text, misc) pairs, and the result
# a list of (first id, last id, token text, misc, word texts) rows.
Row = tuple[int, int, str, Optional[str], list[str]]


def misc_without_marker(misc: Optional[str]) -> Optional[str]:
    if misc is None:
        return None
    kept = [item for item in misc.split("|") if item and item != "MWT=Yes"]
    return "|".join(kept) if kept else None


def rewrite_sentences(sentences: Iterable[Sequence[tuple[str, Optional[str]]]],
                      expand: Callable[[str], str]) -> list[list[Row]]:
    rewritten = []
    for sentence in sentences:
        rows, last = [], 0
        for text, misc in sentence:
            if misc is not None and "MWT=Yes" in misc.split("|"):
                pieces = [piece for piece in expand(text).split(" ") if piece]
                if len(pieces) <= 1:
                    pieces = [text]
                rows.append((last + 1, last + len(pieces), text, misc_without_marker(misc), pieces))
                last += len(pieces)
            else:
                last += 1
                rows.append((last, last, text, misc, [text]))
        rewritten.append(rows)
    return rewritten
