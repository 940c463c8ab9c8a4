"""Small random part-of-speech tagger bundles.

``pos_model`` returns a ``model_fixtures.ModelContent`` (assets and tensors in manifest order) of
a tagger with random float32 weights: word and pretrained embeddings, a character LSTM or a pair
of character language models, an optional transformer, a HighwayLSTM and the UPOS, XPOS (plain or
composite) and feature heads. Tests change the content before writing it for hostile variants.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np

from bundle_writer import random_weights, transformer_node, word_piece_tokenizer_node
from model_fixtures import DEFAULT_CHARS, ModelContent, charlm_model, unit_vocab

# Ids 0 to 3 of every vocabulary are special; id 2 is the empty unit.
SPECIALS = ["<PAD>", "<UNK>", "<EMPTY>", "<ROOT>"]
EMPTY_ID = SPECIALS.index("<EMPTY>")
ROOT_ID = SPECIALS.index("<ROOT>")

WORDS = ["the", "The", "dog", "dogs", "runs", "ran", "quickly", "a", "cat", "sees", "big",
         "?", "!", ".", ",", "New York", "straße", "naïve", "Über", "über", "ĳ"]
PRETRAINED = ["the", "dog", "cat", "runs", "big", "?", "!", ".", "new\u00a0york", "über",
              "quickly", "οσ"]
UPOS = ["NOUN", "VERB", "DET", "ADJ", "ADV", "PUNCT", "PROPN"]
XPOS = ["NN", "NNS", "VB", "VBD", "DT", "JJ", "RB", "."]
COMPOSITE_XPOS = [["N", "V", "D", "A"], ["s", "p"], ["1", "2", "3"]]
FEATURES = {"Case": ["Nom", "Acc", "Dat"], "Number": ["Sing", "Plur"], "NumType": ["Card", "Ord"],
            "Mood": ["Ind", "Imp"]}
CHARS = "".join(sorted(set(DEFAULT_CHARS + "?!.,NYSTÜ ")))

# The vocabulary the transformer variant's word-piece tokenizer knows.
TRANSFORMER_PIECES = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "the", "dog", "cat", "run", "##s", "big",
                      "?", "!", ".", ","]


def labels(units: Sequence[str]) -> list[str]:
    return SPECIALS + list(units)


def pos_model(
    rng: np.random.Generator,
    *,
    charlm: bool = False,
    charlm_transform_dim: int = 0,
    charlm_hidden: int = 10,
    composite_xpos: bool = False,
    xpos_ignore: bool = True,
    word_lower: bool = False,
    transformer: Optional[bytes | str] = None,
    transformer_hidden: int = 16,
    word_emb_dim: int = 8,
    transformed_dim: int = 6,
    char_emb_dim: int = 5,
    char_hidden_dim: int = 7,
    hidden_dim: int = 6,
    num_layers: int = 2,
    tag_emb_dim: int = 4,
    head_hidden: tuple[int, int, int] = (9, 7, 5),
    batch_size: Optional[int] = None,
    batch_maximum_tokens: Optional[int] = None,
    words: Sequence[str] = WORDS,
    pretrained: Sequence[str] = PRETRAINED,
    pretrained_width: int = 10,
    chars: str = CHARS,
    features: dict[str, list[str]] = FEATURES,
    upos: Sequence[str] = UPOS,
    xpos: Sequence[str] = XPOS,
    charlm_emb: int = 6,
    scale: float = 1.0,
    head_scale: float = 2.0,
) -> ModelContent:
    """A tagger. ``transformer`` is an AOTInductor package (bytes or a path) of hidden size
    ``transformer_hidden``, stored as the bundle artifact "model.pt2"."""
    w = lambda *shape: random_weights(rng, *shape, scale=scale)  # noqa: E731
    H = hidden_dim
    upos_units = labels(upos)
    config: dict[str, Any] = {
        "word_emb_dim": word_emb_dim,
        "transformed_dim": transformed_dim,
        "char_emb_dim": char_emb_dim,
        "char_hidden_dim": char_hidden_dim,
        "hidden_dim": hidden_dim,
        "num_layers": num_layers,
        "tag_emb_dim": tag_emb_dim,
        "charlm": charlm,
        "char": True,
        "pretrain": True,
        "char_bidirectional": False,
        "share_hid": False,
        "char_num_layers": 1,
        "char_rec_dropout": 0.0,
        "rec_dropout": 0.0,
        "word_dropout": 0.33,
    }
    if charlm:
        config["charlm_transform_dim"] = charlm_transform_dim
    if batch_size is not None:
        config["batch_size"] = batch_size
    if batch_maximum_tokens is not None:
        config["batch_maximum_tokens"] = batch_maximum_tokens

    word_vocab = unit_vocab(SPECIALS + list(words))
    if word_lower:
        word_vocab = unit_vocab(SPECIALS + sorted({word.lower() for word in words}))
        word_vocab["lower"] = True
    vocab: dict[str, Any] = {
        "_key2class": {"xpos": "XPOSVocab" if composite_xpos else "WordVocab"},
        "word": word_vocab,
        "char": unit_vocab(SPECIALS + list(chars)),
        "upos": unit_vocab(upos_units),
        "feats": {"keyed": True, "sep": "|",
                  "_id2unit": {name: labels(values) for name, values in features.items()}},
    }
    if composite_xpos:
        vocab["xpos"] = {"keyed": False, "sep": "-",
                         "_id2unit": {str(k): labels(column)
                                      for k, column in enumerate(COMPOSITE_XPOS)}}
    else:
        vocab["xpos"] = unit_vocab(labels(xpos))
        if xpos_ignore:
            vocab["xpos"]["ignore"] = ["_"]
    assets: dict[str, Any] = {"config": config, "vocab": vocab,
                              "pretrain_vocab": unit_vocab(SPECIALS + list(pretrained))}
    artifacts: dict[str, Any] = {}

    tensors: dict[str, Any] = {
        "word_emb.weight": w(len(word_vocab["_id2unit"]), word_emb_dim),
        "pretrained_emb.weight": w(len(assets["pretrain_vocab"]["_id2unit"]), pretrained_width),
        "trans_pretrained.weight": w(transformed_dim, pretrained_width),
    }
    character, character_width = character_tensors(
        rng, w, assets, charlm=charlm, charlm_hidden=charlm_hidden, charlm_emb=charlm_emb,
        charlm_transform_dim=charlm_transform_dim, chars=chars,
        char_units=len(vocab["char"]["_id2unit"]), char_emb_dim=char_emb_dim,
        char_hidden_dim=char_hidden_dim, transformed_dim=transformed_dim, scale=scale)
    tensors.update(character)
    if transformer is not None:
        config["bert_model"] = "tiny-test-encoder"
        assets["transformer"] = transformer_node(
            "model.pt2", hidden_size=transformer_hidden, model_max_length=64,
            tokenizer=word_piece_tokenizer_node(TRANSFORMER_PIECES))
        artifacts["model.pt2"] = transformer

    width = word_emb_dim + transformed_dim + character_width + (
        transformer_hidden if transformer is not None else 0)
    tensors.update(highway_tensors(w, "taggerlstm", num_layers, width, H))

    upos_hidden, xpos_hidden, feats_hidden = head_hidden
    # Large head weights spread the classes of similar rows, so that the tests see many tags.
    head = lambda *shape: random_weights(rng, *shape, scale=head_scale)  # noqa: E731
    tensors.update({
        "upos_hid.weight": head(upos_hidden, 2 * H),
        "upos_hid.bias": w(upos_hidden),
        "upos_clf.weight": head(len(upos_units), upos_hidden),
        "upos_clf.bias": w(len(upos_units)),
        "upos_emb.weight": head(len(upos_units), tag_emb_dim),
        "xpos_hid.weight": head(xpos_hidden, 2 * H),
        "xpos_hid.bias": w(xpos_hidden),
        "ufeats_hid.weight": head(feats_hidden, 2 * H),
        "ufeats_hid.bias": w(feats_hidden),
    })
    # Classes 0, 1 and 3 (padding, unknown, root) rarely win; the empty unit 2 keeps its chance.
    def damp(prefix: str) -> None:
        for special in (0, 1, 3):
            tensors[prefix + ".weight"][special] *= 0.1
            tensors[prefix + ".bias"][special] -= 2.0

    damp("upos_clf")
    if composite_xpos:
        for k, column in enumerate(COMPOSITE_XPOS):
            tensors[f"xpos_clf.{k}.W_bilin.weight"] = head(len(column) + 4, xpos_hidden + 1,
                                                          tag_emb_dim + 1)
            tensors[f"xpos_clf.{k}.W_bilin.bias"] = w(len(column) + 4)
            damp(f"xpos_clf.{k}.W_bilin")
    else:
        tensors["xpos_clf.W_bilin.weight"] = head(len(xpos) + 4, xpos_hidden + 1, tag_emb_dim + 1)
        tensors["xpos_clf.W_bilin.bias"] = w(len(xpos) + 4)
        damp("xpos_clf.W_bilin")
    # Feature columns in byte order of their names, as the model numbers them.
    for j, name in enumerate(sorted(features)):
        size = len(features[name]) + 4
        tensors[f"ufeats_clf.{j}.W_bilin.weight"] = head(size, feats_hidden + 1, tag_emb_dim + 1)
        tensors[f"ufeats_clf.{j}.W_bilin.bias"] = w(size)
        damp(f"ufeats_clf.{j}.W_bilin")
    # A tensor the tagger never reads.
    tensors["word_dropout.mask"] = np.zeros(3, np.float32)

    return ModelContent("pos", assets, tensors, artifacts)


def character_tensors(rng: np.random.Generator, w, assets: dict, *, charlm: bool,
                      charlm_hidden: int, charlm_emb: int, charlm_transform_dim: int, chars: str,
                      char_units: int, char_emb_dim: int, char_hidden_dim: int,
                      transformed_dim: int, scale: float) -> tuple[dict[str, Any], int]:
    """The character part of a tagger or parser: a pair of language models (their assets go to
    ``assets["charlm"]``) or the character LSTM; returns the tensors and the part's width."""
    tensors: dict[str, Any] = {}
    if charlm:
        assets["charlm"] = {}
        character_width = 0
        for direction, forward in (("forward", True), ("backward", False)):
            lm = charlm_model(rng, hidden=charlm_hidden, emb=charlm_emb, chars=chars,
                              is_forward=forward, prefix=f"charmodel_{direction}.",
                              scale=min(scale, 0.5))
            assets["charlm"][direction] = lm.assets
            tensors.update(lm.tensors)
            if charlm_transform_dim > 0:
                tensors[f"charmodel_{direction}_transform.weight"] = w(charlm_transform_dim,
                                                                        charlm_hidden)
                character_width += charlm_transform_dim
            else:
                character_width += charlm_hidden
        return tensors, character_width
    Hc = char_hidden_dim
    tensors.update({
        "charmodel.char_emb.weight": w(char_units, char_emb_dim),
        "charmodel.charlstm.lstm.weight_ih_l0": w(4 * Hc, char_emb_dim),
        "charmodel.charlstm.lstm.weight_hh_l0": w(4 * Hc, Hc),
        "charmodel.charlstm.lstm.bias_ih_l0": w(4 * Hc),
        "charmodel.charlstm.lstm.bias_hh_l0": w(4 * Hc),
        "charmodel.charlstm_h_init": w(1, 1, Hc),
        "charmodel.charlstm_c_init": w(1, 1, Hc),
        "charmodel.char_attn.weight": w(1, Hc),
        "trans_char.weight": w(transformed_dim, Hc),
    })
    return tensors, transformed_dim


