"""Independent PyTorch eager implementations of the character language model and the character
sequence-to-sequence model, built from a ``model_fixtures.ModelContent``.

They follow the models' documented computations step by step with plain torch operations
(``torch.nn.functional.embedding``, ``torch.nn.LSTM`` over dense or packed input, the attention
decoder written out), so that the native models can be checked against them row by row and the
benchmarks can time the same work done eagerly. Every decoding also reports its margin: the
smallest gap, over the steps that decided the result, between a chosen score and the best
score that was not chosen. Where that margin is clear, the native model must decode the same
ids.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Sequence

import torch
import torch.nn.functional as F
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

CHARLM_CHUNK = 64
MASK = -1e12


def _lstm(input_size: int, hidden: int, layers: int, bidirectional: bool,
          weights: dict[str, torch.Tensor], prefix: str) -> torch.nn.LSTM:
    lstm = torch.nn.LSTM(input_size, hidden, num_layers=layers, batch_first=True,
                         bidirectional=bidirectional)
    with torch.no_grad():
        for name, parameter in lstm.named_parameters():
            parameter.copy_(weights[prefix + name])
    return lstm.eval().requires_grad_(False)


def _as_tensors(content) -> dict[str, torch.Tensor]:
    return {name: torch.as_tensor(value) for name, value in content.tensors.items()}


class CharLMReference:
    def __init__(self, content, prefix: str = ""):
        assets = content.assets
        config = assets["config"]
        tensors = _as_tensors(content)
        self.hidden = config["char_hidden_dim"]
        self.layers = config["char_num_layers"]
        self.is_forward = assets["is_forward_lm"]
        self.vocab = assets["vocab"]["_unit2id"]
        self.unk = self.vocab.get("<UNK>", 1)
        self.start = self.vocab["\n"]
        self.space = self.vocab[" "]
        self.embedding = tensors[prefix + "char_emb.weight"]
        self.h0 = tensors[prefix + "charlstm_h_init"]
        self.c0 = tensors[prefix + "charlstm_c_init"]
        self.lstm = _lstm(self.embedding.shape[1], self.hidden, self.layers, False, tensors,
                          prefix + "charlstm.lstm.")

    def sequence(self, words: Sequence[str]) -> tuple[list[int], list[int]]:
        """The ids the model reads for a sentence and the position of each word's end."""
        words = list(words)
        if not self.is_forward:
            words = [word[::-1] for word in reversed(words)]
        ids, ends = [self.start], []
        for word in words:
            ids.extend(self.vocab.get(ch, self.unk) for ch in word)
            ids.append(self.space)
            ends.append(len(ids) - 1)
        if not self.is_forward:
            ends.reverse()
        return ids, ends

    def _states(self, batch: int):
        shape = (self.layers, batch, self.hidden)
        return self.h0.expand(shape).contiguous(), self.c0.expand(shape).contiguous()

    @torch.inference_mode()
    def encode(self, words: Sequence[str]) -> torch.Tensor:
        ids, ends = self.sequence(words)
        if not ends:
            return torch.zeros(0, self.hidden, dtype=self.embedding.dtype)
        x = F.embedding(torch.tensor([ids]), self.embedding)
        out, _ = self.lstm(x, self._states(1))
        return out[0, ends]

    @torch.inference_mode()
    def encode_batch(self, sentences: Sequence[Sequence[str]]) -> list[torch.Tensor]:
        """Chunks of 64 sentences, each sorted longest first and run packed."""
        results: list[Optional[torch.Tensor]] = [None] * len(sentences)
        for start in range(0, len(sentences), CHARLM_CHUNK):
            chunk = list(range(start, min(start + CHARLM_CHUNK, len(sentences))))
            sequences = {i: self.sequence(sentences[i]) for i in chunk}
            order = sorted(chunk, key=lambda i: -len(sequences[i][0]))
            lengths = [len(sequences[i][0]) for i in order]
            matrix = torch.full((len(order), lengths[0]), self.start, dtype=torch.long)
            for row, i in enumerate(order):
                matrix[row, :lengths[row]] = torch.tensor(sequences[i][0])
            x = F.embedding(matrix, self.embedding)
            packed = pack_padded_sequence(x, torch.tensor(lengths), batch_first=True)
            out, _ = self.lstm(packed, self._states(len(order)))
            out, _ = pad_packed_sequence(out, batch_first=True, total_length=lengths[0])
            for row, i in enumerate(order):
                ends = sequences[i][1]
                results[i] = out[row, ends] if ends else torch.zeros(0, self.hidden)
        return results


