"""Word-level coreference in eager PyTorch, step by step as the model is described: subwords in
transformer windows cut at sentence starts, attention pooling into word vectors, the rough
bilinear scorer with its top-k candidates, the pair scorer over the concatenated pair input,
antecedent links, clusters, the span predictor per clustered word and the zero-anaphora
predictor. Built from a coref bundle's assets and tensors; the transformer is any function from
one window's subword ids to its rows, and words become subword ids through ``tokenize`` unless
the bundle maps them itself.

Every prediction comes with the smallest margin of the decisions behind it (the gap between the
two best scores of each choice, the distance of each zero logit and singleton score from its
threshold, the gaps among the rough scores that decide which candidates are kept and in which
order), so that tests can leave out documents that float rounding could turn either way.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Sequence

import torch
import torch.nn.functional as F

DUMMY = 1e-7


@dataclass
class Prediction:
    word_clusters: list[list[int]]
    span_clusters: list[list[tuple[int, int]]]
    zero_words: list[list[int]]
    margin: float


def first_largest(values: Sequence[float]) -> tuple[int | None, float]:
    """Index of the first largest value (None when no value beats minus infinity; a NaN never
    wins) and its gap to the best of the others (infinite when there is none)."""
    best, best_value = None, -math.inf
    for i, value in enumerate(values):
        if value > best_value:
            best, best_value = i, value
    others = [v for i, v in enumerate(values) if i != best and not math.isnan(v)]
    gap = best_value - max(others) if others and best is not None else math.inf
    return best, gap


def distance_bucket(word: int, candidate: int) -> int:
    d = max(word - candidate, 1)
    return d - 1 if d < 5 else min(int(math.floor(math.log2(d))), 6) + 2


class CorefReference:
    def __init__(self, assets: dict, tensors: dict, run_window: Callable[[list[int]], torch.Tensor],
                 tokenize: Callable[[str], list[int]]):
        config = assets["config"]
        self.hidden_size = config["hidden_size"]
        self.batch = config["a_scoring_batch_size"]
        self.layers = config["n_hidden_layers"]
        self.rough_k = config["rough_k"]
        self.window = config["bert_window_size"]
        self.singletons = bool(config.get("singletons") or False)
        self.full_pairwise = bool(config.get("full_pairwise") or False)
        self.use_zeros = bool(config.get("use_zeros") or False)
        tokenizer = assets["transformer"]["tokenizer"]
        eos = tokenizer["eos_id"]
        self.opening = tokenizer["cls_id"] if tokenizer["cls_id"] >= 0 else eos
        self.closing = tokenizer["sep_id"] if tokenizer["sep_id"] >= 0 else eos
        self.mapped = assets["runtime_contract"]["tokenizer_map_ids"]
        self.t = {name: torch.as_tensor(value) for name, value in tensors.items()}
        self.run_window = run_window
        self.tokenize = tokenize

    # -- stages ------------------------------------------------------------------------------

    def subwords(self, words, sentence_ids):
        ids, sentence_of, bounds = [], [], [0]
        for i, word in enumerate(words):
            pieces = self.mapped[word] if word in self.mapped else self.tokenize(word)
            if not pieces:
                raise ValueError(f"coref tokenizer produced a blank word at index {i}")
            ids += pieces
            sentence_of += [sentence_ids[i]] * len(pieces)
            bounds.append(len(ids))
        capacity = self.window - 2
        rows, begin, total = [], 0, len(ids)
        while begin < total:
            end = min(total, begin + capacity)
            if end < total:
                straddling = sentence_of[end]
                while end > begin and sentence_of[end - 1] == straddling:
                    end -= 1
                if end == begin:
                    end = min(total, begin + capacity)
            window = [self.opening] + ids[begin:end] + [self.closing]
            rows.append(self.run_window(window)[1:end - begin + 1])
            begin = end
        return torch.cat(rows), bounds

    def word_vectors(self, rows, bounds):
        scores = F.linear(rows, self.t["we.attn.weight"], self.t["we.attn.bias"]).squeeze(1)
        return torch.stack([torch.softmax(scores[s:e], 0) @ rows[s:e] for s, e in zip(bounds, bounds[1:])])

    def pair_scores(self, W, candidates, rough, speakers):
        n, k = candidates.shape
        buckets = torch.tensor([[distance_bucket(i, int(j)) for j in row] for i, row in enumerate(candidates)],
                               dtype=torch.long).view(n, k)
        features = self.t["pw.distance_emb.weight"][buckets]
        if self.full_pairwise:
            same = torch.tensor([[int(speakers[i] == speakers[int(j)]) for j in row]
                                 for i, row in enumerate(candidates)], dtype=torch.long).view(n, k)
            features = torch.cat([self.t["pw.speaker_emb.weight"][same], features], dim=-1)
        score_rows = []
        for b in range(0, n, self.batch):
            r = slice(b, min(n, b + self.batch))
            a = W[r].unsqueeze(1).expand(-1, k, -1)
            c = W[candidates[r]]
            x = torch.cat([a, c, a * c, features[r]], dim=-1)
            for layer in range(self.layers):
                x = F.leaky_relu(F.linear(x, self.t[f"a_scorer.hidden.{3 * layer}.weight"],
                                          self.t[f"a_scorer.hidden.{3 * layer}.bias"]), 0.01)
            f = F.linear(x, self.t["a_scorer.out.weight"], self.t["a_scorer.out.bias"]).squeeze(-1)
            dummy = torch.full((f.shape[0], 1), DUMMY, dtype=f.dtype)
            parts = [dummy, f + rough[r]]
            if self.singletons:
                parts.insert(0, f @ self.t["a_scorer.start_map.weight"][:, :k].T)
            score_rows.append(torch.cat(parts, dim=1))
        return torch.cat(score_rows)

    def span(self, W, sentence_ids, head):
        members = [i for i, s in enumerate(sentence_ids) if s == sentence_ids[head]]
        positions = [head - i + 63 for i in members]
        positions = torch.tensor([p if 0 <= p <= 126 else 127 for p in positions])
        q = torch.cat([W[head].expand(len(members), -1), W[members], self.t["sp.emb.weight"][positions]], 1)
        q = q.unsqueeze(0)
        q = torch.relu(F.linear(q, self.t["sp.ffnn.0.weight"], self.t["sp.ffnn.0.bias"]))
        q = torch.relu(F.linear(q, self.t["sp.ffnn.3.weight"], self.t["sp.ffnn.3.bias"]))
        q = F.linear(q, self.t["sp.ffnn.6.weight"], self.t["sp.ffnn.6.bias"]).transpose(1, 2)
        q = F.conv1d(q, self.t["sp.conv.0.weight"], self.t["sp.conv.0.bias"], stride=1, padding=1)
        q = F.conv1d(q, self.t["sp.conv.1.weight"], self.t["sp.conv.1.bias"], stride=1, padding=1)
        scores = q.transpose(1, 2).squeeze(0).tolist()
        before = [(i, scores[p][0]) for p, i in enumerate(members) if i <= head]
        after = [(i, scores[p][1]) for p, i in enumerate(members) if i >= head]
        start, start_gap = first_largest([value for _, value in before])
        end, end_gap = first_largest([value for _, value in after])
        first = head if start is None else before[start][0]
        last = head if end is None else after[end][0]
        return (first, last + 1), min(start_gap, end_gap)

    # -- the whole model ---------------------------------------------------------------------

    def predict(self, words: list[str], sentence_ids: list[int], speakers: list[str] | None = None) -> Prediction:
        if not words:
            return Prediction([], [], [], math.inf)
        speakers = speakers or ["_"] * len(words)
        margin = math.inf
        with torch.no_grad():
            rows, bounds = self.subwords(words, sentence_ids)
            W = self.word_vectors(rows, bounds)
            n = len(words)
            rough = F.linear(W, self.t["rough_scorer.bilinear.weight"], self.t["rough_scorer.bilinear.bias"]) @ W.T
            earlier = torch.arange(n).unsqueeze(1) > torch.arange(n).unsqueeze(0)
            rough = rough + torch.where(earlier, 0.0, -math.inf)
            k = min(self.rough_k, n)
            rough_scores, candidates = torch.topk(rough, k, dim=1, largest=True, sorted=False)
            # The kept candidates and their order follow from the rough scores' order.
            ordered = torch.sort(rough, dim=1, descending=True).values[:, :k + 1]
            gaps = ordered[:, :-1] - ordered[:, 1:]
            gaps = gaps[torch.isfinite(gaps)]
            if gaps.numel():
                margin = min(margin, float(gaps.min()))
            scores = self.pair_scores(W, candidates, rough_scores, speakers).tolist()

            offset = 1 if self.singletons else 0
            links = {i: [] for i in range(n)}
            singleton = [False] * n
            for i, row in enumerate(scores):
                best, gap = first_largest(row[offset:])
                margin = min(margin, gap)
                if best is not None and best > 0:
                    j = int(candidates[i, best - 1])
                    links[i].append(j)
                    links[j].append(i)
                if self.singletons:
                    singleton[i] = row[0] >= row[1]
                    margin = min(margin, abs(row[0] - row[1]))

            visited = [False] * n
            clusters = []
            for i in range(n):
                if not links[i] or visited[i]:
                    continue
                stack, cluster = [i], []
                while stack:
                    word = stack.pop()
                    if visited[word]:
                        continue
                    visited[word] = True
                    cluster.append(word)
                    stack.extend(links[word])
                clusters.append(sorted(set(cluster)))
            if self.singletons:
                clusters += [[i] for i in range(n) if singleton[i] and not visited[i]]
            clusters.sort()

            span_clusters = []
            for cluster in clusters:
                spans = []
                for head in cluster:
                    span, gap = self.span(W, sentence_ids, head)
                    spans.append(span)
                    margin = min(margin, gap)
                span_clusters.append(spans)

            zero_words = [[] for _ in clusters]
            if self.use_zeros and clusters:
                heads = [h for cluster in clusters for h in cluster]
                hidden = torch.relu(F.linear(W[heads], self.t["zeros_predictor.0.weight"],
                                             self.t["zeros_predictor.0.bias"]))
                logits = F.linear(hidden, self.t["zeros_predictor.2.weight"],
                                  self.t["zeros_predictor.2.bias"]).squeeze(-1).tolist()
                position = 0
                for c, cluster in enumerate(clusters):
                    for head in cluster:
                        if logits[position] > 0:
                            zero_words[c].append(head)
                        margin = min(margin, abs(logits[position]))
                        position += 1
        return Prediction(clusters, span_clusters, zero_words, margin)


def document_chains(sentences: list[list[tuple[str, str | None]]], given_empty: list[list[tuple[int, int]]],
                    prediction) -> list[tuple]:
    """The chains a document stores for ``prediction`` over its words, as (index, representative
    text, representative index, mentions), a mention being (sentence, start, end) with word
    positions or (id, empty index) pairs. ``sentences`` hold (text, UPOS) per regular word;
    ``given_empty`` the (id, empty index) of the empty words each sentence was built with.

    Sentences without words take no sentence id. Each cluster's mentions go in order of span
    start, end and head. A zero head gets the empty word after the word before it, with the next
    empty index free at that place. The representative is the first longest regular mention,
    replaced only by an equally long one with more proper nouns."""
    place = []  # (sentence, position) of every word, in order
    for s, words in enumerate(sentences):
        place += [(s, p) for p in range(len(words))]
    taken = {}
    for s, empties in enumerate(given_empty):
        for word_id, index in empties:
            taken[s, word_id] = max(taken.get((s, word_id), 0), index)
    chains = []
    for c, (heads, spans, zeros) in enumerate(zip(prediction.word_clusters, prediction.span_clusters,
                                                   prediction.zero_words)):
        mentions, best, representative = [], (0, -1), None
        for (start, end), head in sorted(zip(spans, heads), key=lambda pair: (pair[0][0], pair[0][1], pair[1])):
            s, first = place[start]
            assert place[end - 1][0] == s, "a span over two sentences"
            if head in zeros:
                word_id = place[head][1]
                taken[s, word_id] = taken.get((s, word_id), 0) + 1
                mentions.append((s, (word_id, taken[s, word_id]), (word_id, taken[s, word_id])))
                continue
            mentions.append((s, first, first + end - start))
            proper = sum(sentences[s][p][1] == "PROPN" for p in range(first, first + end - start))
            if (end - start, proper) > best:
                best = (end - start, proper)
                text = " ".join(sentences[s][p][0] for p in range(first, first + end - start))
                representative = (len(mentions) - 1, text)
        if representative is None:
            chains.append((c, "_", None, mentions))
        else:
            chains.append((c, representative[1], representative[0], mentions))
    return chains
