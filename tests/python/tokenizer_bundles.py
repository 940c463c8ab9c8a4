"""Tokenizer ("tokenize") bundles for the tests and benchmarks, written through bundle_writer.

A bundle holds the assets (configuration, character vocabulary, optional lexicon) and the 20 to
26 float32 tensors of the two-LSTM character labeller. Weights are random from a fixed seed
unless a test sets some by hand to force labels.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Callable, Iterable, Mapping

import numpy as np

from bundle_writer import random_weights, write_bundle

BASIC_FEATURES = ("space_before", "capitalized", "numeric")
STRUCTURAL_FEATURES = ("labeled_field", "phone_id", "date_pattern", "currency")
DEFAULT_FEATURES = ["space_before", "capitalized", "numeric", "end_of_para", "start_of_para"]
# Printable ASCII and a few letters beyond it; every other character is unknown.
DEFAULT_ALPHABET = [chr(c) for c in range(0x21, 0x7F)] + list("éüñßçà€中文")


def feature_dim(feat_funcs: Iterable[str], num_dict_feat: int = 0) -> int:
    """The number of feature columns that feat_funcs and the dictionary window ask for."""
    names = list(feat_funcs)
    return (
        sum(name in BASIC_FEATURES for name in names)
        + ("end_of_para" in names)
        + ("start_of_para" in names)
        + sum(name in names for name in STRUCTURAL_FEATURES)
        + 2 * num_dict_feat
    )


def vocabulary(alphabet: Iterable[str] = DEFAULT_ALPHABET) -> dict[str, int]:
    units = {"<PAD>": 0, "<UNK>": 1, " ": 2}
    for char in alphabet:
        units.setdefault(char, len(units))
    return units


def tokenizer_config(
    *,
    emb_dim: int = 8,
    hidden_dim: int = 8,
    feat_funcs: Iterable[str] = DEFAULT_FEATURES,
    use_mwt: bool = True,
    hier_invtemp: float = 0.5,
    skip_newline: bool = False,
    shorthand: str = "en_test",
    lang: str = "en",
    use_dictionary: bool = False,
    num_dict_feat: int = 0,
    batch_size: int | None = None,
) -> dict[str, Any]:
    feat_funcs = list(feat_funcs)
    config: dict[str, Any] = {
        "emb_dim": emb_dim,
        "hidden_dim": hidden_dim,
        "feat_dim": feature_dim(feat_funcs, num_dict_feat if use_dictionary else 0),
        "rnn_layers": 1,
        "hierarchical": True,
        "use_mwt": use_mwt,
        "hier_invtemp": hier_invtemp,
        "skip_newline": skip_newline,
        "shorthand": shorthand,
        "lang": lang,
        "feat_funcs": feat_funcs,
        "charlm_forward_file": None,
        "conv_res": None,
    }
    if use_dictionary:
        config["use_dictionary"] = True
        config["num_dict_feat"] = num_dict_feat
    if batch_size is not None:
        config["batch_size"] = batch_size
    return config


def tokenizer_tensors(
    config: Mapping[str, Any], vocab_size: int, *, seed: int = 0, scale: float = 0.5
) -> dict[str, np.ndarray]:
    """Random weights of the network that `config` describes, in the bundle's tensor order."""
    rng = np.random.default_rng(seed)
    emb, hidden, feat = config["emb_dim"], config["hidden_dim"], config["feat_dim"]
    tensors = {"embeddings.weight": random_weights(rng, vocab_size, emb, scale=scale)}

    def lstm(prefix: str, input_size: int) -> None:
        for suffix in ("", "_reverse"):
            tensors[f"{prefix}weight_ih_l0{suffix}"] = random_weights(rng, 4 * hidden, input_size, scale=scale)
            tensors[f"{prefix}weight_hh_l0{suffix}"] = random_weights(rng, 4 * hidden, hidden, scale=scale)
            tensors[f"{prefix}bias_ih_l0{suffix}"] = random_weights(rng, 4 * hidden, scale=scale)
            tensors[f"{prefix}bias_hh_l0{suffix}"] = random_weights(rng, 4 * hidden, scale=scale)

    lstm("rnn.", emb + feat)
    heads = ["tok", "sent"] + (["mwt"] if config["use_mwt"] else [])
    for head in heads:
        tensors[f"{head}_clf.weight"] = random_weights(rng, 1, 2 * hidden, scale=scale)
        tensors[f"{head}_clf.bias"] = random_weights(rng, 1, scale=scale)
    lstm("rnn2.", 2 * hidden)
    for head in heads:
        tensors[f"{head}_clf2.weight"] = random_weights(rng, 1, 2 * hidden, scale=scale)
    return tensors