def highway_tensors(w, name: str, num_layers: int, width: int, H: int) -> dict[str, Any]:
    """The HighwayLSTM under ``name`` ("taggerlstm", "parserlstm") over rows of ``width``."""
    tensors: dict[str, Any] = {f"{name}_h_init": w(2 * num_layers, 1, H),
                               f"{name}_c_init": w(2 * num_layers, 1, H)}
    for layer in range(num_layers):
        inputs = width if layer == 0 else 2 * H
        for suffix in ("", "_reverse"):
            prefix = f"{name}.lstm.{layer}.lstm."
            tensors[f"{prefix}weight_ih_l0{suffix}"] = w(4 * H, inputs)
            tensors[f"{prefix}weight_hh_l0{suffix}"] = w(4 * H, H)
            tensors[f"{prefix}bias_ih_l0{suffix}"] = w(4 * H)
            tensors[f"{prefix}bias_hh_l0{suffix}"] = w(4 * H)
        for kind in ("highway", "gate"):
            tensors[f"{name}.{kind}.{layer}.weight"] = w(2 * H, inputs)
            tensors[f"{name}.{kind}.{layer}.bias"] = w(2 * H)
    return tensors


def random_sentences(rng: np.random.Generator, count: int, *, min_words: int = 1,
                     max_words: int = 12, words: Sequence[str] = WORDS,
                     unknown: float = 0.2) -> list[list[str]]:
    """Sentences over the tagger's words, with a share of words it has never seen (random
    letters, repeated marks, digits)."""
    strange = ["xyzzy", "Qu", "??", "?!", "!!!", "\uff1f\uff01", "42", "…", "ΟΣ", "a b"]
    sentences = []
    for _ in range(count):
        length = int(rng.integers(min_words, max_words + 1))
        pool = [strange[int(rng.integers(len(strange)))] if rng.random() < unknown
                else words[int(rng.integers(len(words)))] for _ in range(length)]
        sentences.append(pool)
    return sentences


