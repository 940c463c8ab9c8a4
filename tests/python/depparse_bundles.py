"""Small random dependency parser bundles.

``depparse_model`` returns a ``model_fixtures.ModelContent`` (assets and tensors in manifest
order) of a parser with random float32 weights: word, lemma, tag and pretrained embeddings, a
character LSTM or a pair of character language models, an optional transformer, a HighwayLSTM
and the deep biaffine scorers (arcs, relations, optionally linearization and distance). Tests
change the content before writing it for hostile variants.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np

from bundle_writer import random_weights, transformer_node, word_piece_tokenizer_node
from model_fixtures import ModelContent, unit_vocab
from pos_bundles import (CHARS, COMPOSITE_XPOS, FEATURES, PRETRAINED, ROOT_ID, SPECIALS,
                         TRANSFORMER_PIECES, UPOS, WORDS, XPOS, character_tensors, highway_tensors,
                         labels, listen, signal_words, wire_signal)

LEMMAS = ["the", "dog", "run", "quickly", "a", "cat", "see", "big", "?", "!", ".", ",",
          "new york", "über"]
# Relations with every group: subjects, outer subjects and objects clash under one head.
DEPRELS = ["root", "nsubj", "obj", "det", "amod", "advmod", "punct", "obl", "nsubj:pass",
           "csubj", "nsubj:outer", "compound"]
# Relations the random scorer favours, so that clashes of groups are common.
FAVOURED = {"nsubj": 1.5, "obj": 1.2, "nsubj:pass": 0.5}


def deep_biaffine(w, prefix: str, inputs: int, hidden: int, outputs: int,
                  scale: float) -> dict[str, Any]:
    return {
        f"{prefix}.W1.weight": w(hidden, inputs) * scale,
        f"{prefix}.W1.bias": w(hidden),
        f"{prefix}.W2.weight": w(hidden, inputs) * scale,
        f"{prefix}.W2.bias": w(hidden),
        f"{prefix}.scorer.W_bilin.weight": w(hidden + 1, hidden + 1, outputs) * scale,
        f"{prefix}.scorer.W_bilin.bias": w(outputs),
    }


def depparse_model(
    rng: np.random.Generator,
    *,
    charlm: bool = False,
    charlm_hidden: int = 10,
    composite_xpos: bool = False,
    xpos_ignore: bool = True,
    word_lower: bool = False,
    lemma_lower: bool = False,
    linearization: bool = False,
    distance: bool = False,
    transformer: Optional[bytes | str] = None,
    transformer_hidden: int = 16,
    word_emb_dim: int = 8,
    tag_emb_dim: int = 4,
    transformed_dim: int = 6,
    char_emb_dim: int = 5,
    char_hidden_dim: int = 7,
    hidden_dim: int = 6,
    num_layers: int = 2,
    deep_biaff_hidden_dim: int = 7,
    batch_size: Optional[int] = None,
    words: Sequence[str] = WORDS,
    lemmas: Sequence[str] = LEMMAS,
    pretrained: Sequence[str] = PRETRAINED,
    pretrained_width: int = 10,
    chars: str = CHARS,
    features: dict[str, list[str]] = FEATURES,
    upos: Sequence[str] = UPOS,
    xpos: Sequence[str] = XPOS,
    deprels: Sequence[str] = DEPRELS,
    charlm_emb: int = 6,
    scale: float = 1.0,
    scorer_scale: float = 2.0,
) -> ModelContent:
    """A parser. ``transformer`` is an AOTInductor package (bytes or a path) of hidden size
    ``transformer_hidden``, stored as the bundle artifact "model.pt2"."""
    w = lambda *shape: random_weights(rng, *shape, scale=scale)  # noqa: E731
    H = hidden_dim
    config: dict[str, Any] = {
        "word_emb_dim": word_emb_dim,
        "tag_emb_dim": tag_emb_dim,
        "transformed_dim": transformed_dim,
        "char_emb_dim": char_emb_dim,
        "char_hidden_dim": char_hidden_dim,
        "hidden_dim": hidden_dim,
        "num_layers": num_layers,
        "deep_biaff_hidden_dim": deep_biaff_hidden_dim,
        "linearization": linearization,
        "distance": distance,
        "charlm": charlm,
        "char": True,
        "pretrain": True,
        "char_bidirectional": False,
        "use_arc_embedding": False,
        "reversed": False,
        "char_num_layers": 1,
        "char_rec_dropout": 0.0,
        "rec_dropout": 0.0,
        "word_dropout": 0.33,
    }
    if batch_size is not None:
        config["batch_size"] = batch_size

    word_vocab = unit_vocab(SPECIALS + list(words))
    if word_lower:
        word_vocab = unit_vocab(SPECIALS + sorted({word.lower() for word in words}))
        word_vocab["lower"] = True
    lemma_vocab = unit_vocab(SPECIALS + ["_"] + list(lemmas))
    if lemma_lower:
        lemma_vocab = unit_vocab(SPECIALS + sorted({lemma.lower() for lemma in lemmas}))
        lemma_vocab["lower"] = True
    vocab: dict[str, Any] = {
        "_key2class": {"xpos": "XPOSVocab" if composite_xpos else "WordVocab"},
        "word": word_vocab,
        "lemma": lemma_vocab,
        "char": unit_vocab(SPECIALS + list(chars)),
        "upos": unit_vocab(labels(upos)),
        "deprel": unit_vocab(labels(deprels)),
        "feats": {"keyed": True, "sep": "|",
                  "_id2unit": {name: labels(values) for name, values in features.items()}},
    }
    if composite_xpos:
        vocab["xpos"] = {"keyed": False, "sep": "-",
                         "_unit2id": {str(k): unit_vocab(labels(column))["_unit2id"]
                                      for k, column in enumerate(COMPOSITE_XPOS)}}
    else:
        vocab["xpos"] = unit_vocab(labels(xpos))
        if xpos_ignore:
            vocab["xpos"]["ignore"] = ["_"]
    assets: dict[str, Any] = {"config": config, "vocab": vocab,
                              "pretrain_vocab": unit_vocab(SPECIALS + list(pretrained)),
                              "runtime_contract": {"depparse_ufeats_input": "duplicated_pos_emb"}}
    artifacts: dict[str, Any] = {}

    tensors: dict[str, Any] = {
        "word_emb.weight": w(len(word_vocab["_id2unit"]), word_emb_dim),
        "lemma_emb.weight": w(len(lemma_vocab["_id2unit"]), word_emb_dim),
        "upos_emb.weight": w(len(vocab["upos"]["_id2unit"]), tag_emb_dim),
        "pretrained_emb.weight": w(len(assets["pretrain_vocab"]["_id2unit"]), pretrained_width),
        "trans_pretrained.weight": w(transformed_dim, pretrained_width),
    }
    if composite_xpos:
        for k, column in enumerate(COMPOSITE_XPOS):
            tensors[f"xpos_emb.{k}.weight"] = w(len(column) + 4, tag_emb_dim)
    else:
        tensors["xpos_emb.weight"] = w(len(vocab["xpos"]["_id2unit"]), tag_emb_dim)
    # The feature embeddings must be there but are never read: the POS embedding takes their slot.
    for j, name in enumerate(sorted(features)):
        tensors[f"ufeats_emb.{j}.weight"] = w(len(features[name]) + 4, tag_emb_dim)

    character, character_width = character_tensors(
        rng, w, assets, charlm=charlm, charlm_hidden=charlm_hidden, charlm_emb=charlm_emb,
        charlm_transform_dim=0, chars=chars, char_units=len(vocab["char"]["_id2unit"]),
        char_emb_dim=char_emb_dim, char_hidden_dim=char_hidden_dim,
        transformed_dim=transformed_dim, scale=scale)
    tensors.update(character)
    if transformer is not None:
        config["bert_model"] = "tiny-test-encoder"
        assets["transformer"] = transformer_node(
            "model.pt2", hidden_size=transformer_hidden, model_max_length=64,
            tokenizer=word_piece_tokenizer_node(TRANSFORMER_PIECES))
        artifacts["model.pt2"] = transformer

    width = transformed_dim + 2 * word_emb_dim + 2 * tag_emb_dim + character_width + (
        transformer_hidden if transformer is not None else 0)
    tensors.update(highway_tensors(w, "parserlstm", num_layers, width, H))

    d = deep_biaff_hidden_dim
    relations = len(deprels)
    tensors.update(deep_biaffine(w, "unlabeled", 2 * H, d, 1, scorer_scale))
    tensors.update(deep_biaffine(w, "deprel", 2 * H, d, relations, scorer_scale))
    for name, bias in FAVOURED.items():
        if name in deprels:
            tensors["deprel.scorer.W_bilin.bias"][list(deprels).index(name)] += bias
    if linearization:
        tensors.update(deep_biaffine(w, "linearization", 2 * H, d, 1, scorer_scale))
    if distance:
        tensors.update(deep_biaffine(w, "distance", 2 * H, d, 1, scorer_scale))
    # A tensor the parser never reads.
    tensors["word_dropout.mask"] = np.zeros(3, np.float32)
    return ModelContent("depparse", assets, tensors, artifacts)


def random_tagged_sentences(rng: np.random.Generator, count: int, *, min_words: int = 1,
                            max_words: int = 12) -> list[list[tuple]]:
    """Sentences of (text, lemma, upos, xpos) over the parser's words, tags and lemmas, with some
    unknown words, missing lemmas, missing XPOS and unknown and composite-looking tags."""
    strange = ["xyzzy", "Qu", "??", "?!", "!!!", "\uff1f\uff01", "42", "…", "ΟΣ", "a b"]
    tags = list(UPOS) + ["X", "INTJ"]
    xtags = list(XPOS) + ["NN-x", "N-s-2", "V-p", "A--1", "_"]
    sentences = []
    for _ in range(count):
        length = int(rng.integers(min_words, max_words + 1))
        sentence = []
        for _ in range(length):
            text = (strange[int(rng.integers(len(strange)))] if rng.random() < 0.2
                    else WORDS[int(rng.integers(len(WORDS)))])
            lemma = None if rng.random() < 0.15 else (
                LEMMAS[int(rng.integers(len(LEMMAS)))] if rng.random() < 0.8 else text.lower())
            upos = tags[int(rng.integers(len(tags)))]
            xpos = None if rng.random() < 0.15 else xtags[int(rng.integers(len(xtags)))]
            sentence.append((text, lemma, upos, xpos))
        sentences.append(sentence)
    return sentences


def pipeline_depparse_model() -> ModelContent:
    """The parser of the pipeline tests' model directory."""
    return depparse_model(np.random.default_rng(26))


