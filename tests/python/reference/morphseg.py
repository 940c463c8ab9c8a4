"""The morphological segmenter in eager PyTorch, built from a ``model_fixtures.ModelContent`` of a
morphseg bundle.

Each word is normalised (NFKC, case folding, NFC, with Python's ``unicodedata`` and
``str.casefold``) and split into code points; words of equal length go through the network in
chunks of ``batch_size``, shortest lengths first: embedding, a two-layer bidirectional
``torch.nn.LSTM`` from the learned initial states, GELU of the projection, the action scores,
the best action per character (a NaN score never wins, the lowest index wins ties). The actions
rebuild the word and the text is cut at " @@" into morphemes.

Every word also reports its margin: the smallest gap, over its characters, between the chosen
action's score and the best other score. Where it is clear, the native segmenter must choose
the same actions. Benchmarks turn the margins off (``track_margins=False``), leaving only the
work the segmenter itself does.
"""

from __future__ import annotations

import math
import unicodedata
from dataclasses import dataclass, field
from typing import Optional, Sequence

import torch
import torch.nn.functional as F

from reference.char_models import _lstm

SEPARATOR = " @@"


class MorphSegError(Exception):
    """What the native segmenter reports as MorphSegModelError."""


@dataclass
class Segmentation:
    morphemes: list[str] = field(default_factory=list)
    margin: float = math.inf


def normalize(word: str) -> str:
    return unicodedata.normalize("NFC", unicodedata.normalize("NFKC", word).casefold())


def decode_actions(characters: Sequence[str], actions: Sequence[str]) -> str:
    if len(characters) != len(actions):
        raise MorphSegError("MorphSeg produced an action sequence of the wrong length")
    text = []
    for character, action in zip(characters, actions):
        if action == "DELETE":
            continue
        for part in action.split("+"):
            text.append(character if part == "COPY" else part)
    return "".join(text)


def split_morphemes(text: str) -> list[str]:
    return text.split(SEPARATOR)


def best_actions(scores: torch.Tensor,
                 track_margins: bool = True) -> tuple[torch.Tensor, Optional[torch.Tensor]]:
    """The best action per row of ``scores`` [N, V] (NaN never wins; the first of equal scores
    wins, as torch.max documents) and the gap to the best other score."""
    clean = torch.nan_to_num(scores, nan=-math.inf, posinf=math.inf, neginf=-math.inf)
    best = clean.argmax(dim=-1)
    if not track_margins:
        return best, None
    top = clean.gather(-1, best[:, None])[:, 0]
    others = clean.scatter(-1, best[:, None], -math.inf)
    gap = (top - others.max(dim=-1).values).nan_to_num(nan=0.0)
    return best, gap


class MorphSegReference:
    def __init__(self, content, track_margins: bool = True):
        self.track_margins = track_margins
        assets = content.assets
        config = assets["config"]
        tensors = {name: torch.as_tensor(value) for name, value in content.tensors.items()}
        self.batch_size = config["batch_size"]
        self.sources = {unit: i for i, unit in enumerate(assets["source_vocabulary"])}
        self.targets = list(assets["target_vocabulary"])
        self.embedding = tensors["embedding.weight"]
        self.h0 = tensors["encoder.h_0"]
        self.c0 = tensors["encoder.c_0"]
        self.lstm = _lstm(config["embedding_size"], config["hidden_size"], config["num_layers"],
                          True, tensors, "encoder.lstm.")
        self.reduce_weight = tensors["encoder.reduce_dim.weight"]
        self.reduce_bias = tensors["encoder.reduce_dim.bias"]
        self.classifier_weight = tensors["classifier.1.weight"]
        self.classifier_bias = tensors["classifier.1.bias"]

    def segment(self, word: str) -> Segmentation:
        return self.segment_many([word])[0]

    def segment_many(self, words: Sequence[str]) -> list[Segmentation]:
        characters = [list(normalize(word)) for word in words]
        groups: dict[int, list[int]] = {}
        for j, chars in enumerate(characters):
            if chars:
                groups.setdefault(len(chars), []).append(j)
        results = [Segmentation() for _ in words]
        with torch.inference_mode():
            for length in sorted(groups):
                members = groups[length]
                for start in range(0, len(members), self.batch_size):
                    chunk = members[start:start + self.batch_size]
                    self._predict_chunk([characters[j] for j in chunk],
                                        [results[j] for j in chunk])
        return results

    def _predict_chunk(self, words: list[list[str]], results: list[Segmentation]) -> None:
        ids = torch.tensor([[self.sources.get(c, 1) for c in chars] for chars in words],
                           dtype=torch.long)
        batch, length = ids.shape
        x = F.embedding(ids, self.embedding)
        h0 = self.h0.repeat(1, batch, 1)
        c0 = self.c0.repeat(1, batch, 1)
        y, _ = self.lstm(x, (h0, c0))
        z = F.gelu(F.linear(y, self.reduce_weight, self.reduce_bias))
        scores = F.linear(z, self.classifier_weight, self.classifier_bias)
        best, gap = best_actions(scores.reshape(batch * length, -1), self.track_margins)
        best = best.reshape(batch, length).tolist()
        if gap is not None:
            gap = gap.reshape(batch, length)
        for row, (chars, result) in enumerate(zip(words, results)):
            if any(i < 1 or i >= len(self.targets) for i in best[row]):
                raise MorphSegError("MorphSeg classifier predicted a padding or out-of-range "
                                    "action")
            text = decode_actions(chars, [self.targets[i] for i in best[row]])
            result.morphemes = split_morphemes(text)
            if gap is not None:
                result.margin = float(gap[row].min())
