"""Eager PyTorch reference of the dependency parser.

Input rows per sentence: a root row (id 3 in every table, the character model's vector of the
single character id 3 or the language models' row of a line feed, the transformer's first
subword row), then one row per word; each row is

    [pretrained, word, lemma, POS, POS, forward LM, backward LM | characters, transformer]

where POS is the UPOS embedding plus the XPOS embedding (or the sum of the composite columns'
embeddings) and appears twice. The HighwayLSTM encodes them; deep biaffine scorers give

    S[i, j, o] = [h1_i, 1] W[:, :, o] [h2_j, 1]^T + b[o],   h = relu(linear(X))

for arcs (plus the optional linearization and distance terms), the diagonal and padded heads
set to -inf, then log-softmax over heads (arcs) and over relations. Each sentence's tree is a
maximum spanning arborescence with one word under the root (root attachments penalised by N
times the smallest finite score), found by recursive cycle contraction; relations are then
chosen with the repair of heads that keep two dependents of one group (subjects, outer
subjects, objects), in at most five passes.

The tree and relation functions work on plain Python floats (doubles), so they can also be run
on the native parser's own scores, where they must give its parses exactly. Given a list, they
also report the gaps of the comparisons that decided the parse (each chosen value against the
best value not chosen); the smallest is the parse's margin, and a parse whose margin is above
float noise is the one any scores within that noise give.
"""

from __future__ import annotations

import math
from typing import Callable, Optional, Sequence

import numpy as np
import torch
import torch.nn.functional as F

from reference.word_encoder import (EMPTY_ID, ROOT_ID, WordEncoder, lookup, lower,
                                    normalize_repeated_punct, sentence_batches, split_composite_tag)

INF = math.inf

# -- tree decoding ---------------------------------------------------------------------------


def argmax_row(row: Sequence[float], gaps: Optional[list[float]] = None) -> int:
    if len(row) == 0:
        raise ValueError("cannot decode an empty score row")
    best, best_score = 0, -INF if math.isnan(row[0]) else row[0]
    for j in range(1, len(row)):
        if row[j] > best_score:
            best, best_score = j, row[j]
    if gaps is not None:
        note_gap(gaps, best_score, [v for j, v in enumerate(row) if j != best])
    return best


def note_gap(gaps: list[float], chosen: float, others: Sequence[float]) -> None:
    """The gap between a chosen value and the best of the others (none that is finite: no
    gap)."""
    rivals = [v for v in others if math.isfinite(v)]
    if math.isfinite(chosen) and rivals:
        gaps.append(chosen - max(rivals))


def find_cycles(heads: Sequence[int]) -> list[list[int]]:
    """The cycles of the head graph (each a sorted member list), by smallest member."""
    state = [0] * len(heads)  # 0 unseen, 1 on the current walk, 2 done
    cycles = []
    for start in range(len(heads)):
        walk, at = [], start
        while state[at] == 0:
            state[at] = 1
            walk.append(at)
            at = heads[at]
        if state[at] == 1 and at != heads[at]:
            cycles.append(sorted(walk[walk.index(at):]))
        for p in walk:
            state[p] = 2
    return sorted(cycles, key=min)


def chu_liu_edmonds(scores: list[list[float]], gaps: Optional[list[float]] = None) -> list[int]:
    n = len(scores)
    scores = [list(row) for row in scores]
    for i in range(n):
        scores[i][i] = -INF
    scores[0] = [-INF] * n
    scores[0][0] = 0.0
    heads = [argmax_row(row, gaps) for row in scores]
    cycles = find_cycles(heads)
    if not cycles:
        return heads
    cycle = set(cycles[-1])
    c = [p for p in range(n) if p in cycle]
    r = [p for p in range(n) if p not in cycle]
    s = [scores[m][heads[m]] for m in c]
    total = 0.0
    for value in s:
        total += value
    hd = [[(scores[c[k]][r[l]] - s[k]) + total for l in range(len(r))] for k in range(len(c))]
    dp = [[scores[r[l]][c[k]] for k in range(len(c))] for l in range(len(r))]
    b = [argmax_row([hd[k][l] for k in range(len(c))], gaps) for l in range(len(r))]
    a = [argmax_row(dp[l], gaps) for l in range(len(r))]
    m = len(r)
    contracted = [[0.0] * (m + 1) for _ in range(m + 1)]
    for k in range(m):
        for l in range(m):
            contracted[k][l] = scores[r[k]][r[l]]
        contracted[k][m] = dp[k][a[k]]
    for l in range(m):
        contracted[m][l] = hd[b[l]][l]
    t = chu_liu_edmonds(contracted, gaps)
    result = [-1] * n
    for l in range(m):
        result[r[l]] = r[t[l]] if t[l] < m else c[a[l]]
    for member in c:
        result[member] = heads[member]
    h = t[m]
    result[c[b[h]]] = r[h]
    return result


