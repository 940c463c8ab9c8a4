"""Sentence sentiment ("sentiment") bundles for the tests and benchmarks, written through
bundle_writer.

``sentiment_model`` returns a ``ModelContent`` of a convolutional classifier with random
weights: a pretrained vocabulary and embedding with its ``unk`` vector, optionally an extra
vocabulary and embedding (summed or appended), forward and backward character language models
(from ``model_fixtures.charlm_model``) with optional projections, a transformer node, a two-layer
BiLSTM, convolution filters (full-width heights or ``[height, width]`` pairs) and fully connected
layers. Tests may change the assets or tensors before writing to make hostile variants.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from bundle_writer import random_weights, transformer_node, word_piece_tokenizer_node
from model_fixtures import ModelContent, charlm_model

# Pretrained vocabulary of the tests: lower-case words, a capitalised one, a word with an inner
# space, and a word stored explicitly as an unknown.
DEFAULT_WORDS = ["the", "a", "film", "is", "good", "bad", "very", "not", "dogs", "cats", "love",
                 "hate", "boring", "great", "plot", "actor", "Paris", "new york", "it", "was",
                 "and", "but", "'"]
LABELS = ["negative", "neutral", "positive"]
TRANSFORMER_ARTIFACT = "transformer.pt2"
# A WordPiece vocabulary that fits the tests' 64-id encoder.
TRANSFORMER_VOCABULARY = (["[PAD]", "[UNK]", "[CLS]", "[SEP]"]
                          + [w for w in DEFAULT_WORDS if w.islower() and " " not in w]
                          + ["##s", "##ing", "##ed"])


def pretrain_key(word: str) -> str:
    """The key a pretrained vocabulary stores a word under: spaces become U+00A0."""
    return word.replace(" ", "\u00a0")


def sentiment_model(
    rng: np.random.Generator,
    *,
    words: Sequence[str] = DEFAULT_WORDS,
    lower: bool | None = False,
    emb: int = 8,
    extra_method: str = "NONE",
    extra_words: Sequence[str] | None = None,
    extra_dim: int | None = None,
    charlm_forward: bool = False,
    charlm_backward: bool = False,
    charlm_hidden: int = 10,
    charlm_options: dict[str, Any] | None = None,
    charlm_projection: int = 0,
    transformer_hidden: int | None = None,
    bilstm: bool = False,
    bilstm_hidden: int = 6,
    filters: Sequence[Any] = (3, 4, 5),
    channels: int | Sequence[int] = 6,
    maxpool_width: int = 2,
    fc_shapes: Sequence[int] = (7,),
    labels: Sequence[str] = LABELS,
    scale: float = 0.5,
) -> ModelContent:
    """A classifier over ``words`` (after "<PAD>" and "<UNK>"). ``extra_words`` defaults to
    "<PAD>", "<UNK>" and the first few words when ``extra_method`` is not "NONE";
    ``transformer_hidden`` adds a transformer node whose package is the bundle artifact
    ``TRANSFORMER_ARTIFACT`` (pass it when writing). ``lower`` None leaves the vocabulary's
    flag out. ``charlm_options`` go to ``model_fixtures.charlm_model`` (embedding width,
    characters, weight scale)."""
    w = lambda *shape: random_weights(rng, *shape, scale=scale)  # noqa: E731
    units = ["<PAD>", "<UNK>"] + [pretrain_key(word) for word in words]
    pretrain_vocab: dict[str, Any] = {"_id2unit": units,
                                      "_unit2id": {unit: i for i, unit in enumerate(units)}}
    if lower is not None:
        pretrain_vocab["lower"] = lower
    config: dict[str, Any] = {
        "model_type": "CNN",
        "use_elmo": False,
        "use_peft": False,
        "extra_wordvec_method": extra_method,
        "extra_wordvec_max_norm": None,
        "bilstm": bilstm,
        "bilstm_hidden_dim": bilstm_hidden if bilstm else 0,
        "maxpool_width": maxpool_width,
        "num_classes": len(labels),
        "charlm_projection": charlm_projection,
        "has_charlm_forward": charlm_forward,
        "has_charlm_backward": charlm_backward,
        "bert_model": "tiny-test-encoder" if transformer_hidden else None,
        "filter_sizes": [list(f) if isinstance(f, (tuple, list)) else f for f in filters],
        "fc_shapes": list(fc_shapes),
        "dropout": 0.5,
    }
    assets: dict[str, Any] = {"config": config, "labels": list(labels),
                              "pretrain_vocab": pretrain_vocab}
    tensors: dict[str, Any] = {"embedding.weight": w(len(units), emb), "unk": w(emb)}
    width = emb
    if extra_method != "NONE":
        if extra_words is None:
            extra_words = ["<PAD>", "<UNK>"] + list(words[:6])
        assets["extra_vocab"] = list(extra_words)
        extra_width = emb if extra_method == "SUM" else (extra_dim or 5)
        tensors["extra_embedding.weight"] = w(len(extra_words), extra_width)
        if extra_method == "CONCAT":
            width += extra_width
    charlm_nodes = {}
    for direction, wanted in (("forward", charlm_forward), ("backward", charlm_backward)):
        if not wanted:
            continue
        model = charlm_model(rng, hidden=charlm_hidden, is_forward=direction == "forward",
                             prefix=f"{direction}_charlm.", **(charlm_options or {}))
        charlm_nodes[direction] = model.assets
        tensors.update(model.tensors)
        if charlm_projection > 0:
            name = f"charmodel_{direction}_projection"
            tensors[name + ".weight"] = w(charlm_projection, charlm_hidden)
            tensors[name + ".bias"] = w(charlm_projection)
            width += charlm_projection
        else:
            width += charlm_hidden
    if charlm_nodes:
        assets["charlm"] = charlm_nodes
    if transformer_hidden:
        assets["transformer"] = transformer_node(
            TRANSFORMER_ARTIFACT, hidden_size=transformer_hidden, model_max_length=32,
            tokenizer=word_piece_tokenizer_node(TRANSFORMER_VOCABULARY))
        width += transformer_hidden
    if bilstm:
        for k in range(2):
            for suffix in ("", "_reverse"):
                tensors[f"bilstm.weight_ih_l{k}{suffix}"] = w(4 * bilstm_hidden, width if k == 0 else 2 * bilstm_hidden)
                tensors[f"bilstm.weight_hh_l{k}{suffix}"] = w(4 * bilstm_hidden, bilstm_hidden)
                tensors[f"bilstm.bias_ih_l{k}{suffix}"] = w(4 * bilstm_hidden)
                tensors[f"bilstm.bias_hh_l{k}{suffix}"] = w(4 * bilstm_hidden)
        width = 2 * bilstm_hidden
    channel_counts = [channels] * len(filters) if isinstance(channels, int) else list(channels)
    features = 0
    for n, (spec, count) in enumerate(zip(filters, channel_counts)):
        if isinstance(spec, (tuple, list)):
            height, kernel_width = spec
            outputs = count * (width // kernel_width)
        else:
            height, kernel_width, outputs = spec, width, count
        tensors[f"conv_layers.{n}.weight"] = w(count, 1, height, kernel_width)
        tensors[f"conv_layers.{n}.bias"] = w(count)
        features += outputs // maxpool_width
    previous = features
    for e, out in enumerate(list(fc_shapes) + [len(labels)]):
        tensors[f"fc_layers.{e}.weight"] = w(out, previous)
        tensors[f"fc_layers.{e}.bias"] = w(out)
        previous = out
    return ModelContent("sentiment", assets, tensors)


def padding_probe_model() -> ModelContent:
    """A hand-set classifier whose class shows whether a sentence was padded: one full-width
    filter of height 1 with two channels copies the two embedding columns, and the pooled pair
    goes unchanged to two classes. Words score (0, 1), class 1; the padding row scores (10, 0),
    so any padding position turns the class to 0."""
    units = ["<PAD>", "<UNK>", "w"]
    embedding = np.array([[10.0, 0.0], [0.0, 1.0], [0.0, 1.0]], np.float32)
    assets = {
        "config": {"model_type": "CNN", "extra_wordvec_method": "NONE", "maxpool_width": 1,
                   "num_classes": 2, "filter_sizes": [1], "fc_shapes": []},
        "labels": ["padded", "unpadded"],
        "pretrain_vocab": {"_unit2id": {unit: i for i, unit in enumerate(units)}},
    }
    tensors = {
        "embedding.weight": embedding,
        "unk": np.array([0.0, 1.0], np.float32),
        "conv_layers.0.weight": np.eye(2, dtype=np.float32).reshape(2, 1, 1, 2),
        "conv_layers.0.bias": np.zeros(2, np.float32),
        "fc_layers.0.weight": np.eye(2, dtype=np.float32),
        "fc_layers.0.bias": np.zeros(2, np.float32),
    }
    return ModelContent("sentiment", assets, tensors)


def word_id_probe_model(words: Sequence[str], *, lower: bool = False) -> ModelContent:
    """A hand-set classifier whose class for a one-word sentence is the word's pretrained id:
    embedding row i is the one-hot vector of i, one full-width filter of height 1 copies the
    columns, and the identity maps them to one class per vocabulary entry. Row 1 points at
    class 2 instead, while the ``unk`` vector points at class 1: a word of id 1 gets class 1 only
    when ``unk`` replaced its row. ``words`` are stored as given (spaces become U+00A0)."""
    units = ["<PAD>", "<UNK>"] + [pretrain_key(word) for word in words]
    size = len(units)
    embedding = np.eye(size, dtype=np.float32)
    embedding[0] = 0.0
    embedding[1] = np.eye(size, dtype=np.float32)[2]
    assets = {
        "config": {"model_type": "CNN", "extra_wordvec_method": "NONE", "maxpool_width": 1,
                   "num_classes": size, "filter_sizes": [1], "fc_shapes": []},
        "labels": units,
        "pretrain_vocab": {"_unit2id": {unit: i for i, unit in enumerate(units)}, "lower": lower},
    }
    tensors = {
        "embedding.weight": embedding,
        "unk": np.eye(size, dtype=np.float32)[1],
        "conv_layers.0.weight": np.eye(size, dtype=np.float32).reshape(size, 1, 1, size),
        "conv_layers.0.bias": np.zeros(size, np.float32),
        "fc_layers.0.weight": np.eye(size, dtype=np.float32),
        "fc_layers.0.bias": np.zeros(size, np.float32),
    }
    return ModelContent("sentiment", assets, tensors)


def write_pipeline_sentiment_bundle(directory: str | os.PathLike, **write_options: Any) -> Path:
    """A small random classifier with a BiLSTM, for the pipeline's model directory."""
    content = sentiment_model(np.random.default_rng(21), bilstm=True)
    return content.write(directory, **write_options)


def balance_classes(content: ModelContent, logits: Any) -> None:
    """Rescales the last fully connected layer in place so that ``logits`` (the model's logits
    of sample sentences, [n, classes]) would have zero mean and unit spread per class: random
    weights alone tend to give every sentence the same class, which would hide faults."""
    logits = np.asarray(logits, dtype=np.float64)
    last = len(content.assets["config"]["fc_shapes"])
    centre = logits.mean(axis=0)
    spread = float((logits - centre).std()) or 1.0
    weight, bias = f"fc_layers.{last}.weight", f"fc_layers.{last}.bias"
    content.tensors[weight] = (np.asarray(content.tensors[weight]) / spread).astype(np.float32)
    content.tensors[bias] = ((np.asarray(content.tensors[bias]) - centre) / spread).astype(np.float32)
