"""Morphological segmentation ("morphseg") bundles for the tests and benchmarks.

A morphseg bundle holds a character embedding, a two-layer bidirectional LSTM with learned
initial states, a projection and an action classifier, with the source vocabulary (one entry
per character) and the target vocabulary (the edit actions) in its assets. Both vocabularies
begin with "<PAD>" and "<UNK>".

``morphseg_model`` draws random weights; ``action_table_model`` sets them by hand so that each
character's action depends only on the character itself, which lets a test choose what the
model predicts for every character of a word.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Mapping, Sequence

import numpy as np

from bundle_writer import random_weights
from model_fixtures import DEFAULT_CHARS, ModelContent

SPECIALS = ["<PAD>", "<UNK>"]
SEPARATOR = " @@"

# Actions of the kind a trained segmenter predicts: copy the character, drop it, start or end
# a morpheme around it, double it, or replace it by literal text.
DEFAULT_ACTIONS = ["COPY", "COPY", "DELETE", "COPY+ @@", " @@+COPY", "COPY+COPY", "e", "a+ @@",
                   "COPY+s", "", "COPY+ @@+COPY", "i", " @@"]


def config(*, embedding: int, hidden: int, batch_size: int) -> dict:
    return {"embedding_size": embedding, "hidden_size": hidden, "num_layers": 2,
            "batch_size": batch_size, "tau": 1, "use_crf": False, "use_features": False}


def lstm_tensors(weights, *, input_size: int, hidden: int) -> dict[str, Any]:
    """The encoder's LSTM tensors, in the order libtorch lists them; ``weights(name, *shape)``
    makes each one."""
    tensors = {}
    for k in range(2):
        width = input_size if k == 0 else 2 * hidden
        for suffix in ("", "_reverse"):
            layer = f"{k}{suffix}"
            tensors[f"encoder.lstm.weight_ih_l{layer}"] = weights("weight_ih", 4 * hidden, width)
            tensors[f"encoder.lstm.weight_hh_l{layer}"] = weights("weight_hh", 4 * hidden, hidden)
            tensors[f"encoder.lstm.bias_ih_l{layer}"] = weights("bias_ih", 4 * hidden)
            tensors[f"encoder.lstm.bias_hh_l{layer}"] = weights("bias_hh", 4 * hidden)
    return tensors


def morphseg_model(
    rng: np.random.Generator,
    *,
    chars: str = DEFAULT_CHARS,
    actions: Sequence[str] = DEFAULT_ACTIONS,
    embedding: int = 8,
    hidden: int = 12,
    batch_size: int = 4,
    scale: float = 0.5,
    embedding_scale: float = 3.0,
    classifier_scale: float = 3.0,
) -> ModelContent:
    """A random segmenter over ``chars`` (each once) and ``actions`` (repeats allowed). The
    classifier never prefers "<PAD>", as a trained one does not. Large embeddings make the
    states depend on the characters and ``classifier_scale`` spreads the action scores, so
    that words get varied actions."""
    sources = SPECIALS + [c for c in dict.fromkeys(chars) if c not in SPECIALS]
    targets = SPECIALS + list(actions)
    H = hidden
    w = lambda *shape: random_weights(rng, *shape, scale=scale)  # noqa: E731
    tensors: dict[str, Any] = {
        "embedding.weight": random_weights(rng, len(sources), embedding, scale=embedding_scale),
        "encoder.h_0": w(4, 1, H),
        "encoder.c_0": w(4, 1, H),
    }
    tensors.update(lstm_tensors(lambda _, *shape: w(*shape), input_size=embedding, hidden=H))
    tensors["encoder.reduce_dim.weight"] = w(H, 2 * H) * 4
    tensors["encoder.reduce_dim.bias"] = w(H)
    tensors["classifier.1.weight"] = random_weights(rng, len(targets), H,
                                                    scale=classifier_scale)
    bias = w(len(targets))
    bias[0] = -100.0
    tensors["classifier.1.bias"] = bias
    assets = {"config": config(embedding=embedding, hidden=H, batch_size=batch_size),
              "source_vocabulary": sources, "target_vocabulary": targets}
    return ModelContent("morphseg", assets, tensors)


def action_table_model(
    char_actions: Mapping[str, str],
    default: str = "COPY",
    *,
    actions: Sequence[str] = (),
    batch_size: int = 4,
    pad_for: str = "",
) -> ModelContent:
    """A segmenter that gives each character of ``char_actions`` its action and every other
    character (unknown ones included) ``default``; ``pad_for`` lists characters whose best
    score is "<PAD>"'s. The target vocabulary holds "<PAD>", "<UNK>", ``actions`` and then the
    actions named here, each once.

    Every LSTM gate is held open or shut by its bias and the recurrent weights are zero, so
    both directions' state at a position depends on that position's character only: a one-hot
    embedding passes through both layers and the projection as a scaled one-hot vector, and
    the classifier's row of an action gathers the characters mapped to it."""
    chars = list(dict.fromkeys([*char_actions, *pad_for]))
    sources = SPECIALS + chars
    targets = list(dict.fromkeys(SPECIALS + list(actions) + [default, *char_actions.values()]))
    V = H = E = len(sources)

    def gate_weights(name, *shape):
        value = np.zeros(shape, np.float32)
        if name == "bias_ih":  # input and output gates open, forget gate shut
            value[0:H] = 20.0
            value[H:2 * H] = -20.0
            value[3 * H:4 * H] = 20.0
        elif name == "weight_ih":  # the cell candidate reads the character's own entry
            value[2 * H:3 * H, :H] = 3.0 * np.eye(H, dtype=np.float32)
        return value

    tensors: dict[str, Any] = {
        "embedding.weight": np.eye(V, E, dtype=np.float32),
        "encoder.h_0": np.full((4, 1, H), 0.5, np.float32),
        "encoder.c_0": np.full((4, 1, H), 0.5, np.float32),
    }
    tensors.update(lstm_tensors(gate_weights, input_size=E, hidden=H))
    reduce = np.zeros((H, 2 * H), np.float32)
    reduce[:, :H] = 4.0 * np.eye(H, dtype=np.float32)
    tensors["encoder.reduce_dim.weight"] = reduce
    tensors["encoder.reduce_dim.bias"] = np.zeros(H, np.float32)
    classifier = np.zeros((len(targets), H), np.float32)
    for char, action in char_actions.items():
        classifier[targets.index(action), sources.index(char)] = 10.0
    for char in pad_for:
        classifier[0, sources.index(char)] = 20.0
    bias = np.zeros(len(targets), np.float32)
    bias[targets.index(default)] = 1.0
    tensors["classifier.1.weight"] = classifier
    tensors["classifier.1.bias"] = bias
    assets = {"config": config(embedding=E, hidden=H, batch_size=batch_size),
              "source_vocabulary": sources, "target_vocabulary": targets}
    return ModelContent("morphseg", assets, tensors)


# -- the pipeline tests' bundle ----------------------------------------------------------------

def pipeline_morphseg_model() -> ModelContent:
    """The segmenter of the pipeline tests' model directory: a small random model over the
    letters of the pipeline texts."""
    return morphseg_model(np.random.default_rng(241),
                          chars="abcdefghijklmnopqrstuvwxyz.,!?'-", batch_size=8)


def write_pipeline_morphseg_bundle(directory: str | os.PathLike, *, package: str,
                                   **write_options: Any) -> Path:
    return pipeline_morphseg_model().write(directory, package=package, **write_options)
