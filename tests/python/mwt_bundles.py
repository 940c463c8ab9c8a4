"""Multi-word-token ("mwt") bundles for the tests and benchmarks.

An expander bundle always holds a dictionary of expansions and a character vocabulary; its
configuration picks the means for tokens the dictionary leaves open: nothing (``dict_only``),
the exact-pieces classifier (``force_exact_pieces``: a character embedding, a bidirectional LSTM
encoder and a two-layer split head) or the character sequence-to-sequence model of
``model_fixtures.seq2seq_model``. Weights are random from the given generator.
"""

from __future__ import annotations

from typing import Any, Iterable, Mapping

import numpy as np

from bundle_writer import random_weights
from model_fixtures import DEFAULT_CHARS, SEQ2SEQ_SPECIALS, ModelContent, seq2seq_model, unit_vocab

# The sequence-to-sequence model must be able to write a space, or it never splits a token.
MWT_CHARS = DEFAULT_CHARS + " "


def expander_config(*, dict_only: bool, ensemble_dict: bool, force_exact_pieces: bool | None,
                    vocab_size: int, hidden_dim: int, num_layers: int) -> dict[str, Any]:
    config: dict[str, Any] = {"dict_only": dict_only, "ensemble_dict": ensemble_dict,
                              "vocab_size": vocab_size, "hidden_dim": hidden_dim,
                              "num_layers": num_layers}
    if force_exact_pieces is not None:
        config["force_exact_pieces"] = force_exact_pieces
    return config


def dictionary_expander(expansions: Mapping[str, str], *,
                        chars: Iterable[str] = MWT_CHARS) -> ModelContent:
    """An expander that only looks tokens up: no tensors at all."""
    units = SEQ2SEQ_SPECIALS + [c for c in chars if c not in SEQ2SEQ_SPECIALS]
    assets = {
        "config": expander_config(dict_only=True, ensemble_dict=False, force_exact_pieces=None,
                                  vocab_size=len(units), hidden_dim=64, num_layers=1),
        "expansion_dict": dict(expansions),
        "vocab": unit_vocab(units),
    }
    return ModelContent("mwt", assets)


def classifier_expander(rng: np.random.Generator, *, expansions: Mapping[str, str] = {},
                        ensemble_dict: bool = False, chars: Iterable[str] = DEFAULT_CHARS,
                        emb: int = 8, hidden: int = 16, layers: int = 1, head: int = 12,
                        scale: float = 0.5, emb_scale: float = 2.0) -> ModelContent:
    """An exact-pieces expander. Large embeddings make the encoder's states differ from
    character to character, and the split head scores (v, -v) for one random vector v, so
    that random tokens split at some of their characters and not at others."""
    units = SEQ2SEQ_SPECIALS + [c for c in chars if c not in SEQ2SEQ_SPECIALS]
    half = hidden // 2
    w = lambda *shape: random_weights(rng, *shape, scale=scale)  # noqa: E731
    tensors: dict[str, Any] = {"embedding.weight": random_weights(rng, len(units), emb,
                                                                  scale=emb_scale)}
    for k in range(layers):
        width = emb if k == 0 else 2 * half
        for suffix in ("", "_reverse"):
            tensors[f"encoder.weight_ih_l{k}{suffix}"] = w(4 * half, width)
            tensors[f"encoder.weight_hh_l{k}{suffix}"] = w(4 * half, half)
            tensors[f"encoder.bias_ih_l{k}{suffix}"] = w(4 * half)
            tensors[f"encoder.bias_hh_l{k}{suffix}"] = w(4 * half)
    tensors["output_layer.0.weight"] = w(head, 2 * half)
    tensors["output_layer.0.bias"] = w(head)
    split = random_weights(rng, head, scale=2.0)
    tensors["output_layer.2.weight"] = np.stack([split, -split])
    tensors["output_layer.2.bias"] = np.zeros(2, np.float32)
    assets = {
        "config": expander_config(dict_only=False, ensemble_dict=ensemble_dict,
                                  force_exact_pieces=True, vocab_size=len(units),
                                  hidden_dim=hidden, num_layers=layers),
        "expansion_dict": dict(expansions),
        "vocab": unit_vocab(units),
    }
    return ModelContent("mwt", assets, tensors)


def seq2seq_expander(rng: np.random.Generator, *, expansions: Mapping[str, str] = {},
                     ensemble_dict: bool = True, chars: Iterable[str] = MWT_CHARS,
                     force_exact_pieces: bool | None = False, space_bias: float = 0.0,
                     **model: Any) -> ModelContent:
    """An expander whose model is the character sequence-to-sequence model (``model`` goes to
    ``seq2seq_model``: sizes, copy, beam size and so on); ``space_bias`` is added to the output
    bias of the space, so that random weights write spaces now and then."""
    content = seq2seq_model(rng, processor="mwt", chars=chars, **model)
    content.tensors["dec2vocab.bias"][content.assets["vocab"]["_unit2id"][" "]] += space_bias
    config = content.assets["config"]
    config.update(expander_config(dict_only=False, ensemble_dict=ensemble_dict,
                                  force_exact_pieces=force_exact_pieces,
                                  vocab_size=config["vocab_size"],
                                  hidden_dim=config["hidden_dim"],
                                  num_layers=config["num_layers"]))
    content.assets["expansion_dict"] = dict(expansions)
    return content


# A few contractions for the pipeline's model directory, whose tokenizer marks no token.
PIPELINE_EXPANSIONS = {"cannot": "can not", "gonna": "gon na", "wanna": "wan na"}


def write_pipeline_expander(directory, **write_options: Any):
    """The pipeline tests' expander: the dictionary, with a small sequence-to-sequence model for
    the tokens it does not hold."""
    content = seq2seq_expander(np.random.default_rng(16), expansions=PIPELINE_EXPANSIONS)
    return content.write(directory, **write_options)
