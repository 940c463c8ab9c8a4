"""An eager-PyTorch run of the tokenizer network, the reference for the native one.

It takes the unit ids and features of paragraphs (from the native probes or built here for the
basic features) and computes the label scores with torch.nn modules: one unpadded pass per
window, or a packed pass over a batch of paragraphs.
"""

from __future__ import annotations

from typing import Mapping, Sequence

import numpy as np
import torch
from torch import nn
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

from reference.tokenizer_rules import unit_features


class ReferenceTokenizer(nn.Module):
    def __init__(self, tensors: Mapping[str, np.ndarray], config: Mapping, pad_id: int = 0):
        super().__init__()
        weights = {name: torch.from_numpy(np.asarray(value)) for name, value in tensors.items()}
        vocab_size, emb_dim = weights["embeddings.weight"].shape
        hidden = int(config["hidden_dim"])
        feat = int(config["feat_dim"])
        self.use_mwt = bool(config["use_mwt"])
        self.hier_invtemp = float(config["hier_invtemp"])
        self.embeddings = nn.Embedding(vocab_size, emb_dim, padding_idx=pad_id)
        self.rnn = nn.LSTM(emb_dim + feat, hidden, bidirectional=True, batch_first=True)
        self.rnn2 = nn.LSTM(2 * hidden, hidden, bidirectional=True, batch_first=True)
        heads = ["tok", "sent"] + (["mwt"] if self.use_mwt else [])
        self.first_heads = nn.ModuleDict({h: nn.Linear(2 * hidden, 1) for h in heads})
        self.second_heads = nn.ModuleDict({h: nn.Linear(2 * hidden, 1, bias=False) for h in heads})
        state = {"embeddings.weight": weights["embeddings.weight"]}
        for prefix in ("rnn.", "rnn2."):
            for name, value in weights.items():
                if name.startswith(prefix):
                    state[name] = value
        for h in heads:
            state[f"first_heads.{h}.weight"] = weights[f"{h}_clf.weight"]
            state[f"first_heads.{h}.bias"] = weights[f"{h}_clf.bias"]
            state[f"second_heads.{h}.weight"] = weights[f"{h}_clf2.weight"]
        self.load_state_dict(state)
        self.eval()

    def _lstm(self, lstm: nn.LSTM, x: torch.Tensor, lengths: torch.Tensor | None) -> torch.Tensor:
        if lengths is None:
            return lstm(x)[0]
        packed = pack_padded_sequence(x, lengths, batch_first=True)
        return pad_packed_sequence(lstm(packed)[0], batch_first=True, total_length=x.shape[1])[0]

    @torch.inference_mode()
    def scores(self, ids: torch.Tensor, features: torch.Tensor, lengths=None) -> torch.Tensor:
        """Scores [B, T, labels] of ids [B, T] and features [B, T, F]; `lengths` (longest first)
        packs the batch."""
        x = torch.cat([self.embeddings(ids), features], -1)
        out1 = self._lstm(self.rnn, x, lengths)
        first = {h: head(out1) for h, head in self.first_heads.items()}
        gated = out1
        if self.hier_invtemp > 0:
            gated = out1 * (1 - torch.sigmoid(-first["tok"] * self.hier_invtemp))
        out2 = self._lstm(self.rnn2, gated, lengths)
        t = first["tok"] + self.second_heads["tok"](out2)
        s = first["sent"] + self.second_heads["sent"](out2)
        ls = nn.functional.logsigmoid
        if not self.use_mwt:
            return torch.cat([ls(-t), ls(t) + ls(-s), ls(t) + ls(s)], -1)
        m = first["mwt"] + self.second_heads["mwt"](out2)
        return torch.cat(
            [ls(-t), (ls(t) + ls(-s)) + ls(-m), (ls(t) + ls(s)) + ls(-m),
             (ls(t) + ls(-s)) + ls(m), (ls(t) + ls(s)) + ls(m)],
            -1,
        )

    def paragraph_scores(self, ids: Sequence[int], features: np.ndarray) -> np.ndarray:
        """Scores [n, labels] of one paragraph in one unpadded pass."""
        id_tensor = torch.tensor([list(ids)], dtype=torch.long)
        feature_tensor = torch.from_numpy(np.asarray(features, dtype=np.float32)).reshape(1, len(ids), -1)
        return self.scores(id_tensor, feature_tensor)[0].numpy()

    def batch_scores(self, inputs: Sequence[tuple[Sequence[int], np.ndarray]], pad_id: int = 0):
        """Scores of several paragraphs in one packed pass, one [n, labels] array each, in input
        order."""
        order = sorted(range(len(inputs)), key=lambda i: -len(inputs[i][0]))
        longest = len(inputs[order[0]][0])
        width = np.asarray(inputs[0][1]).reshape(len(inputs[0][0]), -1).shape[1]
        ids = torch.full((len(inputs), longest), pad_id, dtype=torch.long)
        features = torch.zeros((len(inputs), longest, width))
        lengths = []
        for row, i in enumerate(order):
            n = len(inputs[i][0])
            ids[row, :n] = torch.tensor(list(inputs[i][0]))
            features[row, :n] = torch.from_numpy(np.asarray(inputs[i][1], dtype=np.float32).reshape(n, width))
            lengths.append(n)
        scores = self.scores(ids, features, torch.tensor(lengths)).numpy()
        result = [None] * len(inputs)
        for row, i in enumerate(order):
            result[i] = scores[row, : lengths[row]]
        return result


def basic_inputs(text: str, vocab: Mapping[str, int], feat_funcs: Sequence[str]):
    """Ids and features of a one-paragraph text without line breaks or whitespace runs (each
    character is one unit), features from the Python spelling of the rules."""
    ids = [vocab.get(char, vocab["<UNK>"]) for char in text]
    rows = unit_features(list(text), feat_funcs)
    return ids, np.asarray(rows, dtype=np.float32).reshape(len(text), -1)


def force_sentence_end(labels: list[int]) -> list[int]:
    labels = list(labels)
    if labels and labels[-1] in (0, 1):
        labels[-1] = 2
    elif labels and labels[-1] == 3:
        labels[-1] = 4
    return labels
