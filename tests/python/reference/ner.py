"""Independent PyTorch eager implementation of the named-entity recognizer, built from an
``ner_bundles`` model content.

It follows the recognizer's documented computation one sentence at a time: vocabulary keys,
summed word and delta embeddings, transformer rows, character features (the two character
language models, or the final states of a character BiLSTM run on each token alone), the
optional input transform, the tagger BiLSTM from its learned initial states, the chain of
classifiers, Viterbi decoding with the lowest tag index winning ties, and the BIOES repair.
Every decoding also reports its margin: the smallest gap, over the choices that decided the
path, between the chosen score and the best score not chosen.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from types import SimpleNamespace
from typing import Callable, Optional, Sequence

import numpy as np
import torch
import torch.nn.functional as F

from reference.char_models import CharLMReference


def unicode_lower(text: str) -> str:
    """Lower case code point by code point (no final-sigma rule)."""
    return "".join(ch.lower() for ch in text)


def _lstm(input_size: int, hidden: int, layers: int, tensors: dict[str, torch.Tensor],
          prefix: str) -> torch.nn.LSTM:
    lstm = torch.nn.LSTM(input_size, hidden, num_layers=layers, batch_first=True, bidirectional=True)
    with torch.no_grad():
        for name, parameter in lstm.named_parameters():
            parameter.copy_(tensors[prefix + name])
    return lstm.eval().requires_grad_(False)


def viterbi(emissions: np.ndarray, transitions: np.ndarray) -> tuple[list[int], float]:
    """The best path over float32 scores (no start or end scores; ties go to the lowest tag
    index) and its margin."""
    emissions = emissions.astype(np.float32)
    transitions = transitions.astype(np.float32)
    n, tags = emissions.shape
    if n == 0:
        return [], math.inf
    score = emissions[0].copy()
    back = np.zeros((n, tags), dtype=np.int64)
    gaps = np.full((n, tags), np.inf)
    for t in range(1, n):
        candidates = score[:, None] + transitions  # [from, to], float32
        back[t] = np.argmax(candidates, axis=0)  # the first of equal maxima
        if tags > 1:
            top2 = np.sort(candidates, axis=0)[-2:]
            gaps[t] = top2[1] - top2[0]
        score = candidates[back[t], np.arange(tags)] + emissions[t]
    path = [int(np.argmax(score))]
    margin = math.inf
    if tags > 1:
        top2 = np.sort(score)[-2:]
        margin = float(top2[1] - top2[0])
    for t in range(n - 1, 0, -1):
        margin = min(margin, float(gaps[t, path[-1]]))
        path.append(int(back[t, path[-1]]))
    return path[::-1], margin


def _typed(tag: str) -> Optional[tuple[str, str]]:
    if len(tag) >= 2 and tag[1] == "-" and tag[0] in "BIES":
        return tag[0], tag[2:]
    return None


def repair_bioes(tags: Sequence[str]) -> list[str]:
    tags = list(tags)
    n = len(tags)
    for i in range(n):
        typed = _typed(tags[i])
        if typed is None or typed[0] != "I":
            continue
        kind = typed[1]
        if i == n - 1 or tags[i + 1] not in ("I-" + kind, "E-" + kind):
            tags[i] = "E-" + kind
        if i == 0 or tags[i - 1] not in ("B-" + kind, "I-" + kind):
            tags[i] = "B-" + kind
    for i in range(n):
        typed = _typed(tags[i])
        if typed is None:
            continue
        prefix, kind = typed
        if prefix == "B" and (i == n - 1 or tags[i + 1] not in ("I-" + kind, "E-" + kind)):
            tags[i] = "S-" + kind
        elif prefix == "E" and (i == 0 or tags[i - 1] not in ("B-" + kind, "I-" + kind)):
            tags[i] = "S-" + kind
    return tags


@dataclass
class Tagged:
    tags: list[str]
    margin: float


class NERReference:
    def __init__(self, content, transformer: Optional[Callable[[list[str]], torch.Tensor]] = None):
        """``transformer`` maps a sentence's words to its [words, hidden] rows (required when the
        model has a transformer)."""
        assets = content.assets
        config = assets["config"]
        vocab = assets["vocab"]
        self.t = {name: torch.as_tensor(value).to(torch.float32) for name, value in content.tensors.items()}
        lowercase = config.get("lowercase")
        self.lowercase = True if lowercase is None else lowercase
        self.char_lowercase = bool(config.get("char_lowercase") or False)
        self.word_vocab = vocab["word"]["_unit2id"]
        self.delta_vocab = vocab["delta"]["_unit2id"]
        self.char_vocab = vocab["char"]["_unit2id"]
        self.word_lower = bool(vocab["word"].get("lower", False))
        self.delta_lower = bool(vocab["delta"].get("lower", False))
        columns = vocab["tag"]["_id2unit"]
        self.columns = [columns[str(k)] for k in range(len(columns))]
        self.predict = config.get("predict_tagset") or 0
        self.connect = bool(config.get("connect_output_layers"))
        self.input_transform = bool(config.get("input_transform"))
        self.layers = config["num_layers"]
        self.hidden = config["hidden_dim"]
        self.charlm = bool(config.get("charlm"))
        self.has_transformer = config.get("bert_model") is not None
        if self.has_transformer and transformer is None:
            raise ValueError("this model needs the transformer's rows")
        self.transformer = transformer
        if self.charlm:
            self.charlms = [
                CharLMReference(SimpleNamespace(assets=assets["charlm"][d], tensors=content.tensors),
                                prefix=f"charmodel_{d}.")
                for d in ("forward", "backward")]
        else:
            self.char_layers = config["char_num_layers"]
            self.char_hidden = config["char_hidden_dim"]
            self.char_lstm = _lstm(config["char_emb_dim"], self.char_hidden, self.char_layers, self.t,
                                   "charmodel.charlstm.lstm.")
        width = self.t["taggerlstm.lstm.weight_ih_l0"].shape[1]
        self.tagger = _lstm(width, self.hidden, self.layers, self.t, "taggerlstm.lstm.")

    # -- features --------------------------------------------------------------------------

    def normalize(self, token: str, vocabulary_lower: bool, replace_spaces: bool) -> str:
        key = unicode_lower(token) if self.lowercase else token
        if vocabulary_lower:
            key = unicode_lower(key)
        return key.replace(" ", "\u00a0") if replace_spaces else key

    def ids(self, tokens: Sequence[str]) -> tuple[list[int], list[int]]:
        words, deltas = [], []
        for token in tokens:
            word = self.word_vocab.get(self.normalize(token, self.word_lower, True), 1)
            delta = self.delta_vocab.get(self.normalize(token, self.delta_lower, False), 1)
            if delta == 1 and word != 1:
                delta = 0
            words.append(word)
            deltas.append(delta)
        return words, deltas

    def char_feature(self, token: str) -> torch.Tensor:
        text = unicode_lower(token) if self.char_lowercase else token
        if not text:
            raise ValueError("NER cannot encode an empty token")
        ids = torch.tensor([[self.char_vocab.get(ch, 1) for ch in text]])
        x = F.embedding(ids, self.t["charmodel.char_emb.weight"])
        _, (h, _) = self.char_lstm(x, (self.t["charmodel.charlstm_h_init"], self.t["charmodel.charlstm_c_init"]))
        return torch.cat([h[-2, 0], h[-1, 0]])

    def charlm_texts(self, tokens: Sequence[str]) -> list[str]:
        return [unicode_lower(t) for t in tokens] if self.char_lowercase else list(tokens)

    def tagger_input(self, tokens: Sequence[str], charlm_rows: Optional[list[torch.Tensor]] = None) -> torch.Tensor:
        """``charlm_rows``: the language models' rows of this sentence when already computed."""
        words, deltas = self.ids(tokens)
        parts = [F.embedding(torch.tensor(words), self.t["word_emb.weight"])
                 + F.embedding(torch.tensor(deltas), self.t["delta_emb.weight"])]
        if self.has_transformer:
            parts.append(torch.as_tensor(self.transformer(list(tokens))).to(torch.float32))
        if self.charlm:
            if charlm_rows is None:
                charlm_rows = [model.encode(self.charlm_texts(tokens)) for model in self.charlms]
            parts.extend(rows.to(torch.float32) for rows in charlm_rows)
        else:
            parts.append(torch.stack([self.char_feature(t) for t in tokens]))
        x = torch.cat(parts, 1)
        if self.input_transform:
            x = F.linear(x, self.t["input_transform.weight"], self.t["input_transform.bias"])
        return x

    # -- tagging ---------------------------------------------------------------------------

    def scores(self, tokens: Sequence[str], charlm_rows=None) -> torch.Tensor:
        x = self.tagger_input(tokens, charlm_rows).unsqueeze(0)
        out, _ = self.tagger(x, (self.t["taggerlstm_h_init"], self.t["taggerlstm_c_init"]))
        hidden = out[0]
        scores = None
        for k in range(self.predict + 1):
            features = torch.cat([hidden, scores], 1) if self.connect and k > 0 else hidden
            scores = F.linear(features, self.t[f"tag_clfs.{k}.weight"], self.t[f"tag_clfs.{k}.bias"])
        return scores

    @torch.inference_mode()
    def tag(self, tokens: Sequence[str], charlm_rows=None) -> Tagged:
        if not tokens:
            return Tagged([], math.inf)
        scores = self.scores(tokens, charlm_rows)
        path, margin = viterbi(scores.numpy(), self.t[f"crits.{self.predict}._transitions"].numpy())
        column = self.columns[self.predict]
        tags = []
        for tag_id in path:
            tag_id = max(tag_id, 4)
            if tag_id >= len(column):
                raise ValueError("NER CRF produced an invalid tag id")
            tags.append(column[tag_id])
        return Tagged(repair_bioes(tags), margin)

    @torch.inference_mode()
    def tag_many(self, sentences: Sequence[Sequence[str]]) -> list[Tagged]:
        """``tag`` on each sentence, with the language models' rows of all sentences computed
        first by their batched encoding (chunks of sentences run packed)."""
        if not self.charlm:
            return [self.tag(sentence) for sentence in sentences]
        rows = [model.encode_batch([self.charlm_texts(s) for s in sentences]) for model in self.charlms]
        return [self.tag(sentence, [rows[0][i], rows[1][i]]) for i, sentence in enumerate(sentences)]


def entity_spans(tags: Sequence[str]) -> list[tuple[int, int, str]]:
    """(first token, end token, type) of every entity a sentence's BIOES tags describe."""
    spans = []
    i = 0
    while i < len(tags):
        tag = tags[i] or "O"
        if len(tag) <= 2 or tag[1] != "-" or tag[0] == "O":
            i += 1
            continue
        kind, end = tag[2:], i + 1
        if tag[0] == "B":
            while end < len(tags):
                nxt = tags[end] or "O"
                if len(nxt) <= 2 or nxt[1] != "-" or nxt[2:] != kind or nxt[0] not in "IEL":
                    break
                end += 1
                if nxt[0] in "EL":
                    break
        spans.append((i, end, kind))
        i = end
    return spans
