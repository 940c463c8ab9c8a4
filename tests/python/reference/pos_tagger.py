"""Eager PyTorch reference of the part-of-speech tagger.

Input rows per word: word embedding, projected pretrained embedding, the character part (the
forward and backward language models' rows, projected when ``charlm_transform_dim`` > 0, or the
character model's projected vector), the transformer's row; then the HighwayLSTM; then the
heads:

    UPOS  = argmax(upos_clf(relu(upos_hid(X))))
    U     = upos_emb[UPOS]
    XPOS  = argmax of the biaffine classifier(s) over (relu(xpos_hid(X)), U)
    FEATS = argmax of each feature column's biaffine classifier over (relu(ufeats_hid(X)), U),
            its "Name=Value" pairs sorted by their lower-case text

where a biaffine classifier is ``F.bilinear`` over both inputs with a column of ones appended.
Sentences run in batches sorted by length (``batch_size`` sentences, ``batch_maximum_tokens``
words counted at the longest). Each tagged word reports its margin: the smallest gap, over the
word's decisions, between the chosen score and the best other one; where it is clear, the
native tagger must choose the same tags.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Optional, Sequence

import torch
import torch.nn.functional as F

from reference.word_encoder import EMPTY_ID, WordEncoder, largest, normalize_repeated_punct, sentence_batches


@dataclass
class Tagged:
    upos: str
    xpos: str
    feats: str
    margin: float

    @property
    def tags(self) -> tuple[str, str, str]:
        return self.upos, self.xpos, self.feats


def _biaffine(a: torch.Tensor, b: torch.Tensor, weight: torch.Tensor, bias: torch.Tensor) -> torch.Tensor:
    ones = torch.ones(a.shape[0], 1, dtype=a.dtype)
    return F.bilinear(torch.cat([a, ones], 1), torch.cat([b, ones], 1), weight, bias)


class POSTaggerReference:
    def __init__(self, content, transformer: Optional[Callable[[list[str], bool], torch.Tensor]] = None):
        assets = content.assets
        config = assets["config"]
        vocab = assets["vocab"]
        self.encoder = WordEncoder(content, "taggerlstm", transformer)
        self.t = self.encoder.tensors
        self.batch_size = config.get("batch_size") or 250
        self.batch_maximum_tokens = config.get("batch_maximum_tokens") or 5000
        self.charlm_transform_dim = config.get("charlm_transform_dim") or 0
        self.upos_units = vocab["upos"]["_id2unit"]
        self.composite = vocab["_key2class"]["xpos"] == "XPOSVocab"
        if self.composite:
            columns = vocab["xpos"]["_id2unit"]
            self.xpos_columns = [columns[key] for key in sorted(columns, key=int)]
            self.xpos_sep = vocab["xpos"]["sep"]
            self.xpos_prefixes = [f"xpos_clf.{k}.W_bilin" for k in range(len(self.xpos_columns))]
        else:
            self.xpos_units = vocab["xpos"]["_id2unit"]
            self.xpos_ignore = bool(vocab["xpos"].get("ignore"))
            self.xpos_prefixes = ["xpos_clf.W_bilin"]
        # Feature columns in byte order of their names.
        features = vocab["feats"]["_id2unit"]
        names = sorted(features, key=lambda name: name.encode("utf-8"))
        self.features = [(name, features[name]) for name in names]

    # -- encoder ---------------------------------------------------------------------------

    def input_rows(self, sentences: Sequence[Sequence[str]], charlm_rows=None) -> list[torch.Tensor]:
        """The input rows [n_i, D] of each sentence (each with at least one word)."""
        enc = self.encoder
        rows = []
        for i, words in enumerate(sentences):
            folded = [normalize_repeated_punct(w) for w in words]
            parts = [enc.word_part([enc.word_id(f) for f in folded]),
                     enc.pretrained_part([enc.pretrained_id(f) for f in folded])]
            if enc.use_charlm:
                forward, backward = charlm_rows[i]
                if self.charlm_transform_dim > 0:
                    forward = F.linear(forward, self.t["charmodel_forward_transform.weight"])
                    backward = F.linear(backward, self.t["charmodel_backward_transform.weight"])
                parts += [forward, backward]
            else:
                parts.append(enc.character_part([enc.character_ids(f) for f in folded]))
            if enc.transformer is not None:
                parts.append(enc.transformer_part(list(words), False))
            rows.append(torch.cat(parts, 1))
        return rows

    def batches(self, sentences: Sequence[Sequence[str]]) -> list[list[int]]:
        return sentence_batches([len(s) for s in sentences], self.batch_size, self.batch_maximum_tokens)

    @torch.inference_mode()
    def encode(self, sentences: Sequence[Sequence[str]]) -> list[Optional[torch.Tensor]]:
        """Encoded rows [n_i, 2H] of every sentence, in input order (None without words)."""
        result: list[Optional[torch.Tensor]] = [None] * len(sentences)
        for batch in self.batches(sentences):
            members = [sentences[i] for i in batch]
            charlm_rows = self.encoder.language_model_rows(members) if self.encoder.use_charlm else None
            for i, rows in zip(batch, self.encoder.encode(self.input_rows(members, charlm_rows))):
                result[i] = rows
        return result

    # -- heads -----------------------------------------------------------------------------

    def decode(self, x: torch.Tensor) -> list[Tagged]:
        t = self.t
        upos_hidden = F.relu(F.linear(x, t["upos_hid.weight"], t["upos_hid.bias"]))
        upos, margin = largest(F.linear(upos_hidden, t["upos_clf.weight"], t["upos_clf.bias"]))
        tags = F.embedding(upos, t["upos_emb.weight"])
        xpos_hidden = F.relu(F.linear(x, t["xpos_hid.weight"], t["xpos_hid.bias"]))
        feats_hidden = F.relu(F.linear(x, t["ufeats_hid.weight"], t["ufeats_hid.bias"]))
        xpos = []
        for prefix in self.xpos_prefixes:
            ids, gaps = largest(_biaffine(xpos_hidden, tags, t[prefix + ".weight"], t[prefix + ".bias"]))
            xpos.append(ids)
            margin = torch.minimum(margin, gaps)
        feats = []
        for j in range(len(self.features)):
            prefix = f"ufeats_clf.{j}.W_bilin"
            ids, gaps = largest(_biaffine(feats_hidden, tags, t[prefix + ".weight"], t[prefix + ".bias"]))
            feats.append(ids)
            margin = torch.minimum(margin, gaps)

        tagged = []
        for i in range(x.shape[0]):
            if self.composite:
                pieces = [column[int(ids[i])] for column, ids in zip(self.xpos_columns, xpos)
                          if int(ids[i]) != EMPTY_ID]
                xpos_text = self.xpos_sep.join(pieces) if pieces else "_"
            else:
                chosen = int(xpos[0][i])
                xpos_text = "_" if chosen == EMPTY_ID and self.xpos_ignore else self.xpos_units[chosen]
            pairs = [f"{name}={units[int(ids[i])]}" for (name, units), ids in zip(self.features, feats)
                     if int(ids[i]) != EMPTY_ID]
            # Treebanks list the pairs sorted without regard to case.
            pairs.sort(key=str.lower)
            tagged.append(Tagged(self.upos_units[int(upos[i])], xpos_text,
                                 "|".join(pairs) if pairs else "_", float(margin[i])))
        return tagged

    @torch.inference_mode()
    def tag(self, sentences: Sequence[Sequence[str]]) -> list[list[Tagged]]:
        encoded = self.encode(sentences)
        result: list[list[Tagged]] = [[] for _ in sentences]
        for batch in self.batches(sentences):
            tagged = self.decode(torch.cat([encoded[i] for i in batch]))
            for i in batch:
                result[i], tagged = tagged[:len(sentences[i])], tagged[len(sentences[i]):]
        return result