def pipeline_pos_model() -> ModelContent:
    """The tagger of the pipeline tests' model directory."""
    return pos_model(np.random.default_rng(17))


def write_pipeline_pos_bundle(directory, *, package: str = "default", language: str = "en"):
    return pipeline_pos_model().write(directory, package=package, language=language)


# -- wiring a word-level signal through the encoder ---------------------------------------------

# Sizes of the wired weights: tanh(8) is 1 to 7 digits, and sigmoid(-40) shuts a gate entirely.
SIGNAL = 8.0
SHUT = 40.0


def wire_signal(tensors: dict, lstm: str, num_layers: int, H: int, column: int,
                unit: int = 0) -> None:
    """Makes output ``unit`` (a forward unit, below H) of the HighwayLSTM ``lstm`` carry input
    ``column``, which the caller sets to 1 on the positions to signal and to 0 elsewhere: in
    every layer the unit's LSTM output gate is shut, its highway gate held open and its highway
    term reads the column (in later layers: the unit itself), so that the encoder's output unit
    is about 1 at signalled positions and about 0 elsewhere."""
    assert unit < H
    for layer in range(num_layers):
        prefix = f"{lstm}.lstm.{layer}.lstm."
        for kind in ("weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"):
            tensors[prefix + kind] = tensors[prefix + kind].copy()
            tensors[prefix + kind][3 * H + unit] = 0.0  # the output gate's row
        tensors[prefix + "bias_ih_l0"][3 * H + unit] = -SHUT
        source = column if layer == 0 else unit
        for kind, bias in (("highway", 0.0), ("gate", SHUT)):
            weight, offset = f"{lstm}.{kind}.{layer}.weight", f"{lstm}.{kind}.{layer}.bias"
            tensors[weight], tensors[offset] = tensors[weight].copy(), tensors[offset].copy()
            tensors[weight][unit] = 0.0
            tensors[offset][unit] = bias
        tensors[f"{lstm}.highway.{layer}.weight"][unit, source] = SIGNAL


