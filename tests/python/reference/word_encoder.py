"""Eager PyTorch reference of the word encoder that the tagger and the parser share.

The encoder turns the words of a sentence into one vector per word in two stages: input rows
(embeddings of the folded word form and of its pretrained vector, a character part and an
optional transformer part; the parser adds lemma and tag embeddings and a root row of its own),
then a HighwayLSTM: single-layer bidirectional LSTMs, each layer's output being the LSTM output
plus sigmoid(gate(X)) * tanh(highway(X)) of its input X.

This module holds the pieces both models use; ``reference/pos_tagger.py`` assembles the tagger's
rows from them. Everything runs on plain torch operations (``F.embedding``, ``F.linear``,
``torch.nn.LSTM`` over packed sequences) on the bundle's tensors as stored.
"""

from __future__ import annotations

import math
from types import SimpleNamespace
from typing import Callable, Optional, Sequence

import torch
import torch.nn.functional as F
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

from reference.char_models import CharLMReference

QUESTION_MARKS = "?\uff1f\ufe16\ufe56\u2047"
EXCLAMATION_MARKS = "!\uff01\ufe15\ufe57\u203c"
EMPTY_ID = 2
ROOT_ID = 3


def normalize_repeated_punct(word: str) -> str:
    """Two or more question or exclamation marks fold to the first one's kind."""
    if len(word) < 2 or any(ch not in QUESTION_MARKS + EXCLAMATION_MARKS for ch in word):
        return word
    return "?" if word[0] in QUESTION_MARKS else "!"


def split_composite_tag(tag: str, separator: str) -> list[str]:
    if tag == "_":
        return []
    if separator == "":
        return list(tag)
    return tag.split(separator)


def lower(text: str) -> str:
    """Lower case code point by code point (str.lower of a whole word would apply the final-sigma
    rule, which the vocabularies' keys do not)."""
    return "".join(ch.lower() for ch in text)


def pretrained_key(folded: str) -> str:
    return lower(folded).replace(" ", "\u00a0")


def lookup(vocabulary: dict[str, int], key: str) -> int:
    return vocabulary.get(key, 1)


def sentence_batches(lengths: Sequence[int], max_sentences: float,
                     max_positions: float) -> list[list[int]]:
    """Sentences sorted by length, longest first (stable), cut greedily under the limits; a
    batch takes at least one sentence; sentences of length 0 take part in none."""
    order = sorted((i for i, n in enumerate(lengths) if n > 0), key=lambda i: -lengths[i])
    batches, start = [], 0
    while start < len(order):
        longest = lengths[order[start]]
        end = start + 1
        while (end < len(order) and end - start + 1 <= max_sentences
               and (end - start + 1) * longest <= max_positions):
            end += 1
        batches.append(order[start:end])
        start = end
    return batches


