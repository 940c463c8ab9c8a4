"""Lemmatizer ("lemma") bundles for the tests and benchmarks.

A lemma bundle is a character sequence-to-sequence model (``model_fixtures.seq2seq_model``)
whose assets also hold the lemmatizer's flags and its part-of-speech dictionary
(``pos_dict``: tag -> word -> lemma, "*" for any tag). A dictionary-only bundle may carry no
model at all. ``force_prediction`` makes a model's output independent of the word, so that a
test can pick what the model says: its text and its edit class.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Mapping, Sequence

import numpy as np

from model_fixtures import ModelContent, seq2seq_model

# The universal part-of-speech tags that the pipeline bundles' models know.
UPOS_TAGS = ["NOUN", "VERB", "ADJ", "ADV", "PROPN", "PRON", "DET", "ADP", "PUNCT"]

_ABSENT = object()


def lemma_model(
    rng: np.random.Generator | None,
    *,
    pos_dict: Mapping[str, Mapping[str, str | None]] | None = None,
    dict_only: bool | None = False,
    ensemble_dict: bool | None = False,
    caseless: Any = _ABSENT,
    config_caseless: Any = _ABSENT,
    model: bool = True,
    pos: bool | None = None,
    **seq2seq: Any,
) -> ModelContent:
    """A lemma bundle's content. With ``model`` the bundle carries a sequence-to-sequence model
    built by ``seq2seq_model(rng, **seq2seq)`` (``pos_tags`` gives it the part-of-speech row);
    without it the assets hold only the lemmatizer's own keys. ``pos`` sets the configuration's
    flag, by default the model's own. ``caseless`` is written at the top of the assets and
    ``config_caseless`` into the configuration, each only when given."""
    if model:
        content = seq2seq_model(rng, processor="lemma", **seq2seq)
    else:
        content = ModelContent("lemma", {"config": {}})
    config = content.assets["config"]
    config["dict_only"] = dict_only
    config["ensemble_dict"] = ensemble_dict
    if pos is not None:
        config["pos"] = pos
    if config_caseless is not _ABSENT:
        config["caseless"] = config_caseless
    if caseless is not _ABSENT:
        content.assets["caseless"] = caseless
    content.assets["pos_dict"] = {tag: dict(words) for tag, words in (pos_dict or {}).items()}
    return content


def char_vocabulary(content: ModelContent) -> dict:
    vocab = content.assets["vocab"]
    return vocab["char"] if "char" in vocab else vocab


def force_prediction(content: ModelContent, unit: str, edit_class: int | None = None) -> None:
    """Makes the model produce ``unit`` at every step whatever the word ("<EOS>": the empty
    text), so its text is ``unit`` repeated max_dec_len times; with ``edit_class`` its edit
    classifier always picks that class. The model must not copy."""
    assert not content.assets["config"]["copy"]
    unit_id = char_vocabulary(content)["_unit2id"][unit]
    tensors = content.tensors
    tensors["dec2vocab.weight"] = np.zeros_like(tensors["dec2vocab.weight"])
    bias = np.full_like(tensors["dec2vocab.bias"], -10.0)
    bias[unit_id] = 10.0
    tensors["dec2vocab.bias"] = bias
    if edit_class is not None:
        tensors["edit_clf.2.weight"] = np.zeros_like(tensors["edit_clf.2.weight"])
        classes = np.full_like(tensors["edit_clf.2.bias"], -10.0)
        classes[edit_class] = 10.0
        tensors["edit_clf.2.bias"] = classes


def add_units(content: ModelContent, units: Sequence[str]) -> None:
    """Appends output units to the model's character vocabulary (and the rows they need)."""
    vocab = char_vocabulary(content)
    for unit in units:
        vocab["_unit2id"][unit] = len(vocab["_id2unit"])
        vocab["_id2unit"].append(unit)
    count = len(units)
    content.assets["config"]["vocab_size"] += count
    tensors = content.tensors
    tensors["embedding.weight"] = np.concatenate(
        [tensors["embedding.weight"],
         np.zeros((count, tensors["embedding.weight"].shape[1]), np.float32)])
    tensors["dec2vocab.weight"] = np.concatenate(
        [tensors["dec2vocab.weight"],
         np.zeros((count, tensors["dec2vocab.weight"].shape[1]), np.float32)])
    tensors["dec2vocab.bias"] = np.concatenate(
        [tensors["dec2vocab.bias"], np.zeros(count, np.float32)])


# -- the pipeline tests' bundles -------------------------------------------------------------

# A few words of the pipeline tests' texts with dictionary lemmas; the others go to the model.
PIPELINE_DICTIONARY = {
    "*": {"is": "be", "was": "be", "The": "the", "mice": "mouse"},
    "NOUN": {"geese": "goose", "mice": "mouse"},
    "VERB": {"ran": "run"},
}


def pipeline_lemma_model(tagged: bool) -> ModelContent:
    """The lemmatizer of the pipeline tests' model directory: a small random model (with the
    part-of-speech row when ``tagged``) behind a dictionary it consults first."""
    rng = np.random.default_rng(181 if tagged else 182)
    return lemma_model(rng, pos_dict=PIPELINE_DICTIONARY, ensemble_dict=True,
                       pos_tags=UPOS_TAGS if tagged else None, nested_vocab=True,
                       chars="abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.,!?'-",
                       edit_classes=3, eos_bias=2.0)


def write_pipeline_lemma_bundle(directory: str | os.PathLike, *, package: str,
                                **write_options: Any) -> Path:
    """Package "tagged" holds the tagged model, any other the untagged one."""
    return pipeline_lemma_model(package == "tagged").write(directory, package=package,
                                                          **write_options)
