"""Coreference ("coref") bundles for the tests and benchmarks: small random models whose
transformer is a compiled AOTInductor package (aoti_models.py) behind a WordPiece tokenizer.

``coref_model`` returns the content of one bundle (assets and tensors, random float32 weights
from the given generator) and the package it runs; tests change either before writing. The
defaults fit the tests' encoder package (``aoti_models.TEST_ENCODER``: 64 token ids, hidden
size 16); the benchmark asks for the sizes of a trained model.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from bundle_writer import random_weights, transformer_node, word_piece_tokenizer_node
from model_fixtures import ModelContent

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]"]
PAD_ID, UNK_ID, CLS_ID, SEP_ID = range(4)
# Whole words and continuation pieces: with the specials, the 64 ids of the tests' encoder.
WORDS = ["the", "cat", "dog", "she", "he", "it", "saw", "ran", "a", "man", "woman", "house",
         "they", "said", "went", "home", "her", "his", "mary", "john", "and", "to", "of", "in",
         "was", "is", "that", "with", "for", "on", "at", "by", "this", "from", "but", "not", "we",
         "you", "i", "me"]
PIECES = ["##s", "##ed", "##ing", "##er", "##ly", "##es", "##en", "##al", "##y", "##ful",
          "##ness", "##ish", "##est", "##ers", "##ings", "##able", "##less", "##ment", "##ous",
          "##ize"]
VOCABULARY = SPECIALS + WORDS + PIECES
# Words the bundle maps to subword ids itself, past the tokenizer.
MAPPED_WORDS = {"n't": [VOCABULARY.index("not")], "gonna": [VOCABULARY.index("went"),
                                                              VOCABULARY.index("to")]}
ARTIFACT = "model.pt2"


@dataclass
class CorefContent(ModelContent):
    """A coref bundle's content and the package file that becomes its artifact."""

    package: Path | None = None

    def copy(self) -> "CorefContent":
        base = super().copy()
        return CorefContent(base.processor, base.assets, base.tensors, base.artifacts, package=self.package)

    def write(self, directory: str | os.PathLike, **kwargs) -> Path:
        kwargs.setdefault("artifacts", {ARTIFACT: self.package})
        return super().write(directory, **kwargs)