def largest(scores: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """Per row: the index of the largest score (first among equals, never a NaN) and the gap
    between it and the best other score (infinity with one class)."""
    clean = torch.nan_to_num(scores.double(), nan=-math.inf)
    index = clean.argmax(dim=1)
    if clean.shape[1] < 2:
        return index, torch.full((clean.shape[0],), math.inf, dtype=torch.double)
    top = clean.topk(2, dim=1).values
    return index, top[:, 0] - top[:, 1]


def _lstm(tensors: dict[str, torch.Tensor], prefix: str, bidirectional: bool) -> torch.nn.LSTM:
    weight_ih = tensors[prefix + "weight_ih_l0"]
    lstm = torch.nn.LSTM(weight_ih.shape[1], weight_ih.shape[0] // 4, batch_first=True,
                         bidirectional=bidirectional).to(weight_ih.dtype)
    with torch.no_grad():
        for name, parameter in lstm.named_parameters():
            parameter.copy_(tensors[prefix + name])
    return lstm.eval().requires_grad_(False)


class CharacterModel:
    """One unidirectional LSTM over a word's character embeddings from the stored initial
    states; the outputs weighted by sigmoid(attention) (not normalised) and summed; the sum
    projected by ``trans_char``."""

    def __init__(self, tensors: dict[str, torch.Tensor]):
        self.embedding = tensors["charmodel.char_emb.weight"]
        self.lstm = _lstm(tensors, "charmodel.charlstm.lstm.", False)
        self.h0 = tensors["charmodel.charlstm_h_init"]
        self.c0 = tensors["charmodel.charlstm_c_init"]
        self.attention = tensors["charmodel.char_attn.weight"]
        self.projection = tensors["trans_char.weight"]

    def __call__(self, words: Sequence[Sequence[int]]) -> torch.Tensor:
        lengths = torch.tensor([len(ids) for ids in words])
        padded = torch.zeros(len(words), int(lengths.max()), dtype=torch.long)
        for row, ids in enumerate(words):
            padded[row, :len(ids)] = torch.tensor(ids)
        packed = pack_padded_sequence(F.embedding(padded, self.embedding), lengths,
                                      batch_first=True, enforce_sorted=False)
        shape = (1, len(words), self.h0.shape[2])
        out, _ = self.lstm(packed, (self.h0.expand(shape).contiguous(),
                                    self.c0.expand(shape).contiguous()))
        out, _ = pad_packed_sequence(out, batch_first=True)  # zeros past each word's end
        weights = torch.sigmoid(F.linear(out, self.attention))
        return F.linear((weights * out).sum(1), self.projection)


class HighwayLSTM:
    def __init__(self, tensors: dict[str, torch.Tensor], name: str, layers: int):
        """``name`` is "taggerlstm" or "parserlstm"."""
        self.layers = []
        for l in range(layers):
            self.layers.append(SimpleNamespace(
                lstm=_lstm(tensors, f"{name}.lstm.{l}.lstm.", True),
                h0=tensors[f"{name}_h_init"][2 * l:2 * l + 2],
                c0=tensors[f"{name}_c_init"][2 * l:2 * l + 2],
                highway=(tensors[f"{name}.highway.{l}.weight"], tensors[f"{name}.highway.{l}.bias"]),
                gate=(tensors[f"{name}.gate.{l}.weight"], tensors[f"{name}.gate.{l}.bias"])))

    def __call__(self, x: torch.Tensor, lengths: Sequence[int]) -> torch.Tensor:
        """x [B, T, D], lengths descending -> [B, T, 2H]."""
        batch, steps = x.shape[0], x.shape[1]
        for layer in self.layers:
            shape = (2, batch, layer.h0.shape[2])
            packed = pack_padded_sequence(x, torch.tensor(list(lengths)), batch_first=True)
            out, _ = layer.lstm(packed, (layer.h0.expand(shape).contiguous(),
                                         layer.c0.expand(shape).contiguous()))
            out, _ = pad_packed_sequence(out, batch_first=True, total_length=steps)
            x = out + torch.sigmoid(F.linear(x, *layer.gate)) * torch.tanh(F.linear(x, *layer.highway))
        return x


class WordEncoder:
    """The shared parts of the encoder, read from a model's assets and tensors.

    ``transformer`` maps (word texts, keep_endpoints) to the transformer's rows, when the model
    has one; ``lstm_name`` is the HighwayLSTM's tensor prefix."""

    def __init__(self, content, lstm_name: str,
                 transformer: Optional[Callable[[list[str], bool], torch.Tensor]] = None):
        assets = content.assets
        config = assets["config"]
        vocab = assets["vocab"]
        self.tensors = {name: torch.as_tensor(value) for name, value in content.tensors.items()}
        self.word_vocab = vocab["word"]["_unit2id"]
        self.word_lower = bool(vocab["word"].get("lower", False))
        self.char_vocab = vocab["char"]["_unit2id"]
        self.pretrain_vocab = assets["pretrain_vocab"]["_unit2id"]
        self.use_charlm = bool(config.get("charlm", False))
        if self.use_charlm:
            self.forward_lm = CharLMReference(
                SimpleNamespace(assets=assets["charlm"]["forward"], tensors=content.tensors),
                "charmodel_forward.")
            self.backward_lm = CharLMReference(
                SimpleNamespace(assets=assets["charlm"]["backward"], tensors=content.tensors),
                "charmodel_backward.")
        else:
            self.characters = CharacterModel(self.tensors)
        self.transformer = transformer if config.get("bert_model") is not None else None
        self.highway = HighwayLSTM(self.tensors, lstm_name, config["num_layers"])

    def word_id(self, folded: str) -> int:
        return lookup(self.word_vocab, lower(folded) if self.word_lower else folded)

    def pretrained_id(self, folded: str) -> int:
        return lookup(self.pretrain_vocab, pretrained_key(folded))

    def character_ids(self, folded: str) -> list[int]:
        return [lookup(self.char_vocab, ch) for ch in folded]

    def word_part(self, ids: Sequence[int]) -> torch.Tensor:
        return F.embedding(torch.tensor(list(ids)), self.tensors["word_emb.weight"])

    def pretrained_part(self, ids: Sequence[int]) -> torch.Tensor:
        rows = F.embedding(torch.tensor(list(ids)), self.tensors["pretrained_emb.weight"])
        return F.linear(rows, self.tensors["trans_pretrained.weight"])

    def character_part(self, words: Sequence[Sequence[int]]) -> torch.Tensor:
        return self.characters(words)

    def language_model_rows(self, word_lists: Sequence[Sequence[str]]):
        """(forward rows, backward rows) of each list, as the language models give them."""
        return list(zip(self.forward_lm.encode_batch(word_lists),
                        self.backward_lm.encode_batch(word_lists)))

    def transformer_part(self, words: list[str], keep_endpoints: bool) -> torch.Tensor:
        return self.transformer(words, keep_endpoints)

    def encode(self, rows: Sequence[torch.Tensor]) -> list[torch.Tensor]:
        """The HighwayLSTM over one batch: the sentences' input rows [R_i, D], longest first,
        padded with zeros into one batch; each sentence's encoded rows [R_i, 2H]."""
        lengths = [r.shape[0] for r in rows]
        x = torch.zeros(len(rows), lengths[0], rows[0].shape[1], dtype=rows[0].dtype)
        for j, r in enumerate(rows):
            x[j, :lengths[j]] = r
        out = self.highway(x, lengths)
        return [out[j, :lengths[j]] for j in range(len(rows))]
