"""Independent PyTorch eager implementation of the in-order constituency parser, built from a
``model_fixtures.ModelContent`` of ``constituency_bundles``.

One sentence at a time, step by step as the model is documented: the word encoder (embeddings,
character language models, bidirectional word LSTM, projection), then transitions chosen by a
stable descending sort of the scores (NaN last) and the legality rules, each transition
advancing the two stack LSTMs. Every parse also reports its margin: the smallest gap, over its
decisions, between the chosen transition's score and the best other legal transition's score.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from types import SimpleNamespace
from typing import Callable, Optional, Sequence

import torch
import torch.nn.functional as F

from reference.char_models import CharLMReference, _lstm


class ParseError(Exception):
    pass


@dataclass
class Tree:
    label: str
    children: list["Tree"] = field(default_factory=list)

    def text(self) -> str:
        # Explicit stack: trees may be deep.
        out: list[str] = []
        stack: list[object] = [self]
        while stack:
            item = stack.pop()
            if isinstance(item, str):
                out.append(item)
            elif not item.children:
                out.append(item.label)
            else:
                out.append("(" + item.label)
                stack.append(")")
                for child in reversed(item.children):
                    stack.append(child)
                    stack.append(" ")
        return "".join(out)


@dataclass
class Constituent:
    tree: Optional[Tree]
    value: torch.Tensor
    labels: list[str] = field(default_factory=list)
    is_open: bool = False


@dataclass
class Entry:
    constituent: Optional[Constituent]
    transition: Optional[int]
    h: torch.Tensor
    c: torch.Tensor
    output: torch.Tensor


def unary_full(tree: Optional[Tree], limit: int) -> bool:
    if tree is None:
        return False
    for _ in range(limit + 1):
        if len(tree.children) != 1:
            return False
        tree = tree.children[0]
    return True


class ConstituencyReference:
    def __init__(self, content, batch_charlm: bool = False,
                 transformer: Optional[Callable[[Sequence[str], bool], torch.Tensor]] = None,
                 stack_cells: bool = False):
        """``batch_charlm`` encodes the sentences of ``parse_many`` with the character language
        models' batched path (the same vectors, computed faster). ``transformer`` gives a
        sentence's transformer rows (words, with endpoint rows) for a model that has one.
        ``stack_cells`` advances the stack LSTMs layer by layer with ``torch.lstm_cell`` instead
        of ``torch.nn.LSTM`` (the same step; nn.LSTM's CPU path costs more per single step)."""
        self.transformer = transformer
        self.stack_cells = stack_cells
        assets = content.assets
        config = assets["config"]
        self.t = {name: torch.as_tensor(value) for name, value in content.tensors.items()}
        self.H = config["hidden_size"]
        self.Ht = config["transition_hidden_size"]
        self.L = config["num_lstm_layers"]
        self.tag_dim = config.get("tag_embedding_dim", 0)
        self.outputs = config["num_output_layers"]
        self.boundaries = config["sentence_boundary_vectors"] == "EVERYTHING"
        self.uses_xpos = assets["runtime_contract"]["tag_source"] == "xpos"
        self.unary_limit = assets["unary_limit"]
        self.roots = set(assets["root_labels"])
        self.table = assets["transitions"]
        self.pretrain = assets["pretrain_vocab"]["_unit2id"]
        self.lower = assets["pretrain_vocab"].get("lower", False)
        self.delta: dict[str, int] = {}
        for i, word in enumerate(assets["delta_words"]):
            self.delta.setdefault(word, i + 2)
        self.tags: dict[str, int] = {}
        for i, tag in enumerate(assets["tags"]):
            self.tags.setdefault(tag, i + 2)
        self.batch_charlm = batch_charlm
        self.charlms = []
        for direction in ("forward", "backward"):
            if f"{direction}_charlm.char_emb.weight" in self.t:
                node = SimpleNamespace(assets=assets["charlm"][direction], tensors=content.tensors)
                self.charlms.append(CharLMReference(node, f"{direction}_charlm."))
        D = self.t["word_lstm.weight_ih_l0"].shape[1]
        self.word_lstm = _lstm(D, self.H, self.L, True, self.t, "word_lstm.")
        E = self.t["transition_embedding.weight"].shape[1]
        self.transition_lstm = _lstm(E, self.Ht, self.L, False, self.t, "transition_stack.lstm.")
        self.constituent_lstm = _lstm(self.H, self.H, self.L, False, self.t,
                                      "constituent_stack.lstm.")
        dtype = self.t["embedding.weight"].dtype
        self.zeros = {size: torch.zeros(self.L, 1, size, dtype=dtype) for size in (self.H, self.Ht)}

    # -- word encoding ---------------------------------------------------------------------

    def key(self, word: str) -> str:
        return (word.lower() if self.lower else word).replace(" ", "\u00a0")

    def pretrain_id(self, word: str) -> int:
        found = self.pretrain.get(self.key(word))
        if found is not None and found != 1:
            return found
        return self.pretrain.get(self.key(word.lower()), 1)

    def encode(self, words: Sequence[str], tags: Sequence[str],
               charlm_rows: Optional[list[torch.Tensor]] = None) -> torch.Tensor:
        t = self.t
        pieces = [F.embedding(torch.tensor([self.pretrain_id(w) for w in words]), t["embedding.weight"]),
                  F.embedding(torch.tensor([self.delta.get(w, 1) for w in words]),
                              t["delta_embedding.weight"])]
        if self.tag_dim > 0:
            pieces.append(F.embedding(torch.tensor([self.tags.get(g, 1) for g in tags]),
                                      t["tag_embedding.weight"]))
        if charlm_rows is None:
            charlm_rows = [lm.encode(words) for lm in self.charlms]
        x = torch.cat(pieces + charlm_rows, 1)
        if self.boundaries:
            x = torch.cat([t["word_start_embedding"].reshape(1, -1), x,
                           t["word_end_embedding"].reshape(1, -1)], 0)
        if self.transformer is not None:
            x = torch.cat([x, self.transformer(words, self.boundaries).to(x.dtype)], 1)
        out, _ = self.word_lstm(x.unsqueeze(0))
        z = F.relu(F.linear(out[0], t["word_to_constituent.weight"], t["word_to_constituent.bias"]))
        if not self.boundaries:
            zero = torch.zeros(1, self.H, dtype=z.dtype)
            z = torch.cat([zero, z, zero], 0)
        return z

    # -- stacks ----------------------------------------------------------------------------

    def step(self, lstm, previous: Entry, x: torch.Tensor, size: int):
        if self.stack_cells:
            x = x.reshape(1, -1)
            hs, cs = [], []
            for layer in range(self.L):
                h, c = torch.lstm_cell(x, (previous.h[layer:layer + 1], previous.c[layer:layer + 1]),
                                       getattr(lstm, f"weight_ih_l{layer}"), getattr(lstm, f"weight_hh_l{layer}"),
                                       getattr(lstm, f"bias_ih_l{layer}"), getattr(lstm, f"bias_hh_l{layer}"))
                hs.append(h)
                cs.append(c)
                x = h
            return torch.cat(hs), torch.cat(cs), x[0]
        out, (h, c) = lstm(x.reshape(1, 1, -1), (previous.h.reshape(self.L, 1, size),
                                                 previous.c.reshape(self.L, 1, size)))
        return h[:, 0], c[:, 0], out[0, 0]

    def initial(self, lstm, size: int, start: Optional[str]) -> Entry:
        h0 = self.zeros[size]
        if start is None:
            return Entry(None, None, h0[:, 0], h0[:, 0], h0[-1, 0])
        out, (h, c) = lstm(self.t[start].reshape(1, 1, -1), (h0, h0))
        return Entry(None, None, h[:, 0], c[:, 0], out[0, 0])

    # -- the parse -------------------------------------------------------------------------

    def legal(self, row: dict, T: int, W: int, O: int, stack: list[Entry],
              transitions: list[Entry]) -> bool:
        S = len(stack)
        last_open = len(transitions) >= 2 and self.table[transitions[-1].transition]["kind"] == "open"
        top = stack[-1].constituent.tree if stack[-1].constituent else None
        if row["kind"] == "shift":
            return W != T and (O != 0 or S == 1)
        if row["kind"] == "open":
            if not (O <= T + 10 and S >= 2 and not last_open):
                return False
            if row["labels"][0] in self.roots:
                return O == 0 and W == T
            return (O == 0 and W != T) or top is None or not unary_full(top, self.unary_limit)
        below = stack[-2].constituent.tree if S >= 2 and stack[-2].constituent else None
        return O > 0 and (not last_open or O > 1 or W == T
                          or (S >= 3 and (below is None or not unary_full(below, self.unary_limit))))

    @torch.inference_mode()
    def parse(self, words: Sequence[str], tags: Sequence[str],
              charlm_rows: Optional[list[torch.Tensor]] = None) -> tuple[str, float]:
        """The bracketed tree and the parse's margin."""
        if not words:
            raise ParseError("constituency parser cannot parse an empty sentence")
        if len(words) != len(tags):
            raise ParseError("constituency words and tags have different lengths")
        t = self.t
        rows = self.encode(words, tags, charlm_rows)
        T = len(words)
        trans = [self.initial(self.transition_lstm, self.Ht,
                              "transition_stack.start_embedding" if self.boundaries else None)]
        stack = [self.initial(self.constituent_lstm, self.H,
                              "constituent_stack.start_embedding" if self.boundaries else None)]
        W = O = applied = 0
        margin = math.inf
        while True:
            top = stack[-1].constituent
            if W == T and len(stack) == 2 and top.tree is not None and top.tree.label in self.roots:
                return top.tree.text(), margin
            x = torch.cat([rows[W + 1], trans[-1].output, stack[-1].output])
            for i in range(self.outputs):
                x = F.linear(F.relu(x), t[f"output_layers.{i}.weight"], t[f"output_layers.{i}.bias"])
            if x.dim() != 1 or x.shape[0] != len(self.table):
                raise ParseError("constituency output layer has the wrong shape")
            scores = [float(s) for s in x.double()]
            ranked = sorted(range(len(scores)),
                            key=lambda i: (math.isnan(scores[i]), 0.0 if math.isnan(scores[i]) else -scores[i]))
            legal = [i for i in ranked if self.legal(self.table[i], T, W, O, stack, trans)]
            if not legal:
                raise ParseError("constituency parser could not find a legal transition")
            choice = legal[0]
            others = [scores[i] for i in legal[1:] if not math.isnan(scores[i])]
            if others and not math.isnan(scores[choice]):
                margin = min(margin, scores[choice] - max(others))
            if applied >= 20 * (T + 2):
                raise ParseError("constituency parser exceeded its transition limit")
            row = self.table[choice]
            if row["kind"] == "shift":
                constituent = Constituent(Tree(tags[W], [Tree(words[W])]), rows[W + 1])
                W += 1
            elif row["kind"] == "open":
                dummy = t["dummy_embedding.weight"]
                if row["open_index"] >= dummy.shape[0]:
                    raise ParseError("constituency Open index is outside dummy embeddings")
                constituent = Constituent(None, dummy[row["open_index"]], list(row["labels"]), True)
                O += 1
            else:
                children = []
                while len(stack) > 1 and not stack[-1].constituent.is_open:
                    children.append(stack.pop().constituent)
                if len(stack) == 1:
                    raise ParseError("constituency Close has no matching Open")
                labels = stack.pop().constituent.labels
                if len(stack) == 1:
                    raise ParseError("in-order constituency Close has no left child")
                children.append(stack.pop().constituent)
                children.reverse()
                value = F.relu(F.linear(torch.stack([c.value for c in children]).max(0).values,
                                        t["reduce_linear.weight"], t["reduce_linear.bias"]))
                tree = Tree(labels[-1], [c.tree for c in children])
                for label in reversed(labels[:-1]):
                    tree = Tree(label, [tree])
                constituent = Constituent(tree, value)
                O -= 1
            h, c, out = self.step(self.constituent_lstm, stack[-1], constituent.value, self.H)
            stack.append(Entry(constituent, None, h, c, out))
            h, c, out = self.step(self.transition_lstm, trans[-1],
                                  t["transition_embedding.weight"][choice], self.Ht)
            trans.append(Entry(None, choice, h, c, out))
            applied += 1

    @torch.inference_mode()
    def parse_many(self, sentences: Sequence[Sequence[str]],
                   tags: Sequence[Sequence[str]]) -> list[tuple[str, float]]:
        if len(sentences) != len(tags):
            raise ParseError("constituency sentence and tag batches have different lengths")
        if self.batch_charlm and self.charlms:
            encoded = [lm.encode_batch(sentences) for lm in self.charlms]
            return [self.parse(words, tags[i], [rows[i] for rows in encoded])
                    for i, words in enumerate(sentences)]
        return [self.parse(words, sentence_tags) for words, sentence_tags in zip(sentences, tags)]