def coref_model(
    rng: np.random.Generator,
    package: Path,
    *,
    hidden: int = 16,
    vocabulary: list[str] | None = None,
    model_max_length: int = 24,
    bert_window_size: int = 20,
    embedding_size: int = 4,
    sp_embedding_size: int = 6,
    a_scoring_batch_size: int = 7,
    rough_k: int = 6,
    hidden_layers: int = 1,
    layer_width: int | None = None,
    span_widths: tuple[int, int, int] = (10, 8, 6),
    conv_channels: int = 4,
    zeros_width: int = 8,
    singletons: bool = False,
    full_pairwise: bool = False,
    use_zeros: bool = False,
    cls_id: int = CLS_ID,
    sep_id: int = SEP_ID,
    eos_id: int = SEP_ID,
    link_bias: float = -1.0,
    scale: float = 0.3,
) -> CorefContent:
    """A coref bundle over ``package`` (a compiled encoder of width ``hidden``). The scorer's
    hidden layers are ``layer_width`` wide (default: ``hidden``). ``link_bias`` is added to the
    pair scorer's output bias: below zero fewer words find an antecedent, so that documents have
    several clusters and unclustered words."""
    vocabulary = VOCABULARY if vocabulary is None else vocabulary
    H, E, S = hidden, embedding_size, sp_embedding_size
    A = hidden if layer_width is None else layer_width
    w = lambda *shape: random_weights(rng, *shape, scale=scale)  # noqa: E731
    tensors: dict[str, Any] = {
        "we.attn.weight": w(1, H),
        "we.attn.bias": w(1),
        "rough_scorer.bilinear.weight": w(H, H),
        "rough_scorer.bilinear.bias": w(H),
        "pw.distance_emb.weight": w(9, E),
    }
    pair_width = 2 * E if full_pairwise else E
    width = 3 * H + pair_width
    hidden_tensors = {}
    for layer in range(hidden_layers):
        hidden_tensors[f"a_scorer.hidden.{3 * layer}.weight"] = w(A, width)
        hidden_tensors[f"a_scorer.hidden.{3 * layer}.bias"] = w(A)
        width = A
    out_bias = w(1)
    out_bias[0] += link_bias
    tensors["a_scorer.out.weight"] = w(1, width)
    tensors["a_scorer.out.bias"] = out_bias
    F0, F1, F2 = span_widths
    tensors.update({
        "sp.ffnn.0.weight": w(F0, 2 * H + S), "sp.ffnn.0.bias": w(F0),
        "sp.ffnn.3.weight": w(F1, F0), "sp.ffnn.3.bias": w(F1),
        "sp.ffnn.6.weight": w(F2, F1), "sp.ffnn.6.bias": w(F2),
        "sp.conv.0.weight": w(conv_channels, F2, 3), "sp.conv.0.bias": w(conv_channels),
        "sp.conv.1.weight": w(2, conv_channels, 3), "sp.conv.1.bias": w(2),
        "sp.emb.weight": w(128, S),
        "zeros_predictor.0.weight": w(zeros_width, H), "zeros_predictor.0.bias": w(zeros_width),
        "zeros_predictor.2.weight": w(1, zeros_width), "zeros_predictor.2.bias": w(1),
    })
    tensors.update(hidden_tensors)
    if singletons:
        # Positive weights over mostly negative pair scores: only some words stand alone.
        tensors["a_scorer.start_map.weight"] = w(1, rough_k) + 0.1
    if full_pairwise:
        tensors["pw.speaker_emb.weight"] = w(2, E)

    tokenizer = word_piece_tokenizer_node(vocabulary)
    tokenizer.update({"cls_id": cls_id, "sep_id": sep_id, "pad_id": PAD_ID, "eos_id": eos_id})
    assets = {
        "config": {
            "hidden_size": H,
            "embedding_size": E,
            "sp_embedding_size": S,
            "a_scoring_batch_size": a_scoring_batch_size,
            "n_hidden_layers": hidden_layers,
            "rough_k": rough_k,
            "bert_window_size": bert_window_size,
            "singletons": singletons,
            "full_pairwise": full_pairwise,
            "use_zeros": use_zeros,
        },
        "transformer": transformer_node(ARTIFACT, hidden_size=H, model_max_length=model_max_length,
                                        tokenizer=tokenizer),
        "runtime_contract": {"tokenizer_map_ids": {word: list(ids) for word, ids in MAPPED_WORDS.items()}},
    }
    return CorefContent("coref", assets, tensors, package=package)


def random_document(rng: np.random.Generator, sentences: int, *, min_words: int = 1,
                    max_words: int = 12) -> list[list[str]]:
    """Sentences of words the tokenizer knows, with some that split into pieces ("cats"), that it
    does not know ("zebra"), or that the bundle maps itself ("n't")."""
    extra = ["cats", "houses", "walking", "zebra", "Mary", "John", "n't", "gonna", "dogs", "sadness"]
    pool = WORDS + extra
    return [[pool[int(i)] for i in rng.integers(len(pool), size=int(rng.integers(min_words, max_words + 1)))]
            for _ in range(sentences)]


def flatten(sentences: list[list[str]]) -> tuple[list[str], list[int]]:
    """The words of a document and the sentence id of each."""
    words = [word for sentence in sentences for word in sentence]
    ids = [s for s, sentence in enumerate(sentences) for _ in sentence]
    return words, ids


def pipeline_coref_model() -> CorefContent:
    """The pipeline tests' coref model: singletons, no zero anaphora, over the tests' encoder
    package (compiled once per process)."""
    from aoti_models import TEST_ENCODER, process_package

    return coref_model(np.random.default_rng(23), process_package("encoder", TEST_ENCODER),
                       singletons=True, use_zeros=False)


def write_pipeline_coref_bundle(directory: str | os.PathLike, **write_options: Any) -> Path:
    return pipeline_coref_model().write(directory, **write_options)
