"""Small random character models: character language models and character
sequence-to-sequence models (lemmatizer and multi-word-token bundles).

Each ``*_model`` function returns a ``ModelContent``: the assets JSON value and the tensors (in
manifest order) of one model, with random float32 weights from the given generator. Tests may
change either before writing (drop a tensor, break a config value); ``write`` hands the content
to ``bundle_writer.write_bundle``, the one writer of the bundle format.
"""

from __future__ import annotations

import copy
import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, Sequence

import numpy as np

from bundle_writer import random_weights, write_bundle
from nested_values import set_path

# A character inventory with a few multi-byte letters; unknown-character tests use characters
# outside it (digits, CJK, emoji).
DEFAULT_CHARS = "abcdefghijklmnopqrstuvwxyzäöüßñé'-."

SEQ2SEQ_SPECIALS = ["<PAD>", "<UNK>", "<SOS>", "<EOS>"]


@dataclass
class ModelContent:
    processor: str
    assets: dict
    tensors: dict[str, Any] = field(default_factory=dict)
    artifacts: dict[str, Any] = field(default_factory=dict)  # bundle-relative path -> content

    def copy(self) -> "ModelContent":
        return ModelContent(self.processor, copy.deepcopy(self.assets), dict(self.tensors),
                            dict(self.artifacts))

    def write(self, directory: str | os.PathLike, *, artifacts=None, **kwargs) -> Path:
        """Writes the bundle; ``artifacts`` adds to (or replaces) the content's own."""
        return write_bundle(directory, processor=self.processor, assets=self.assets,
                            tensors=self.tensors, artifacts={**self.artifacts, **(artifacts or {})},
                            **kwargs)


def read_bundle(directory: str | os.PathLike) -> ModelContent:
    """The content of a written bundle, read back from its files: the processor kind, the assets
    and the tensors in manifest order (numpy arrays; bfloat16 tensors as torch tensors)."""
    root = Path(directory)
    manifest = json.loads((root / "manifest.json").read_text(encoding="utf-8"))
    assets = json.loads((root / manifest["assets"]["path"]).read_text(encoding="utf-8"))
    blob = (root / manifest["tensor_file"]["path"]).read_bytes()
    tensors: dict[str, Any] = {}
    for entry in manifest["tensors"]:
        raw = blob[entry["offset"]:entry["offset"] + entry["nbytes"]]
        if entry["dtype"] == "bfloat16":
            import torch

            value = torch.frombuffer(bytearray(raw), dtype=torch.bfloat16)
        else:
            value = np.frombuffer(raw, dtype=np.dtype(entry["dtype"]).newbyteorder("<")).copy()
        tensors[entry["name"]] = value.reshape(entry["shape"])
    return ModelContent(manifest["processor"], assets, tensors)


def unit_vocab(units: Sequence[str]) -> dict:
    """A vocabulary node in both stored forms, ids by position."""
    return {"_id2unit": list(units), "_unit2id": {unit: i for i, unit in enumerate(units)}}


def charlm_units(chars: Iterable[str] = DEFAULT_CHARS, *, unk: bool = True) -> list[str]:
    """The units of a character language model: padding, unknown, the start symbol "\\n" and
    the word separator " ", then the characters. Without ``unk`` there is no "<UNK>" unit and
    id 1 is the start symbol."""
    specials = ["<PAD>", "<UNK>", "\n", " "] if unk else ["<PAD>", "\n", " "]
    return specials + [c for c in chars if c not in specials]