def decode_single_root(scores: list[list[float]], gaps: Optional[list[float]] = None) -> list[int]:
    finite = [v for row in scores for v in row if math.isfinite(v)]
    if not finite:
        raise ValueError("dependency scores contain no finite value")
    n = len(scores)
    penalty = n * min(finite)
    adjusted = [[penalty + row[0]] + list(row[1:]) for row in scores]
    heads = chu_liu_edmonds(adjusted, gaps)
    if sum(1 for h in heads[1:] if h == 0) != 1:
        raise ValueError("single-root dependency decoding did not produce one root")
    return heads


# -- relations -------------------------------------------------------------------------------

GROUPS = {"nsubj": "subj", "csubj": "subj", "nsubj:pass": "subj", "csubj:pass": "subj",
          "nsubj:outer": "subj_outer", "csubj:outer": "subj_outer", "obj": "obj"}


class Relations:
    """The relation choices of one sentence: scores L [N, N, R] (doubles), class groups, bans."""

    def __init__(self, scores: np.ndarray, groups: list[Optional[str]],
                 gaps: Optional[list[float]] = None):
        self.scores = scores
        self.groups = groups
        self.bans: dict[tuple[int, int], set[str]] = {}
        self.gaps = gaps

    def best(self, i: int, j: int, excluded: Optional[str] = None) -> tuple[int, float]:
        banned = self.bans.get((i, j), set())
        best, best_score, allowed = 0, -INF, []
        for c, group in enumerate(self.groups):
            if group is not None and (group in banned or group == excluded):
                continue
            score = float(self.scores[i, j, c])
            allowed.append((c, score))
            if score > best_score:
                best, best_score = c, score
        if not math.isfinite(best_score):
            raise ValueError("head constraints excluded every dependency relation")
        if self.gaps is not None:
            note_gap(self.gaps, best_score, [v for c, v in allowed if c != best])
        return best, best_score

    def assign(self, heads: list[int]) -> list[int]:
        return [self.best(i, heads[i])[0] for i in range(1, len(heads))]

    def conflicts(self, heads: list[int], classes: list[int]) -> list[tuple[int, str, list[int]]]:
        found: dict[tuple[int, str], list[int]] = {}
        for i in range(1, len(heads)):
            group = self.groups[classes[i - 1]]
            if group is not None:
                found.setdefault((heads[i], group), []).append(i)
        return [(h, g, deps) for (h, g), deps in found.items() if len(deps) >= 2]

    def constrained(self, arcs: list[list[float]], heads: list[int]) -> tuple[list[int], list[int]]:
        classes = self.assign(heads)
        n = len(heads)
        for _ in range(5):
            conflicts = self.conflicts(heads, classes)
            if not conflicts:
                break
            head, group, dependents = conflicts[0]
            best = None
            for keeper in dependents:
                steered = [list(row) for row in arcs]
                for d in dependents:
                    if d == keeper:
                        continue
                    for j in range(n):
                        score = self.best(d, j, group if j == head else None)[1]
                        steered[d][j] = score + arcs[d][j]
                candidate_heads = decode_single_root(steered, self.gaps)
                candidate_classes = self.assign(candidate_heads)
                for d in dependents:
                    if d != keeper and candidate_heads[d] == head:
                        candidate_classes[d - 1] = self.best(d, head, group)[0]
                total = 0.0
                for i in range(1, n):
                    h = candidate_heads[i]
                    total += float(self.scores[i, h, candidate_classes[i - 1]]) + arcs[i][h]
                if best is not None and self.gaps is not None and math.isfinite(total) \
                        and math.isfinite(best[0]):
                    self.gaps.append(abs(total - best[0]))
                if best is None or total > best[0] or (math.isnan(best[0]) and not math.isnan(total)):
                    best = (total, keeper, candidate_heads, candidate_classes)
            _, keeper, heads, classes = best
            for d in dependents:
                if d != keeper:
                    self.bans.setdefault((d, head), set()).add(group)
        return heads, classes


