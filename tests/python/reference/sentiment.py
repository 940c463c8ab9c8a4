"""An independent PyTorch eager implementation of the sentence sentiment classifier, built from a
``model_fixtures.ModelContent`` of ``sentiment_bundles.sentiment_model``.

It batches sentences as the classifier does (longest first, equal lengths in input order, a
batch takes sentences while their token counts add up to at most the budget and always takes its
first) and runs each batch with plain torch operations: embeddings, the ``unk`` vector for
unknown words, the character language models of ``reference.char_models``, a
``torch.nn.LSTM``, ``F.conv2d``, ``F.max_pool2d`` and ``F.linear``. Every class also reports its
margin, the gap between the best and the second-best logit, so that a comparison can leave out
decisions that float rounding could flip.

The transformer's word vectors come from a callable given by the caller (words -> [n, hidden]
rows): the transformer encoder is checked against its own reference elsewhere.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Optional, Sequence

import torch
import torch.nn.functional as F

from fixtures.model_fixtures import ModelContent
from reference.char_models import CharLMReference


@dataclass
class Classified:
    label: int
    margin: float  # best logit minus the second best; infinity with one class


def lower(word: str) -> str:
    """Lower case code point by code point: str.lower without its final-sigma rule."""
    return "".join(ch.lower() for ch in word)


def batches(counts: Sequence[int], budget: int) -> list[list[int]]:
    """Input positions grouped into batches, in processing order."""
    if budget <= 0:
        raise ValueError("sentiment batch_size must be positive")
    order = sorted(range(len(counts)), key=lambda i: -counts[i])
    groups: list[list[int]] = []
    for i in order:
        if groups and used + counts[i] <= budget:
            groups[-1].append(i)
            used += counts[i]
        else:
            groups.append([i])
            used = counts[i]
    return groups


def best_class(row: torch.Tensor) -> Classified:
    """The lowest index of the largest logit that is not NaN (0 when all are NaN)."""
    values = [float(v) for v in row]
    finite = [(v, i) for i, v in enumerate(values) if not math.isnan(v)]
    if not finite:
        return Classified(0, math.inf)
    best = max(v for v, _ in finite)
    label = min(i for v, i in finite if v == best)
    others = [v for v, i in finite if i != label]
    return Classified(label, best - max(others) if others else math.inf)


class SentimentReference:
    def __init__(self, content: ModelContent,
                 transformer: Optional[Callable[[list[str]], torch.Tensor]] = None):
        assets = content.assets
        config = assets["config"]
        self.t = {name: torch.as_tensor(value) for name, value in content.tensors.items()}
        self.vocab: dict[str, int] = assets["pretrain_vocab"]["_unit2id"]
        self.lower = bool(assets["pretrain_vocab"].get("lower", False))
        self.method = config["extra_wordvec_method"]
        self.extra: dict[str, int] = {}
        for position, word in enumerate(assets.get("extra_vocab") or []):
            self.extra.setdefault(word, position)
        self.filters = config["filter_sizes"]
        self.maxpool = config["maxpool_width"]
        self.num_classes = config["num_classes"]
        self.projection = config.get("charlm_projection") or 0
        self.fc_count = len(config["fc_shapes"]) + 1
        # Full-width filters count with their height, two-dimensional ones with their width and
        # their height, so that every filter fits every batch.
        self.min_length = max(max(f[0], f[1]) if isinstance(f, list) else f for f in self.filters)
        self.charlms = []
        for direction in ("forward", "backward"):
            if config.get(f"has_charlm_{direction}"):
                node = ModelContent("charlm", assets["charlm"][direction], content.tensors)
                self.charlms.append((CharLMReference(node, f"{direction}_charlm."),
                                     f"charmodel_{direction}_projection"))
        self.transformer = transformer if config.get("bert_model") is not None else None
        if config.get("bert_model") is not None and transformer is None:
            raise ValueError("this bundle needs the transformer's word vectors")
        self.lstm = None
        if config.get("bilstm"):
            hidden = config["bilstm_hidden_dim"]
            first = self.t["bilstm.weight_ih_l0"]
            self.lstm = torch.nn.LSTM(first.shape[1], hidden, num_layers=2, batch_first=True,
                                      bidirectional=True, dropout=0.2)
            with torch.no_grad():
                for name, parameter in self.lstm.named_parameters():
                    parameter.copy_(self.t["bilstm." + name])
            self.lstm.eval().requires_grad_(False)
            self.hidden = hidden

    # -- word ids --------------------------------------------------------------------------

    def _key(self, word: str) -> str:
        return (lower(word) if self.lower else word).replace(" ", "\u00a0")

    def pretrain_id(self, word: str) -> int:
        for candidate in (word, word[:-1] if len(word.encode()) > 1 and word.endswith("'") else None,
                          lower(word)):
            if candidate is not None and self._key(candidate) in self.vocab:
                return self.vocab[self._key(candidate)]
        return 1

    # -- network ---------------------------------------------------------------------------

    def _rows(self, pieces: Sequence[torch.Tensor], T: int, width: int) -> torch.Tensor:
        out = torch.zeros(len(pieces), T, width, dtype=self.t["embedding.weight"].dtype)
        for b, rows in enumerate(pieces):
            out[b, :rows.shape[0]] = rows
        return out

    @torch.inference_mode()
    def forward(self, batch: Sequence[Sequence[str]]) -> torch.Tensor:
        B = len(batch)
        T = max([self.min_length] + [len(words) for words in batch])
        ids = torch.zeros(B, T, dtype=torch.long)
        extra_ids = torch.zeros(B, T, dtype=torch.long)
        for b, words in enumerate(batch):
            for j, word in enumerate(words):
                ids[b, j] = self.pretrain_id(word)
                extra_ids[b, j] = self.extra.get(word, 1)
        vectors = F.embedding(ids, self.t["embedding.weight"], padding_idx=0)
        vectors = torch.where((ids == 1).unsqueeze(2), self.t["unk"].view(1, 1, -1), vectors)
        pieces = [vectors]
        if self.method != "NONE":
            extra = F.embedding(extra_ids, self.t["extra_embedding.weight"], padding_idx=0)
            pieces = [vectors + extra] if self.method == "SUM" else [vectors, extra]
        for charlm, projection in self.charlms:
            rows = charlm.encode_batch([list(words) for words in batch])
            if self.projection > 0:
                rows = [F.linear(r, self.t[projection + ".weight"], self.t[projection + ".bias"])
                        for r in rows]
            pieces.append(self._rows(rows, T, self.projection or charlm.hidden))
        if self.transformer is not None:
            rows = [torch.as_tensor(self.transformer(list(words))) for words in batch]
            pieces.append(self._rows(rows, T, rows[0].shape[1]))
        x = torch.cat(pieces, 2)
        if self.lstm is not None:
            zeros = torch.zeros(4, B, self.hidden, dtype=x.dtype)
            x, _ = self.lstm(x, (zeros, zeros))
        x = x.unsqueeze(1)
        width = x.shape[3]
        pooled = []
        for n, spec in enumerate(self.filters):
            kernel_width = spec[1] if isinstance(spec, list) else width
            y = F.conv2d(x, self.t[f"conv_layers.{n}.weight"], self.t[f"conv_layers.{n}.bias"],
                         stride=(1, kernel_width))
            if isinstance(spec, list):
                y = y.transpose(2, 3).flatten(1, 2)
            else:
                y = y.squeeze(3)
            y = F.relu(y)
            if y.shape[1] < self.maxpool:
                pooled.append(torch.zeros(B, 0, dtype=y.dtype))
                continue
            pooled.append(F.max_pool2d(y, (self.maxpool, y.shape[2])).squeeze(2))
        h = torch.cat(pooled, 1)
        for e in range(self.fc_count):
            h = F.linear(h, self.t[f"fc_layers.{e}.weight"], self.t[f"fc_layers.{e}.bias"])
            if e + 1 < self.fc_count:
                h = F.relu(h)
        return h

    def classify_many(self, sentences: Sequence[Sequence[str]], batch_size: int = 5000
                      ) -> list[Classified]:
        results: list[Optional[Classified]] = [None] * len(sentences)
        for group in batches([len(s) for s in sentences], batch_size):
            logits = self.forward([sentences[i] for i in group])
            for row, i in zip(logits, group):
                results[i] = best_class(row)
        return results
