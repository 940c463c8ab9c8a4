"""Small random constituency parsers in the "constituency" bundle layout.

``constituency_model`` returns a ``model_fixtures.ModelContent`` (assets and tensors in manifest
order) with random float32 weights from the given generator; tests change either before
writing to make hostile variants. The transition table holds a shift, a close, and one open per
label chain; the first chain opens the root.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from bundle_writer import random_weights
from model_fixtures import ModelContent, charlm_model

PRETRAIN_WORDS = ["the", "a", "dog", "cat", "saw", "ran", "big", "old", "new\u00a0york", "with", "."]
DELTA_WORDS = ["dog", "cat", "Paris", "runs", "the"]
TAGS = ["DT", "NN", "NNS", "VBD", "JJ", "IN", "."]
LABEL_CHAINS = [["ROOT"], ["S"], ["NP"], ["VP"], ["PP"], ["S", "VP"], ["ROOT", "S"]]


def transition_rows(chains: Sequence[Sequence[str]]) -> list[dict]:
    rows: list[dict] = [{"kind": "shift"}, {"kind": "close"}]
    for index, labels in enumerate(chains):
        rows.append({"kind": "open", "open_index": index, "labels": list(labels)})
    return rows


def constituency_model(
    rng: np.random.Generator,
    *,
    hidden: int = 16,
    transition_hidden: int = 6,
    word_dim: int = 8,
    delta_dim: int = 5,
    tag_dim: int = 4,
    transition_dim: int = 5,
    layers: int = 1,
    output_layers: int = 2,
    output_width: int | None = None,
    boundaries: bool = True,
    tag_source: str = "upos",
    unary_limit: int = 2,
    root_labels: Sequence[str] = ("ROOT",),
    chains: Sequence[Sequence[str]] = LABEL_CHAINS,
    transitions: list[dict] | None = None,
    pretrain_words: Sequence[str] = PRETRAIN_WORDS,
    unknown_keys: Sequence[str] = (),
    delta_words: Sequence[str] = DELTA_WORDS,
    tags: Sequence[str] = TAGS,
    lower: bool | None = None,
    charlm_hidden: tuple[int, int] | None = None,
    charlm_scale: float = 0.5,
    charlm_emb: int = 6,
    transformer: dict | None = None,
    scale: float = 0.5,
) -> ModelContent:
    """``charlm_hidden`` = (forward, backward) hidden sizes adds both character language models
    (a size of 0 leaves that direction out), with weights of ``charlm_scale`` (wide models need
    small weights: large ones make the recurrence chaotic, so that rounding differences grow
    into different rows). ``transitions`` replaces the table built from
    ``chains``; ``output_width`` is the width of the hidden output layers (default ``hidden``).
    ``transformer`` is an ``assets.transformer`` node (bundle_writer.transformer_node): the model
    then reads its word vectors too (the package artifact is given when writing).
    ``unknown_keys`` are pretrain keys stored with the unknown word's id 1 (each takes a row of
    the embedding table, as every entry does)."""
    H, Ht, L = hidden, transition_hidden, layers
    table = transitions if transitions is not None else transition_rows(chains)
    opens = [row for row in table if row["kind"] == "open"]
    dummy_rows = max([row["open_index"] for row in opens], default=-1) + 1
    pretrain = ["<PAD>", "<UNK>"] + list(pretrain_words)
    config: dict[str, Any] = {
        "transition_scheme": "IN_ORDER",
        "constituency_composition": "MAX",
        "transition_stack": "LSTM",
        "constituent_stack": "LSTM",
        "nonlinearity": "relu",
        "num_tree_lstm_layers": 1,
        "maxout_k": 0,
        "pattn_num_layers": 0,
        "use_rattn": False,
        "use_peft": False,
        "sentence_boundary_vectors": "EVERYTHING" if boundaries else "NONE",
        "hidden_size": H,
        "transition_hidden_size": Ht,
        "tag_embedding_dim": tag_dim,
        "transition_embedding_dim": transition_dim,
        "delta_embedding_dim": delta_dim,
        "num_lstm_layers": L,
        "num_output_layers": output_layers,
    }
    pretrain_vocab: dict[str, Any] = {"_unit2id": {w: i for i, w in enumerate(pretrain)}}
    pretrain_vocab["_unit2id"].update((key, 1) for key in unknown_keys)
    if lower is not None:
        pretrain_vocab["lower"] = lower
    assets: dict[str, Any] = {
        "config": config,
        "runtime_contract": {"tag_source": tag_source},
        "unary_limit": unary_limit,
        "root_labels": list(root_labels),
        "transitions": table,
        "delta_words": list(delta_words),
        "tags": list(tags),
        "pretrain_vocab": pretrain_vocab,
    }

    tensors: dict[str, Any] = {}
    w = lambda *shape: random_weights(rng, *shape, scale=scale)  # noqa: E731
    word_input = word_dim + delta_dim + (tag_dim if tag_dim > 0 else 0)
    if charlm_hidden is not None:
        assets["charlm"] = {}
        for direction, size in zip(("forward", "backward"), charlm_hidden):
            if size == 0:
                continue
            lm = charlm_model(rng, hidden=size, is_forward=direction == "forward",
                              prefix=f"{direction}_charlm.", scale=charlm_scale, emb=charlm_emb)
            assets["charlm"][direction] = lm.assets
            tensors.update(lm.tensors)
            word_input += size
    boundary_width = word_input  # the boundary rows come before the transformer's columns
    if transformer is not None:
        config["bert_model"] = "test-encoder"
        assets["transformer"] = transformer
        word_input += transformer["hidden_size"]
    tensors["embedding.weight"] = w(len(pretrain_vocab["_unit2id"]), word_dim)
    tensors["delta_embedding.weight"] = w(len(delta_words) + 2, delta_dim)
    if tag_dim > 0:
        tensors["tag_embedding.weight"] = w(len(tags) + 2, tag_dim)
    tensors["word_to_constituent.weight"] = w(H, 2 * H)
    tensors["word_to_constituent.bias"] = w(H)
    tensors["transition_embedding.weight"] = w(len(table), transition_dim)
    tensors["dummy_embedding.weight"] = w(dummy_rows, H)
    tensors["reduce_linear.weight"] = w(H, H)
    tensors["reduce_linear.bias"] = w(H)
    if boundaries:
        tensors["word_start_embedding"] = w(boundary_width)
        tensors["word_end_embedding"] = w(boundary_width)
        tensors["transition_stack.start_embedding"] = w(transition_dim)
        tensors["constituent_stack.start_embedding"] = w(H)
    for k in range(L):
        for suffix in ("", "_reverse"):
            width = word_input if k == 0 else 2 * H
            tensors[f"word_lstm.weight_ih_l{k}{suffix}"] = w(4 * H, width)
            tensors[f"word_lstm.weight_hh_l{k}{suffix}"] = w(4 * H, H)
            tensors[f"word_lstm.bias_ih_l{k}{suffix}"] = w(4 * H)
            tensors[f"word_lstm.bias_hh_l{k}{suffix}"] = w(4 * H)
        for prefix, size, width in (("transition_stack.lstm.", Ht, transition_dim if k == 0 else Ht),
                                    ("constituent_stack.lstm.", H, H)):
            tensors[f"{prefix}weight_ih_l{k}"] = w(4 * size, width)
            tensors[f"{prefix}weight_hh_l{k}"] = w(4 * size, size)
            tensors[f"{prefix}bias_ih_l{k}"] = w(4 * size)
            tensors[f"{prefix}bias_hh_l{k}"] = w(4 * size)
    width = H + Ht + H
    middle = output_width if output_width is not None else H
    for i in range(output_layers):
        out = len(table) if i == output_layers - 1 else middle
        tensors[f"output_layers.{i}.weight"] = w(out, width)
        tensors[f"output_layers.{i}.bias"] = w(out)
        width = out
    return ModelContent("constituency", assets, tensors)


def write_pipeline_constituency_bundle(directory: str | os.PathLike, **write_options: Any) -> Path:
    """The model directory's constituency parser: a small random model that reads XPOS tags."""
    content = constituency_model(np.random.default_rng(2022), tag_source="xpos")
    return content.write(directory, **write_options)