def signal_words(tensors: dict, ids: Sequence[int], column: int = 0) -> None:
    """Column ``column`` of the word embedding: 1 for the words of ``ids``, 0 for all others."""
    embedding = tensors["word_emb.weight"].copy()
    embedding[:, column] = 0.0
    embedding[list(ids), column] = 1.0
    tensors["word_emb.weight"] = embedding


def listen(tensors: dict, hidden: str, unit: int = 0, row: int = 0) -> None:
    """Hidden row ``row`` of the layer ``hidden`` reads only the encoder's output ``unit``: it
    is about SIGNAL at signalled positions and 0 elsewhere."""
    weight, bias = tensors[hidden + ".weight"].copy(), tensors[hidden + ".bias"].copy()
    weight[row] = 0.0
    weight[row, unit] = SIGNAL
    bias[row] = 0.0
    tensors[hidden + ".weight"], tensors[hidden + ".bias"] = weight, bias


def prefer_on_signal(tensors: dict, classifier: str, class_id: int, row: int = 0) -> None:
    """The biaffine classifier ``classifier`` chooses ``class_id`` wherever its hidden ``row``
    listens to a signal, and ignores that row elsewhere (the tag-embedding side's last input is
    the constant 1)."""
    weight = tensors[classifier + ".weight"].copy()
    weight[:, row, :] = 0.0
    weight[class_id, row, -1] = 10.0
    tensors[classifier + ".weight"] = weight


