"""Small random named-entity recognizers ("ner" bundles) and sentences to tag with them.

``ner_model`` returns a ``ModelContent``: the assets (configuration, the pretrained word, delta
and character vocabularies, the numbered tag columns, optional character language models and
transformer) and the tensors of one model with random float32 weights. Tests change either
before writing to make hostile variants; ``write_ner_bundle`` writes the small real model of
the pipeline tests.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Sequence

import numpy as np

from bundle_writer import random_weights, transformer_node, word_piece_tokenizer_node
from model_fixtures import ModelContent, charlm_model, unit_vocab

SPECIAL_TAGS = ["<PAD>", "<UNK>", "", "<ROOT>"]
BIOES_TAGS = ["O", "B-PER", "I-PER", "E-PER", "S-PER", "B-LOC", "I-LOC", "E-LOC", "S-LOC",
              "B-ORG", "I-ORG", "E-ORG", "S-ORG"]
# A second tag set, for models with several columns.
COARSE_TAGS = ["O", "B-ENT", "I-ENT", "E-ENT", "S-ENT"]

KEY2CLASS = {"char": "CharVocab", "word": "PretrainedWordVocab", "delta": "WordVocab",
             "tag": "CompositeVocab"}

# Words of the vocabularies; sentences also use capitalised forms, a word with a space and
# words neither vocabulary knows.
KNOWN_WORDS = ["the", "city", "of", "paris", "bank", "john", "smith", "visited", "london", "in",
               "march", "ärger", "straße", "ünal", "co", ".", ",", "and", "was", "new"]
SPACED_WORD = "new york"
CHARS = "abcdefghijklmnopqrstuvwxyzäöüßñé.,'-"


def word_vocabulary() -> list[str]:
    """The pretrained table's keys: lower-case words, a space stored as U+00A0, and two
    capitalised keys that only a case-keeping lookup finds."""
    return ["<PAD>", "<UNK>"] + KNOWN_WORDS + [SPACED_WORD.replace(" ", "\u00a0"), "Paris", "John"]


def delta_vocabulary() -> list[str]:
    """The delta table knows half of the words, the spaced word with its space, and one word
    the pretrained table lacks."""
    return ["<PAD>", "<UNK>"] + KNOWN_WORDS[::2] + [SPACED_WORD, "zurich", "London"]


def ner_model(
    rng: np.random.Generator,
    *,
    word_emb: int = 6,
    char_emb: int = 5,
    char_hidden: int = 4,
    char_layers: int = 1,
    hidden: int = 5,
    layers: int = 1,
    columns: Sequence[Sequence[str]] | None = None,
    predict_tagset: int = 0,
    charlm: bool = False,
    charlm_hidden: int = 7,
    charlm_emb: int = 6,
    charlm_scale: float = 0.5,
    input_transform: bool = False,
    connect_output_layers: bool = False,
    lowercase: bool | None = None,
    char_lowercase: bool | None = None,
    word_lower: bool | None = None,
    delta_lower: bool | None = None,
    transformer: dict | None = None,
    transformer_hidden: int = 0,
    entity_bias: float = 1.5,
    extra_words: Sequence[str] = (),
    scale: float = 0.5,
) -> ModelContent:
    """A recognizer. ``columns`` lists the tag sets (by default one: the special units and
    BIOES_TAGS); ``transformer`` is an ``assets.transformer`` node whose encoder yields
    ``transformer_hidden`` values per word. ``entity_bias`` favours transitions that continue
    an open entity (B-X or I-X into I-X or E-X), so that entities of several tokens occur
    besides sequences the repair must mend. ``extra_words`` join both word vocabularies (to
    give them a realistic size). Options left None are absent from the assets."""
    if columns is None:
        columns = [SPECIAL_TAGS + BIOES_TAGS]
    columns = [list(column) for column in columns]
    words, deltas = word_vocabulary(), delta_vocabulary()
    known_words, known_deltas = set(words), set(deltas)
    words += [w for w in extra_words if w not in known_words]
    deltas += [w for w in extra_words if w not in known_deltas]
    chars = ["<PAD>", "<UNK>"] + list(CHARS)
    config: dict[str, Any] = {
        "word_emb_dim": word_emb, "char_emb_dim": char_emb, "char_hidden_dim": char_hidden,
        "char_num_layers": char_layers, "hidden_dim": hidden, "num_layers": layers,
        "predict_tagset": predict_tagset, "char": True, "charlm": charlm,
        "char_rec_dropout": 0.0, "input_transform": input_transform,
        "connect_output_layers": connect_output_layers, "scheme": "bioes",
        "dropout": 0.5, "word_dropout": 0.01,
    }
    for key, value in (("lowercase", lowercase), ("char_lowercase", char_lowercase)):
        if value is not None:
            config[key] = value
    word_node, delta_node = unit_vocab(words), unit_vocab(deltas)
    if word_lower is not None:
        word_node["lower"] = word_lower
    if delta_lower is not None:
        delta_node["lower"] = delta_lower
    assets: dict[str, Any] = {
        "config": config,
        "vocab": {
            "_key2class": dict(KEY2CLASS),
            "word": word_node,
            "delta": delta_node,
            "char": unit_vocab(chars),
            "tag": {"_id2unit": {str(k): column for k, column in enumerate(columns)}},
        },
    }
    w = lambda *shape, s=scale: random_weights(rng, *shape, scale=s)  # noqa: E731
    tensors: dict[str, Any] = {
        "word_emb.weight": w(len(words), word_emb, s=1.0),
        "delta_emb.weight": w(len(deltas), word_emb, s=1.0),
    }
    width = word_emb
    if transformer is not None:
        config["bert_model"] = "tiny-test-encoder"
        assets["transformer"] = transformer
        width += transformer_hidden
    if charlm:
        assets["charlm"] = {}
        for direction, forward in (("forward", True), ("backward", False)):
            model = charlm_model(rng, hidden=charlm_hidden, emb=charlm_emb, is_forward=forward,
                                 prefix=f"charmodel_{direction}.", scale=charlm_scale)
            assets["charlm"][direction] = model.assets
            tensors.update(model.tensors)
        width += 2 * charlm_hidden
    else:
        tensors["charmodel.char_emb.weight"] = w(len(chars), char_emb, s=1.0)
        add_lstm(tensors, rng, "charmodel.charlstm.lstm.", char_emb, char_hidden, char_layers, scale)
        tensors["charmodel.charlstm_h_init"] = w(2 * char_layers, 1, char_hidden)
        tensors["charmodel.charlstm_c_init"] = w(2 * char_layers, 1, char_hidden)
        width += 2 * char_hidden
    if input_transform:
        tensors["input_transform.weight"] = w(width, width)
        tensors["input_transform.bias"] = w(width)
    add_lstm(tensors, rng, "taggerlstm.lstm.", width, hidden, layers, scale)
    tensors["taggerlstm_h_init"] = w(2 * layers, 1, hidden)
    tensors["taggerlstm_c_init"] = w(2 * layers, 1, hidden)
    for k, column in enumerate(columns):
        inputs = 2 * hidden + (len(columns[k - 1]) if connect_output_layers and k > 0 else 0)
        tensors[f"tag_clfs.{k}.weight"] = w(len(column), inputs, s=2.0)
        tensors[f"tag_clfs.{k}.bias"] = w(len(column), s=1.0)
        tensors[f"crits.{k}._transitions"] = w(len(column), len(column), s=1.0) + entity_bias * continuations(column)
    return ModelContent("ner", assets, tensors)


def continuations(column: Sequence[str]) -> np.ndarray:
    """1 where tag i is B-X or I-X and tag j is I-X or E-X of the same type, else 0."""
    result = np.zeros((len(column), len(column)), dtype=np.float32)
    for i, a in enumerate(column):
        for j, b in enumerate(column):
            if a[:2] in ("B-", "I-") and b[:2] in ("I-", "E-") and a[2:] == b[2:]:
                result[i, j] = 1.0
    return result


def add_lstm(tensors: dict, rng: np.random.Generator, prefix: str, inputs: int, hidden: int,
             layers: int, scale: float) -> None:
    """The flat parameters of a bidirectional LSTM stack, named as libtorch names them."""
    for k in range(layers):
        width = inputs if k == 0 else 2 * hidden
        for suffix in ("", "_reverse"):
            tensors[f"{prefix}weight_ih_l{k}{suffix}"] = random_weights(rng, 4 * hidden, width, scale=scale)
            tensors[f"{prefix}weight_hh_l{k}{suffix}"] = random_weights(rng, 4 * hidden, hidden, scale=scale)
            tensors[f"{prefix}bias_ih_l{k}{suffix}"] = random_weights(rng, 4 * hidden, scale=scale)
            tensors[f"{prefix}bias_hh_l{k}{suffix}"] = random_weights(rng, 4 * hidden, scale=scale)


# Subword vocabulary of the tests' transformer: lower-case whole words and single letters, so
# that every test token has subwords.
TRANSFORMER_VOCABULARY = (["[PAD]", "[UNK]", "[CLS]", "[SEP]"] + KNOWN_WORDS[:12]
                          + list("abcdefghijklmnopqrstuvwxyz") + ["##" + c for c in "aeiouns"])


def ner_transformer_node(hidden: int, model_max_length: int = 64) -> dict:
    return transformer_node("model.pt2", hidden_size=hidden, model_max_length=model_max_length,
                            tokenizer=word_piece_tokenizer_node(TRANSFORMER_VOCABULARY))


def random_sentence(rng: np.random.Generator, length: int) -> list[str]:
    """Vocabulary words in their own, capitalised and upper-case forms, the spaced word and
    random words over the character inventory (some with characters outside it)."""
    tokens = []
    for _ in range(length):
        draw = rng.random()
        if draw < 0.55:
            word = str(rng.choice(KNOWN_WORDS))
            form = rng.random()
            tokens.append(word.capitalize() if form < 0.3 else word.upper() if form < 0.4 else word)
        elif draw < 0.6:
            tokens.append(SPACED_WORD.title() if rng.random() < 0.5 else SPACED_WORD)
        else:
            letters = list(CHARS[:30]) + ["Q", "9", "東"]
            size = int(rng.integers(1, 9))
            tokens.append("".join(str(c) for c in rng.choice(letters, size=size)))
    return tokens


def random_sentences(rng: np.random.Generator, count: int, low: int = 1, high: int = 14) -> list[list[str]]:
    return [random_sentence(rng, int(n)) for n in rng.integers(low, high + 1, size=count)]


def write_ner_bundle(directory: str | Path, *, package: str = "default", language: str = "en") -> Path:
    """The small real recognizer of the pipeline tests."""
    content = ner_model(np.random.default_rng(20))
    return content.write(directory, package=package, language=language)
