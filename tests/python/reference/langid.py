"""An eager-PyTorch language identifier, the reference for the native one.

It follows the model's documented computation with torch.nn modules: each text's code points
looked up in the character table (unknown ones as "UNK"), texts grouped by exact length (shortest
first, input order within a group), one unpadded pass per group through the embedding, the
bidirectional LSTM and the tag layer, the per-character tag scores summed over the text, and the
best tag among those the language subset allows. The weights are copied into float32 parameters
whatever their stored type. Every decision also reports its margin: the gap between the chosen
score and the best other allowed one.
"""

from __future__ import annotations

import math
from collections import defaultdict
from dataclasses import dataclass
from typing import Mapping, Sequence

import torch
from torch import nn


@dataclass
class Decision:
    language: str
    margin: float


def best_allowed(scores: Sequence[float], allowed: Sequence[bool]) -> int:
    """The largest allowed score's index: the lowest among equal maxima; NaN never wins against a
    number, and the first allowed index stands when every allowed score is NaN."""
    best = -1
    for i, (score, ok) in enumerate(zip(scores, allowed)):
        if not ok:
            continue
        if best < 0 or score > scores[best] or (math.isnan(scores[best]) and not math.isnan(score)):
            best = i
    return best


class ReferenceLangID(nn.Module):
    def __init__(self, assets: Mapping, tensors: Mapping):
        super().__init__()
        config = assets["config"]
        self.layers = int(config["num_layers"])
        emb, hidden = int(config["embedding_dim"]), int(config["hidden_dim"])
        self.char_to_idx = dict(assets["char_to_idx"])
        self.unk = self.char_to_idx["UNK"]
        self.pad = self.char_to_idx["<PAD>"]
        self.tags = [tag for tag, _ in sorted(assets["tag_to_idx"].items(), key=lambda item: item[1])]
        self.embeddings = nn.Embedding(len(self.char_to_idx), emb)
        self.lstm = nn.LSTM(emb, hidden, num_layers=self.layers, bidirectional=True,
                            batch_first=True)
        self.hidden_to_tag = nn.Linear(2 * hidden, len(self.tags))
        state = {"embeddings.weight": tensors["char_embeds.weight"],
                 "hidden_to_tag.weight": tensors["hidden_to_tag.weight"],
                 "hidden_to_tag.bias": tensors["hidden_to_tag.bias"]}
        for name, _ in self.lstm.named_parameters():
            state[f"lstm.{name}"] = tensors[f"lstm.{name}"]
        with torch.no_grad():
            for name, parameter in self.named_parameters():
                parameter.copy_(torch.as_tensor(state[name]))  # converts to float32
        self.eval().requires_grad_(False)

    def encode(self, text: str) -> list[int]:
        if not text:
            raise ValueError("language identification requires non-empty text")
        return [self.char_to_idx.get(char, self.unk) for char in text]

    def allowed(self, subset: Sequence[str]) -> list[bool]:
        if not subset:
            return [True] * len(self.tags)
        allowed = [tag in set(subset) for tag in self.tags]
        if not any(allowed):
            raise ValueError("LangID language subset contains no known language")
        return allowed

    @torch.inference_mode()
    def scores(self, ids: torch.Tensor) -> torch.Tensor:
        """Summed tag scores [B, tags] of equal-length id rows [B, L]."""
        embedded = nn.functional.embedding(ids, self.embeddings.weight, padding_idx=self.pad)
        output = self.lstm(embedded)[0]
        return self.hidden_to_tag(output).sum(1)

    def identify_many(self, texts: Sequence[str], subset: Sequence[str] = ()) -> list[Decision]:
        if not texts:
            return []
        encoded = [self.encode(text) for text in texts]
        allowed = self.allowed(subset)
        groups: dict[int, list[int]] = defaultdict(list)
        for position, ids in enumerate(encoded):
            groups[len(ids)].append(position)
        decisions: list[Decision | None] = [None] * len(texts)
        for length in sorted(groups):
            positions = groups[length]
            rows = self.scores(torch.tensor([encoded[p] for p in positions], dtype=torch.long))
            for position, row in zip(positions, rows.tolist()):
                best = best_allowed(row, allowed)
                others = [s for i, s in enumerate(row) if allowed[i] and i != best]
                margin = row[best] - max(others) if others else math.inf
                decisions[position] = Decision(self.tags[best], margin)
        return decisions