# -- sample variants ----------------------------------------------------------------------------

def leave_tags_out(content: ModelContent, words: Sequence[str]) -> None:
    """Makes a plain-XPOS tagger (whose XPOS ignores the empty unit) predict "_" for every tag
    of ``words``: a UPOS unit "_" joins its labels, and XPOS and every feature column choose the
    empty unit there, so those words are left without UPOS, XPOS and FEATS. Other words keep
    random tags."""
    config, vocab, tensors = content.assets["config"], content.assets["vocab"], content.tensors
    assert vocab["xpos"].get("ignore") and "xpos_clf.W_bilin.weight" in tensors
    word_ids = [vocab["word"]["_unit2id"][word] for word in words]
    signal_words(tensors, word_ids)
    wire_signal(tensors, "taggerlstm", config["num_layers"], config["hidden_dim"], column=0)

    blank = len(vocab["upos"]["_id2unit"])
    vocab["upos"]["_id2unit"].append("_")
    vocab["upos"]["_unit2id"]["_"] = blank
    listen(tensors, "upos_hid")
    weight = np.concatenate([tensors["upos_clf.weight"],
                             np.zeros((1, tensors["upos_clf.weight"].shape[1]), np.float32)])
    weight[:, 0] = 0.0
    weight[blank, 0] = 10.0
    tensors["upos_clf.weight"] = weight
    tensors["upos_clf.bias"] = np.append(tensors["upos_clf.bias"], np.float32(-20.0))
    emb = tensors["upos_emb.weight"]
    tensors["upos_emb.weight"] = np.concatenate([emb, emb[-1:]])

    listen(tensors, "xpos_hid")
    prefer_on_signal(tensors, "xpos_clf.W_bilin", EMPTY_ID)
    listen(tensors, "ufeats_hid")
    for j in range(len(vocab["feats"]["_id2unit"])):
        prefer_on_signal(tensors, f"ufeats_clf.{j}.W_bilin", EMPTY_ID)


def never_special(content: ModelContent) -> None:
    """Keeps the tagger from choosing a special unit as a tag: no UPOS of ids 0 to 3, no XPOS or
    feature value of ids 0, 1 and 3 (the empty unit 2 stays: it means no value)."""
    tensors = content.tensors

    def forbid(bias_name: str, ids: Sequence[int]) -> None:
        bias = tensors[bias_name].copy()
        bias[list(ids)] = -1000.0
        tensors[bias_name] = bias

    forbid("upos_clf.bias", range(len(SPECIALS)))
    for name in list(tensors):
        if name.startswith(("xpos_clf.", "ufeats_clf.")) and name.endswith(".W_bilin.bias"):
            forbid(name, [0, 1, 3])