def charlm_model(
    rng: np.random.Generator,
    *,
    hidden: int = 12,
    layers: int = 1,
    emb: int = 6,
    chars: Iterable[str] = DEFAULT_CHARS,
    unk: bool = True,
    is_forward: bool = True,
    processor: str | None = None,
    prefix: str = "",
    scale: float = 0.5,
) -> ModelContent:
    """A character language model. ``prefix`` is prepended to every tensor name (models that
    embed a language model in their own bundle use "charmodel_forward." and the like); the
    assets are then the node such a model keeps under ``assets.charlm.<direction>``."""
    units = charlm_units(chars, unk=unk)
    assets = {
        "config": {
            "char_emb_dim": emb,
            "char_hidden_dim": hidden,
            "char_num_layers": layers,
            "char_dropout": 0.05,
            "char_rec_dropout": 0.0,
        },
        "is_forward_lm": is_forward,
        "vocab": unit_vocab(units),
    }
    tensors: dict[str, Any] = {
        prefix + "char_emb.weight": random_weights(rng, len(units), emb, scale=scale),
        prefix + "charlstm_h_init": random_weights(rng, layers, 1, hidden, scale=scale),
        prefix + "charlstm_c_init": random_weights(rng, layers, 1, hidden, scale=scale),
    }
    for k in range(layers):
        width = emb if k == 0 else hidden
        tensors[f"{prefix}charlstm.lstm.weight_ih_l{k}"] = random_weights(rng, 4 * hidden, width, scale=scale)
        tensors[f"{prefix}charlstm.lstm.weight_hh_l{k}"] = random_weights(rng, 4 * hidden, hidden, scale=scale)
        tensors[f"{prefix}charlstm.lstm.bias_ih_l{k}"] = random_weights(rng, 4 * hidden, scale=scale)
        tensors[f"{prefix}charlstm.lstm.bias_hh_l{k}"] = random_weights(rng, 4 * hidden, scale=scale)
    if processor is None:
        processor = "forward_charlm" if is_forward else "backward_charlm"
    return ModelContent(processor, assets, tensors)


def seq2seq_model(
    rng: np.random.Generator,
    *,
    processor: str = "lemma",
    chars: Iterable[str] = DEFAULT_CHARS,
    hidden: int = 16,
    emb: int = 8,
    layers: int = 1,
    max_dec_len: int = 12,
    beam_size: int = 1,
    batch_size: int = 50,
    copy: bool = False,
    edit_classes: int = 0,
    edit_hidden: int = 7,
    pos_tags: Sequence[str] | None = None,
    pos_dim: int | None = None,
    nested_vocab: bool | None = None,
    scale: float = 0.5,
    eos_bias: float = 1.0,
) -> ModelContent:
    """A character sequence-to-sequence model. ``pos_tags`` enables the part-of-speech row
    (its vocabulary is the four special units followed by the tags); ``edit_classes`` > 0
    enables the edit classifier; ``nested_vocab`` keeps the character vocabulary under
    ``vocab.char`` (the lemmatizer's layout, the default when there are tags) instead of in
    ``vocab`` itself (the multi-word-token layout). ``eos_bias`` is added to the output bias
    of "<EOS>" so that some decodings end early and others run to ``max_dec_len``."""
    units = SEQ2SEQ_SPECIALS + [c for c in chars if c not in SEQ2SEQ_SPECIALS]
    V, H, E = len(units), hidden, emb
    use_pos = pos_tags is not None
    if nested_vocab is None:
        nested_vocab = use_pos
    char_vocab = unit_vocab(units)
    if nested_vocab:
        vocab: dict[str, Any] = {"char": char_vocab}
        if use_pos:
            vocab["pos"] = unit_vocab(SEQ2SEQ_SPECIALS + list(pos_tags))
    else:
        vocab = char_vocab
    config = {
        "vocab_size": V,
        "emb_dim": E,
        "hidden_dim": H,
        "num_layers": layers,
        "max_dec_len": max_dec_len,
        "beam_size": beam_size,
        "batch_size": batch_size,
        "pos": use_pos,
        "pos_dim": (pos_dim if pos_dim is not None else E) if use_pos else 0,
        "edit": edit_classes > 0,
        "copy": copy,
        "attn_type": "soft",
        "charlm": False,
        "emb_dropout": 0.1,
        "dropout": 0.5,
    }
    w = lambda *shape: random_weights(rng, *shape, scale=scale)  # noqa: E731
    tensors: dict[str, Any] = {"embedding.weight": w(V, E)}
    half = H // 2
    for k in range(layers):
        width = E if k == 0 else H
        for suffix in ("", "_reverse"):
            tensors[f"encoder.weight_ih_l{k}{suffix}"] = w(4 * half, width)
            tensors[f"encoder.weight_hh_l{k}{suffix}"] = w(4 * half, half)
            tensors[f"encoder.bias_ih_l{k}{suffix}"] = w(4 * half)
            tensors[f"encoder.bias_hh_l{k}{suffix}"] = w(4 * half)
    tensors["decoder.lstm_cell.weight_ih"] = w(4 * H, E)
    tensors["decoder.lstm_cell.weight_hh"] = w(4 * H, H)
    tensors["decoder.lstm_cell.bias_ih"] = w(4 * H)
    tensors["decoder.lstm_cell.bias_hh"] = w(4 * H)
    tensors["decoder.attention_layer.linear_in.weight"] = w(H, H)
    tensors["decoder.attention_layer.linear_out.weight"] = w(H, 2 * H)
    tensors["dec2vocab.weight"] = w(V, H) * 4
    bias = w(V)
    bias[3] += eos_bias
    tensors["dec2vocab.bias"] = bias
    if copy:
        tensors["copy_gate.weight"] = w(1, H)
        tensors["copy_gate.bias"] = w(1)
    if use_pos:
        tensors["pos_embedding.weight"] = w(len(pos_tags) + 4, E)
    if edit_classes:
        # Large weights spread the classes of similar encoder states.
        tensors["edit_clf.0.weight"] = random_weights(rng, edit_hidden, H, scale=10.0)
        tensors["edit_clf.0.bias"] = random_weights(rng, edit_hidden, scale=0.5)
        tensors["edit_clf.2.weight"] = random_weights(rng, edit_classes, edit_hidden, scale=10.0)
        tensors["edit_clf.2.bias"] = random_weights(rng, edit_classes, scale=0.5)
    assets = {"config": config, "vocab": vocab}
    return ModelContent(processor, assets, tensors)