def write_tokenizer_bundle(
    directory: str | os.PathLike,
    *,
    config: Mapping[str, Any] | None = None,
    vocab: Mapping[str, int] | None = None,
    lexicon: Iterable[str] | None = None,
    tensors: Mapping[str, Any] | None = None,
    seed: int = 0,
    scale: float = 0.5,
    edit_assets: Callable[[dict], None] | None = None,
    edit_tensors: Callable[[dict], None] | None = None,
    **write_options: Any,
) -> Path:
    """Writes a tokenize bundle; `edit_assets` and `edit_tensors` may change the assets dict and
    the name-to-array dict in place before they are written (hostile variants)."""
    config = dict(config or tokenizer_config())
    vocab = dict(vocab or vocabulary())
    if tensors is None:
        tensors = tokenizer_tensors(config, max(vocab.values()) + 1, seed=seed, scale=scale)
    tensors = dict(tensors)
    assets: dict[str, Any] = {"config": config, "vocab": {"_unit2id": vocab}}
    if lexicon is not None:
        assets["lexicon"] = list(lexicon)
    if edit_assets is not None:
        edit_assets(assets)
    if edit_tensors is not None:
        edit_tensors(tensors)
    return write_bundle(directory, processor="tokenize", assets=assets, tensors=tensors, **write_options)


PUNCTUATION = ".,!?;:()\"'"
SENTENCE_FINAL = ".!?"


def rule_tokenizer_tensors(vocab: Mapping[str, int], hidden: int = 8,
                           mwt_endings: str = "") -> tuple[dict, dict]:
    """A configuration and hand-set weights under which the network tokenizes like a simple
    rule: a token ends before a space, at punctuation and before punctuation; a sentence ends
    at ".", "!" or "?" followed by a space (and at every paragraph end). The embedding marks
    spaces, punctuation and sentence-final punctuation; the backward LSTM's units say what the
    current and the next character are. With ``mwt_endings``, a token whose last character is
    one of them is a multi-word token."""
    use_mwt = bool(mwt_endings)
    config = tokenizer_config(emb_dim=4 if use_mwt else 3, hidden_dim=hidden, feat_funcs=[],
                              use_mwt=use_mwt, hier_invtemp=0.0)
    tensors = {name: np.zeros_like(value)
               for name, value in tokenizer_tensors(config, max(vocab.values()) + 1).items()}
    embedding = tensors["embeddings.weight"]
    embedding[vocab[" "], 0] = 1.0
    for char in PUNCTUATION:
        embedding[vocab[char], 1] = 1.0
    for char in SENTENCE_FINAL:
        embedding[vocab[char], 2] = 1.0
    for char in mwt_endings:
        embedding[vocab[char], 3] = 1.0
    h = hidden
    w_ih, w_hh = tensors["rnn.weight_ih_l0_reverse"], tensors["rnn.weight_hh_l0_reverse"]
    bias = tensors["rnn.bias_ih_l0_reverse"]
    # Units 0 to 5 of the backward direction: this is a space, the next is a space, this is
    # punctuation, the next is punctuation, this ends sentences, this ends multi-word tokens.
    # Each unit keeps nothing of the past (forget gate shut) and shows tanh(1) when its
    # condition holds, 0 otherwise.
    for unit in range(6 if use_mwt else 5):
        bias[unit], bias[h + unit], bias[3 * h + unit] = 20.0, -20.0, 20.0
    w_ih[2 * h + 0, 0] = 20.0
    w_hh[2 * h + 1, 0] = 20.0
    w_ih[2 * h + 2, 1] = 20.0
    w_hh[2 * h + 3, 2] = 20.0
    w_ih[2 * h + 4, 2] = 20.0
    tensors["tok_clf.weight"][0, [h + 1, h + 2, h + 3]] = 20.0
    tensors["tok_clf.bias"][0] = -5.0
    tensors["sent_clf.weight"][0, [h + 1, h + 4]] = 20.0
    tensors["sent_clf.bias"][0] = -20.0
    if use_mwt:
        w_ih[2 * h + 5, 3] = 20.0
        tensors["mwt_clf.weight"][0, h + 5] = 20.0
        tensors["mwt_clf.bias"][0] = -5.0
    return config, tensors


def write_rule_tokenizer_bundle(directory: str | os.PathLike, *, mwt_endings: str = "",
                                **write_options: Any) -> Path:
    """A small tokenize bundle whose hand-set weights split text at spaces and punctuation (and
    mark tokens ending in one of ``mwt_endings`` as multi-word tokens)."""
    vocab = vocabulary()
    config, tensors = rule_tokenizer_tensors(vocab, mwt_endings=mwt_endings)
    return write_tokenizer_bundle(directory, config=config, vocab=vocab, tensors=tensors,
                                  **write_options)
