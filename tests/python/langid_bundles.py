"""Language identification ("langid") bundles for the tests and benchmarks, written through
bundle_writer.

A bundle holds the assets (configuration, the character table with its "UNK" and "<PAD>"
entries, the tag table) and the tensors of the character classifier: the embedding, a
bidirectional LSTM of ``num_layers`` layers and the tag layer. Weights are random from a fixed
seed, or set by hand (``write_marker_langid_bundle``) so that chosen characters decide the
language.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Callable, Iterable, Mapping, Sequence

import numpy as np

from bundle_writer import random_weights, write_bundle

# Letters, digits, punctuation and a few characters beyond ASCII (two, three and four bytes).
DEFAULT_ALPHABET = list("abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ.,!?0123") + list("éüßñçàø中文ж😀")
DEFAULT_TAGS = ["de", "en", "es", "fr", "it", "nl", "ru"]


def char_table(alphabet: Iterable[str] = DEFAULT_ALPHABET) -> dict[str, int]:
    """Character -> id, with "<PAD>" 0 and "UNK" 1 first."""
    table = {"<PAD>": 0, "UNK": 1}
    for char in alphabet:
        table.setdefault(char, len(table))
    return table


def tag_table(tags: Sequence[str] = DEFAULT_TAGS) -> dict[str, int]:
    return {tag: i for i, tag in enumerate(tags)}


def langid_config(*, num_layers: int = 1, embedding_dim: int = 8, hidden_dim: int = 8) -> dict:
    return {"num_layers": num_layers, "embedding_dim": embedding_dim, "hidden_dim": hidden_dim}


def langid_tensors(config: Mapping[str, int], characters: int, tags: int, *, seed: int = 0,
                   scale: float = 0.5) -> dict[str, np.ndarray]:
    """Random float32 weights of the network `config` describes, in the bundle's order."""
    rng = np.random.default_rng(seed)
    emb, hidden = config["embedding_dim"], config["hidden_dim"]
    tensors = {"char_embeds.weight": random_weights(rng, characters, emb, scale=scale)}
    for layer in range(config["num_layers"]):
        width = emb if layer == 0 else 2 * hidden
        for suffix in ("", "_reverse"):
            tensors[f"lstm.weight_ih_l{layer}{suffix}"] = random_weights(rng, 4 * hidden, width, scale=scale)
            tensors[f"lstm.weight_hh_l{layer}{suffix}"] = random_weights(rng, 4 * hidden, hidden, scale=scale)
            tensors[f"lstm.bias_ih_l{layer}{suffix}"] = random_weights(rng, 4 * hidden, scale=scale)
            tensors[f"lstm.bias_hh_l{layer}{suffix}"] = random_weights(rng, 4 * hidden, scale=scale)
    tensors["hidden_to_tag.weight"] = random_weights(rng, tags, 2 * hidden, scale=scale)
    tensors["hidden_to_tag.bias"] = random_weights(rng, tags, scale=scale)
    return tensors


def write_langid_bundle(
    directory: str | os.PathLike,
    *,
    config: Mapping[str, int] | None = None,
    chars: Mapping[str, int] | None = None,
    tags: Mapping[str, int] | None = None,
    tensors: Mapping[str, Any] | None = None,
    seed: int = 0,
    scale: float = 0.5,
    edit_assets: Callable[[dict], None] | None = None,
    edit_tensors: Callable[[dict], None] | None = None,
    **write_options: Any,
) -> Path:
    """Writes a langid bundle; `edit_assets` and `edit_tensors` may change the assets dict and
    the name-to-array dict in place before they are written (hostile variants)."""
    config = dict(config or langid_config())
    chars = dict(chars or char_table())
    tags = dict(tags or tag_table())
    if tensors is None:
        tensors = langid_tensors(config, len(chars), len(tags), seed=seed, scale=scale)
    tensors = dict(tensors)
    assets: dict[str, Any] = {"config": config, "char_to_idx": chars, "tag_to_idx": tags}
    if edit_assets is not None:
        edit_assets(assets)
    if edit_tensors is not None:
        edit_tensors(tensors)
    return write_bundle(directory, processor="langid", assets=assets, tensors=tensors,
                        **write_options)


# The hand-set model: these characters mark a language; every other text is English.
MARKERS = {"de": "ßäöü", "fr": "éèçà"}
MARKER_TAGS = ["de", "en", "fr"]


def marker_langid_tensors(chars: Mapping[str, int]) -> tuple[dict, dict]:
    """A configuration and hand-set weights under which a text is German or French when one
    character in thirty or more marks that language, and English otherwise. The embedding marks
    the characters; both directions' first units show tanh(1) at a German character and the
    second ones at a French one (input gate open, forget gate shut, output gate open); the tag
    layer scores the forward direction's marks 20 each and English 0.5 per character."""
    config = langid_config(num_layers=1, embedding_dim=2, hidden_dim=2)
    tensors = {name: np.zeros_like(value)
               for name, value in langid_tensors(config, len(chars), len(MARKER_TAGS)).items()}
    embedding = tensors["char_embeds.weight"]
    for column, language in enumerate(("de", "fr")):
        for char in MARKERS[language]:
            embedding[chars[char], column] = 1.0
    h = config["hidden_dim"]
    for suffix in ("", "_reverse"):
        bias = tensors[f"lstm.bias_ih_l0{suffix}"]
        w_ih = tensors[f"lstm.weight_ih_l0{suffix}"]
        for unit in range(h):
            bias[unit], bias[h + unit], bias[3 * h + unit] = 20.0, -20.0, 20.0
            w_ih[2 * h + unit, unit] = 20.0
    weight = tensors["hidden_to_tag.weight"]
    weight[MARKER_TAGS.index("de"), 0] = 20.0
    weight[MARKER_TAGS.index("fr"), 1] = 20.0
    tensors["hidden_to_tag.bias"][MARKER_TAGS.index("en")] = 0.5
    return config, tensors


def write_marker_langid_bundle(directory: str | os.PathLike, **write_options: Any) -> Path:
    """A small langid bundle whose hand-set weights tell German and French from English by
    their accented letters."""
    chars = char_table(DEFAULT_ALPHABET + [c for marks in MARKERS.values() for c in marks])
    config, tensors = marker_langid_tensors(chars)
    return write_langid_bundle(directory, config=config, chars=chars, tags=tag_table(MARKER_TAGS),
                               tensors=tensors, **write_options)