def write_pipeline_depparse_bundle(directory, *, package: str = "default", language: str = "en"):
    return pipeline_depparse_model().write(directory, package=package, language=language)


def root_only_under_the_root(content: ModelContent) -> None:
    """Makes the parser give the relation "root" exactly to the word under the root: the root's
    row is signalled through the encoder (the root unit's word embedding), and the relation
    scorer's head side reads the signal, raising "root" and lowering every other relation under
    the root while "root" loses under any other head."""
    config, vocab, tensors = content.assets["config"], content.assets["vocab"], content.tensors
    root = vocab["deprel"]["_id2unit"].index("root") - len(SPECIALS)
    # The word part follows the projected pretrained part in the parser's input rows.
    signal_words(tensors, [ROOT_ID])
    wire_signal(tensors, "parserlstm", config["num_layers"], config["hidden_dim"],
                column=config["transformed_dim"])
    listen(tensors, "deprel.W2")
    weight = tensors["deprel.scorer.W_bilin.weight"].copy()
    weight[:, 0, :] = 0.0
    weight[-1, 0, :] = -20.0  # the dependent side's last input is the constant 1
    weight[-1, 0, root] = 20.0
    tensors["deprel.scorer.W_bilin.weight"] = weight
    bias = tensors["deprel.scorer.W_bilin.bias"].copy()
    bias[root] -= 80.0
    tensors["deprel.scorer.W_bilin.bias"] = bias