def decode(arcs: np.ndarray, relations: np.ndarray, deprels: Sequence[str],
           gaps: Optional[list[float]] = None) -> list[tuple[int, str]]:
    """Heads and relation names of one sentence's words from its arc [N, N] and relation
    [N, N, R] log-probabilities; the gaps of its decisions go to ``gaps`` when given."""
    matrix = [[float(v) for v in row] for row in np.asarray(arcs, dtype=np.float64)]
    heads = decode_single_root(matrix, gaps)
    classes = deprels[4:]
    groups = [GROUPS.get(name) for name in classes]
    heads, chosen = Relations(np.asarray(relations, dtype=np.float64), groups,
                              gaps).constrained(matrix, heads)
    return [(heads[i], classes[chosen[i - 1]]) for i in range(1, len(heads))]


# -- the network -------------------------------------------------------------------------------


class DepparseReference:
    def __init__(self, content, transformer: Optional[Callable[[list[str], bool], torch.Tensor]] = None):
        assets = content.assets
        config = assets["config"]
        vocab = assets["vocab"]
        self.encoder = WordEncoder(content, "parserlstm", transformer)
        self.t = self.encoder.tensors
        self.batch_size = config.get("batch_size") or 5000
        self.linearization = bool(config.get("linearization", False))
        self.distance = bool(config.get("distance", False))
        self.lemma_vocab = vocab["lemma"]["_unit2id"]
        self.lemma_lower = bool(vocab["lemma"].get("lower", False))
        self.upos_vocab = vocab["upos"]["_unit2id"]
        self.composite = vocab["_key2class"]["xpos"] == "XPOSVocab"
        if self.composite:
            columns = vocab["xpos"]["_unit2id"]
            self.xpos_columns = [columns[key] for key in sorted(columns, key=int)]
            self.xpos_sep = vocab["xpos"]["sep"]
        else:
            self.xpos_vocab = vocab["xpos"]["_unit2id"]
            self.xpos_ignore = bool(vocab["xpos"].get("ignore"))
        self.deprels = vocab["deprel"]["_id2unit"]

    # -- rows --------------------------------------------------------------------------------

    def xpos_ids(self, xpos: Optional[str]) -> list[int]:
        key = "_" if xpos is None else xpos
        if not self.composite:
            return [EMPTY_ID if key == "_" and self.xpos_ignore else lookup(self.xpos_vocab, key)]
        pieces = split_composite_tag(key, self.xpos_sep)
        return [lookup(column, pieces[k]) if k < len(pieces) else EMPTY_ID
                for k, column in enumerate(self.xpos_columns)]

    def pos_part(self, upos_ids: list[int], xpos_ids: list[list[int]]) -> torch.Tensor:
        pos = F.embedding(torch.tensor(upos_ids), self.t["upos_emb.weight"])
        names = ([f"xpos_emb.{k}.weight" for k in range(len(self.xpos_columns))] if self.composite
                 else ["xpos_emb.weight"])
        for k, name in enumerate(names):
            pos = pos + F.embedding(torch.tensor([ids[k] for ids in xpos_ids]), self.t[name])
        return pos

    def input_rows(self, sentence: Sequence[tuple], charlm_rows=None) -> torch.Tensor:
        """[n + 1, D] for one sentence of (text, lemma, upos, xpos) words."""
        enc = self.encoder
        folded = [normalize_repeated_punct(word[0]) for word in sentence]
        lemmas = ["_" if word[1] is None else word[1] for word in sentence]
        pretrained = enc.pretrained_part([ROOT_ID] + [enc.pretrained_id(f) for f in folded])
        words = enc.word_part([ROOT_ID] + [enc.word_id(f) for f in folded])
        lemma = F.embedding(torch.tensor([ROOT_ID] + [
            lookup(self.lemma_vocab, lower(l) if self.lemma_lower else l) for l in lemmas]),
            self.t["lemma_emb.weight"])
        root_xpos = [ROOT_ID] * (len(self.xpos_columns) if self.composite else 1)
        pos = self.pos_part([ROOT_ID] + [lookup(self.upos_vocab, "_" if w[2] is None else w[2])
                                         for w in sentence],
                            [root_xpos] + [self.xpos_ids(w[3]) for w in sentence])
        parts = [pretrained, words, lemma, pos, pos]
        if enc.use_charlm:
            parts += list(charlm_rows)
        else:
            parts.append(enc.character_part([[ROOT_ID]] + [enc.character_ids(f) for f in folded]))
        if enc.transformer is not None:
            parts.append(enc.transformer_part([w[0] for w in sentence], True)[:-1])
        return torch.cat(parts, 1)

    def batches(self, sentences: Sequence[Sequence[tuple]]) -> list[list[int]]:
        rows = [len(s) + 1 if s else 0 for s in sentences]
        return sentence_batches(rows, math.inf, self.batch_size)

    @torch.inference_mode()
    def encode(self, sentences: Sequence[Sequence[tuple]]) -> list[Optional[torch.Tensor]]:
        """Encoded rows [n_i + 1, 2H] of every sentence, in input order (None without words)."""
        result: list[Optional[torch.Tensor]] = [None] * len(sentences)
        for batch in self.batches(sentences):
            lm = [None] * len(batch)
            if self.encoder.use_charlm:
                lm = self.encoder.language_model_rows(
                    [["\n"] + [w[0] for w in sentences[i]] for i in batch])
            rows = [self.input_rows(sentences[i], lm[j]) for j, i in enumerate(batch)]
            for i, encoded in zip(batch, self.encoder.encode(rows)):
                result[i] = encoded
        return result

    # -- scores ------------------------------------------------------------------------------

    def deep_biaffine(self, prefix: str, x: torch.Tensor) -> torch.Tensor:
        t = self.t
        h1 = F.relu(F.linear(x, t[prefix + ".W1.weight"], t[prefix + ".W1.bias"]))
        h2 = F.relu(F.linear(x, t[prefix + ".W2.weight"], t[prefix + ".W2.bias"]))
        ones = torch.ones(*x.shape[:2], 1, dtype=x.dtype)
        a, c = torch.cat([h1, ones], 2), torch.cat([h2, ones], 2)
        return (torch.einsum("bip,pqo,bjq->bijo", a, t[prefix + ".scorer.W_bilin.weight"], c)
                + t[prefix + ".scorer.W_bilin.bias"])

    def arc_scores(self, x: torch.Tensor, mask: torch.Tensor):
        length = x.shape[1]
        u = self.deep_biaffine("unlabeled", x)[..., 0]
        q = self.deep_biaffine("deprel", x)
        positions = torch.arange(length)
        offsets = positions[None, :] - positions[:, None]
        if self.linearization:
            g = self.deep_biaffine("linearization", x)[..., 0]
            u = u + F.logsigmoid(g * torch.sign(offsets).float())
        if self.distance:
            d = self.deep_biaffine("distance", x)[..., 0]
            predicted = 1 + F.softplus(d)
            u = u - torch.log(1 + (offsets.abs().float() - predicted) ** 2 / 2)
        u = u.masked_fill(torch.eye(length, dtype=torch.bool), -INF)
        u = u.masked_fill(~mask[:, None, :], -INF)
        return F.log_softmax(u, 2), F.log_softmax(q, 3)

    @torch.inference_mode()
    def scores(self, sentences: Sequence[Sequence[tuple]]) -> list:
        """(arcs [N, N], relations [N, N, R]) of every sentence as float32 numpy arrays."""
        encoded = self.encode(sentences)
        result: list = [None] * len(sentences)
        for batch in self.batches(sentences):
            rows = [encoded[i] for i in batch]
            length = rows[0].shape[0]
            x = torch.zeros(len(batch), length, rows[0].shape[1], dtype=rows[0].dtype)
            mask = torch.zeros(len(batch), length, dtype=torch.bool)
            for j, r in enumerate(rows):
                x[j, :r.shape[0]] = r
                mask[j, :r.shape[0]] = True
            arcs, relations = self.arc_scores(x, mask)
            for j, i in enumerate(batch):
                n = rows[j].shape[0]
                result[i] = (arcs[j, :n, :n].float().numpy(), relations[j, :n, :n].float().numpy())
        return result

    def parse(self, sentences: Sequence[Sequence[tuple]]) -> list[list[tuple[int, str]]]:
        return [decode(*s, self.deprels) if s is not None else []
                for s in self.scores(sentences)]

    def margins(self, sentences: Sequence[Sequence[tuple]]) -> list[float]:
        """Each sentence's margin: the smallest gap of the decisions of its parse (infinity
        for a sentence without words or without a decision)."""
        result = []
        for s in self.scores(sentences):
            gaps: list[float] = []
            if s is not None:
                decode(*s, self.deprels, gaps)
            result.append(min(gaps, default=INF))
        return result