@dataclass
class Decoded:
    text: str
    edit_class: Optional[int]
    ids: list[int]
    margin: float  # smallest decisive score gap; math.inf when nothing was decided


@dataclass
class _Source:
    ids: list[int]
    oov: list[str]


class Seq2SeqReference:
    def __init__(self, content, track_margins: bool = True):
        """``track_margins`` False skips the margin bookkeeping (for timing the decoding
        alone); margins are then reported as infinity."""
        self.track_margins = track_margins
        config = content.assets["config"]
        vocab = content.assets["vocab"]
        chars = vocab["char"] if "char" in vocab else vocab
        self.id2unit: list[str] = chars["_id2unit"]
        self.unit2id: dict[str, int] = chars["_unit2id"]
        self.pos_unit2id = vocab["pos"]["_unit2id"] if "pos" in vocab else None
        self.V = config["vocab_size"]
        self.H = config["hidden_dim"]
        self.layers = config["num_layers"]
        self.max_dec_len = config["max_dec_len"]
        self.beam_size = config.get("beam_size", 1)
        self.batch_size = config.get("batch_size", 50)
        self.use_pos = bool(config.get("pos", False))
        self.edit = bool(config.get("edit", False))
        self.copy = bool(config.get("copy", False))
        self.t = _as_tensors(content)
        emb = self.t["embedding.weight"]
        self.encoder = _lstm(emb.shape[1], self.H // 2, self.layers, True, self.t, "encoder.")

    # -- encoder ---------------------------------------------------------------------------

    def char_ids(self, word: str) -> _Source:
        ids, oov = [2], []
        for ch in word:
            if ch in self.unit2id:
                ids.append(self.unit2id[ch])
            else:
                if ch not in oov:
                    oov.append(ch)
                ids.append(len(self.id2unit) + oov.index(ch))
        ids.append(3)
        return _Source(ids, oov)

    def _pos_id(self, tag: Optional[str]) -> int:
        if tag is None:
            raise ValueError("this seq2seq bundle requires a POS tag")
        return self.pos_unit2id.get(tag, 1)

    def _embed(self, ids: torch.Tensor, tags: Sequence[Optional[str]]) -> torch.Tensor:
        x = F.embedding(torch.where(ids >= self.V, 1, ids), self.t["embedding.weight"],
                        padding_idx=0)
        if self.use_pos:
            pos = torch.tensor([self._pos_id(tag) for tag in tags])
            pos_rows = F.embedding(pos, self.t["pos_embedding.weight"], padding_idx=0)
            x = torch.cat([pos_rows.unsqueeze(1), x], 1)
        return x

    def _zero_states(self, batch: int):
        shape = (2 * self.layers, batch, self.H // 2)
        dtype = self.t["embedding.weight"].dtype
        return torch.zeros(shape, dtype=dtype), torch.zeros(shape, dtype=dtype)

    def encode(self, source: _Source, tag: Optional[str]):
        x = self._embed(torch.tensor([source.ids]), [tag])
        out, (hn, cn) = self.encoder(x, self._zero_states(1))
        return out, torch.cat([hn[-1], hn[-2]], 1), torch.cat([cn[-1], cn[-2]], 1)

    def encode_batch(self, sources: Sequence[_Source], tags: Sequence[Optional[str]]):
        R, B = len(sources[0].ids), len(sources)
        raw = torch.zeros(B, R, dtype=torch.long)
        for j, source in enumerate(sources):
            raw[j, :len(source.ids)] = torch.tensor(source.ids)
        extra = 1 if self.use_pos else 0
        lengths = torch.tensor([len(s.ids) + extra for s in sources])
        x = self._embed(raw, tags)
        packed = pack_padded_sequence(x, lengths, batch_first=True)
        out, (hn, cn) = self.encoder(packed, self._zero_states(B))
        out, _ = pad_packed_sequence(out, batch_first=True, total_length=R + extra)
        mask = torch.arange(R + extra)[None, :] >= lengths[:, None]
        widths = torch.tensor([max(self.V, max(s.ids) + 1) if self.copy else self.V
                               for s in sources])
        return (out, torch.cat([hn[-1], hn[-2]], 1), torch.cat([cn[-1], cn[-2]], 1), raw,
                mask, widths, int(widths.max()))

    def edit_classes(self, h: torch.Tensor) -> tuple[list[Optional[int]], list[float]]:
        """Each row's edit class and the gap to its second-best class (None and infinity
        without an edit classifier)."""
        if not self.edit:
            return [None] * h.shape[0], [math.inf] * h.shape[0]
        hidden = F.relu(F.linear(h, self.t["edit_clf.0.weight"], self.t["edit_clf.0.bias"]))
        logits = F.linear(hidden, self.t["edit_clf.2.weight"], self.t["edit_clf.2.bias"])
        return torch.max(logits, 1).indices.tolist(), [self._gap(row) for row in logits]

    # -- decoder ---------------------------------------------------------------------------

    def step(self, prev, h, c, outputs, source, width, never_unk, mask=None, widths=None):
        t = self.t
        B = prev.shape[0]
        x = F.embedding(torch.where(prev >= self.V, 1, prev), t["embedding.weight"],
                        padding_idx=0)
        gates = (F.linear(x, t["decoder.lstm_cell.weight_ih"], t["decoder.lstm_cell.bias_ih"])
                 + F.linear(h, t["decoder.lstm_cell.weight_hh"], t["decoder.lstm_cell.bias_hh"]))
        i, f, g, o = gates.chunk(4, 1)
        c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
        h = torch.sigmoid(o) * torch.tanh(c)
        target = F.linear(h, t["decoder.attention_layer.linear_in.weight"]).unsqueeze(2)
        scores = torch.bmm(outputs, target).squeeze(2)
        if mask is not None:
            scores = scores.masked_fill(mask, MASK)
        attn_log = F.log_softmax(scores, 1)
        weights = attn_log.exp() if self.copy else F.softmax(scores, 1)
        context = torch.bmm(weights.unsqueeze(1), outputs).squeeze(1)
        h_tilde = torch.tanh(F.linear(torch.cat([context, h], 1),
                                      t["decoder.attention_layer.linear_out.weight"]))
        log_probs = F.log_softmax(F.linear(h_tilde, t["dec2vocab.weight"], t["dec2vocab.bias"]), 1)
        if self.copy:
            gate = F.linear(h_tilde, t["copy_gate.weight"], t["copy_gate.bias"])
            a = attn_log[:, 1:] if self.use_pos else attn_log
            a = F.log_softmax(a, -1)
            w = F.logsigmoid(gate) + a
            m = w.max(-1, keepdim=True).values
            p = torch.exp(w - m)
            u = torch.zeros(B, width, dtype=log_probs.dtype).scatter_add(-1, source, p)
            zero = u == 0
            copied = (torch.log(u.masked_fill(zero, 1e-12)) + m).masked_fill(zero, MASK)
            generated = -torch.log(torch.exp(gate) + 1)
            if self.V < width:
                log_probs = torch.cat(
                    [log_probs, log_probs[:, 1:2].expand(B, width - self.V)], 1)
            log_probs = torch.logsumexp(torch.stack([copied, log_probs + generated]), 0)
            if widths is not None:
                beyond = torch.arange(width)[None, :] >= widths[:, None]
                log_probs = log_probs.masked_fill(beyond, MASK)
        if never_unk:
            log_probs[:, 1] = -math.inf
        return log_probs, h, c

    def _gap(self, row: torch.Tensor) -> float:
        if not self.track_margins:
            return math.inf
        top = torch.topk(row, min(2, row.numel())).values
        return float(top[0] - top[1]) if top.numel() > 1 else math.inf

    def greedy(self, outputs, h, c, source, width, never_unk):
        token, ids, margin = 2, [], math.inf
        for _ in range(self.max_dec_len):
            log_probs, h, c = self.step(torch.tensor([token]), h, c, outputs, source, width,
                                        never_unk)
            margin = min(margin, self._gap(log_probs[0]))
            token = int(torch.max(log_probs, 1).indices)
            if token == 3:
                break
            ids.append(token)
        return ids, margin

    def greedy_batch(self, outputs, h, c, raw, mask, widths, width, never_unk):
        B = raw.shape[0]
        rows: list[list[int]] = [[] for _ in range(B)]
        margins = [math.inf] * B
        finished = [False] * B
        tokens = torch.full((B,), 2, dtype=torch.long)
        for _ in range(self.max_dec_len):
            log_probs, h, c = self.step(tokens, h, c, outputs, raw, width, never_unk, mask,
                                        widths)
            tokens = torch.max(log_probs, 1).indices
            received = False
            for j, token in enumerate(tokens.tolist()):
                if finished[j]:
                    continue
                margins[j] = min(margins[j], self._gap(log_probs[j]))
                if token == 3:
                    finished[j] = True
                else:
                    rows[j].append(token)
                    received = True
            if not received:
                break
        return rows, margins

    def beam_search(self, outputs, h, c, source, width, k, never_unk):
        beams = [(0.0, [], h, c, 2)]
        margin = math.inf
        for _ in range(self.max_dec_len):
            K = len(beams)
            prev = torch.tensor([b[4] for b in beams])
            hs = torch.cat([b[2] for b in beams])
            cs = torch.cat([b[3] for b in beams])
            log_probs, h1, c1 = self.step(prev, hs, cs, outputs.expand(K, -1, -1).contiguous(),
                                          source.expand(K, -1).contiguous(), width, never_unk)
            columns = log_probs.shape[1]
            scores = torch.tensor([b[0] for b in beams], dtype=log_probs.dtype)[:, None]
            total = (log_probs + scores).reshape(-1)
            taken = min(total.numel(), k)
            top = torch.topk(total, min(taken + 1, total.numel()))
            finite = top.values[torch.isfinite(top.values)]
            if self.track_margins and finite.numel() > 1:
                margin = min(margin, float((finite[:-1] - finite[1:]).min()))
            new = []
            for value, index in zip(top.values[:taken].tolist(), top.indices[:taken].tolist()):
                b, token = divmod(index, columns)
                new.append((value, beams[b][1] + [token], h1[b:b + 1], c1[b:b + 1], token))
            beams = new
            if beams[0][1][-1] == 3:
                break
        ids = beams[0][1]
        return (ids[:ids.index(3)] if 3 in ids else ids), margin

    def text(self, ids: Sequence[int], source: _Source) -> str:
        pieces = []
        for i in ids:
            if 0 <= i < len(self.id2unit):
                pieces.append(self.id2unit[i])
            elif 0 <= i - len(self.id2unit) < len(source.oov):
                pieces.append(source.oov[i - len(self.id2unit)])
            else:
                pieces.append("<UNK>")
        return "".join(pieces)

    # -- predictions -----------------------------------------------------------------------

    @torch.inference_mode()
    def predict(self, word: str, pos: Optional[str] = None, beam_size: Optional[int] = None,
                never_unk: bool = False) -> Decoded:
        source = self.char_ids(word)
        src = torch.tensor([source.ids])
        outputs, h, c = self.encode(source, pos)
        width = max(self.V, max(source.ids) + 1) if self.copy else self.V
        (edit,), (edit_gap,) = self.edit_classes(h)
        beam = self.beam_size if beam_size is None else beam_size
        if beam < 1:
            raise ValueError("beam size must be positive")
        if beam == 1:
            ids, margin = self.greedy(outputs, h, c, src, width, never_unk)
        else:
            ids, margin = self.beam_search(outputs, h, c, src, width, beam, never_unk)
        return Decoded(self.text(ids, source), edit, ids, min(margin, edit_gap))

    @torch.inference_mode()
    def predict_many(self, words: Sequence[str], pos_tags: Sequence[Optional[str]],
                     beam_size: Optional[int] = None, never_unk: bool = False) -> list[Decoded]:
        if len(words) != len(pos_tags):
            raise ValueError("seq2seq text and POS batches must have equal lengths")
        beam = self.beam_size if beam_size is None else beam_size
        if beam < 1:
            raise ValueError("beam size must be positive")
        if beam > 1:
            return [self.predict(w, p, beam, never_unk) for w, p in zip(words, pos_tags)]
        sources = [self.char_ids(word) for word in words]
        order = sorted(range(len(words)), key=lambda i: -len(sources[i].ids))
        results: list[Optional[Decoded]] = [None] * len(words)
        for start in range(0, len(order), self.batch_size):
            batch = order[start:start + self.batch_size]
            outputs, h, c, raw, mask, widths, width = self.encode_batch(
                [sources[i] for i in batch], [pos_tags[i] for i in batch])
            edits, edit_gaps = self.edit_classes(h)
            rows, margins = self.greedy_batch(outputs, h, c, raw, mask, widths, width, never_unk)
            for j, i in enumerate(batch):
                results[i] = Decoded(self.text(rows[j], sources[i]), edits[j], rows[j],
                                     min(margins[j], edit_gaps[j]))
        return results