def random_words(rng: np.random.Generator, count: int, *, chars: str = DEFAULT_CHARS,
                 min_length: int = 1, max_length: int = 10) -> list[str]:
    """Random words over ``chars`` with lengths in [min_length, max_length]."""
    pool = list(chars)
    lengths = rng.integers(min_length, max_length + 1, size=count)
    return ["".join(rng.choice(pool, size=int(n))) for n in lengths]


# Edits of a ModelContent for tables of hostile variants: each returns a function that changes
# the content in place.
def set_config(**values):
    return lambda content: content.assets["config"].update(values)


def drop_key(*path: str):
    """Removes the assets value at the path of keys."""
    def edit(content):
        node = content.assets
        for key in path[:-1]:
            node = node[key]
        del node[path[-1]]
    return edit


def set_vocab(path: str, value):
    """Sets assets.vocab.<path> (dotted) to value."""
    return lambda content: set_path(content.assets["vocab"], path.split("."), value)


def all_of(*edits):
    """One edit that applies each of `edits` in turn."""
    def edit(content):
        for e in edits:
            e(content)
    return edit


def set_tensor(name: str, value=None):
    """Replaces the tensor by ``value``, or by ``value(the tensor)`` when it is a function, or
    removes it when ``value`` is None."""
    def edit(content):
        if value is None:
            content.tensors.pop(name)
        elif callable(value):
            content.tensors[name] = value(content.tensors[name])
        else:
            content.tensors[name] = value
    return edit


def set_processor(name: str):
    def edit(content):
        content.processor = name
    return edit


def write_with_raw_assets(content: ModelContent, directory: str | os.PathLike, text: str,
                          raw: bytes) -> Path:
    """Writes the bundle, then replaces ``text`` in its assets file by ``raw``: bytes that no
    JSON writer of text produces, such as strings that are not UTF-8 (the checksums then no
    longer match)."""
    path = content.write(directory)
    assets = path / "assets.json"
    data = assets.read_bytes()
    assert text.encode() in data
    assets.write_bytes(data.replace(text.encode(), raw))
    return path
