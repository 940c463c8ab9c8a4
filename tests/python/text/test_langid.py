"""The language identifier end to end over generated bundles: loading and its refusals, the
languages against an eager-PyTorch reference with and without a language subset, weights stored
in other element types, and the processor inside pipelines."""

from __future__ import annotations

import random

import numpy as np
import pytest
import torch

from checks.errors import notes_of, raises_exactly, raises_message
from fixtures.bundle_writer import write_index
from fixtures.langid_bundles import (
    DEFAULT_ALPHABET,
    DEFAULT_TAGS,
    char_table,
    langid_config,
    langid_tensors,
    tag_table,
    write_langid_bundle,
    write_marker_langid_bundle,
)
from fixtures.model_fixtures import read_bundle, write_with_raw_assets
from reference.langid import ReferenceLangID
from fixtures.tokenizer_bundles import write_rule_tokenizer_bundle

pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture
def load(corvane, tmp_path):
    """Writes a bundle with the given options and loads a processor on it."""

    def load(subset=(), **options):
        path = write_langid_bundle(tmp_path / "langid", **options)
        return corvane.LangIDProcessor(str(path), True, list(subset))

    return load


def set_config(**values):
    return lambda assets: assets["config"].update(values)


def drop(key, where=None):
    def edit(assets):
        (assets if where is None else assets[where]).pop(key)
    return edit


def replace_tensor(name, value):
    return lambda tensors: tensors.update({name: value})


def two_layers(edit_tensors):
    return {"config": langid_config(num_layers=2), "edit_tensors": edit_tensors}


CHARACTERS = len(char_table())
TAGS = len(DEFAULT_TAGS)

REFUSALS = [
    ({"edit_assets": drop("config")}, "missing JSON key 'config' at assets"),
    ({"edit_assets": drop("char_to_idx")}, "missing JSON key 'char_to_idx' at assets"),
    ({"edit_assets": drop("tag_to_idx")}, "missing JSON key 'tag_to_idx' at assets"),
    ({"edit_assets": drop("embedding_dim", "config")},
     "missing JSON key 'embedding_dim' at assets.config"),
    # A value of the wrong type is named by its object's path; the note gives its own.
    ({"edit_assets": set_config(hidden_dim=64.0)}, "expected JSON integer at assets.config",
     "assets.config.hidden_dim"),
    ({"edit_assets": set_config(num_layers="1")}, "expected JSON integer at assets.config"),
    ({"edit_assets": set_config(num_layers=0)}, "LangID config value must be positive: num_layers"),
    ({"edit_assets": set_config(hidden_dim=-8)}, "LangID config value must be positive: hidden_dim"),
    # The checks run in order: num_layers first, whatever the other values are.
    ({"edit_assets": set_config(embedding_dim=0, num_layers=-1)},
     "LangID config value must be positive: num_layers"),
    ({"edit_assets": lambda a: a.update(char_to_idx=[])}, "expected JSON object at assets.char_to_idx"),
    ({"edit_assets": lambda a: a["char_to_idx"].update(x="2")}, "expected JSON integer at assets.char_to_idx",
     "assets.char_to_idx.x"),
    ({"edit_assets": drop("<PAD>", "char_to_idx")}, "LangID vocabulary lacks UNK or <PAD>"),
    ({"edit_assets": drop("UNK", "char_to_idx")}, "LangID vocabulary lacks UNK or <PAD>"),
    ({"edit_assets": lambda a: a.update(tag_to_idx="en")}, "expected JSON object at assets.tag_to_idx"),
    ({"tags": {"en": 0, "fr": 1.5}}, "expected JSON integer at assets.tag_to_idx", "assets.tag_to_idx.fr"),
    ({"tags": {"en": 0, "fr": 2}}, "LangID tag ids must be contiguous and unique"),
    ({"tags": {"en": 0, "fr": 0}}, "LangID tag ids must be contiguous and unique", "assets.tag_to_idx.fr"),
    ({"tags": {"en": -1, "fr": 0}}, "LangID tag ids must be contiguous and unique"),
    # Element types: the first tensor the language identifier cannot view ends loading, even one
    # that the network never reads.
    ({"edit_tensors": replace_tensor("notes", np.zeros(2, np.uint16))},
     "ATen view does not support LangID bundle dtype: uint16"),
    ({"edit_tensors": replace_tensor("notes", np.zeros(2, np.int32))},
     "ATen view does not support LangID bundle dtype: int32"),
    ({"edit_tensors": drop("char_embeds.weight")}, "missing LangID weight: 'char_embeds.weight'"),
    # "UNK" and "<PAD>" are rows of the embedding too.
    ({"edit_tensors": replace_tensor("char_embeds.weight", np.zeros((CHARACTERS - 2, 8), np.float32))},
     "LangID tensor has an unexpected shape: 'char_embeds.weight'"),
    ({"edit_tensors": replace_tensor("hidden_to_tag.weight", np.zeros((1, TAGS, 16), np.float32))},
     "LangID tensor has an unexpected shape: 'hidden_to_tag.weight'"),
    ({"edit_tensors": replace_tensor("hidden_to_tag.bias", np.zeros(TAGS + 1, np.float32))},
     "LangID tensor has an unexpected shape: 'hidden_to_tag.bias'"),
    (two_layers(drop("lstm.bias_hh_l1_reverse")), "missing LangID weight: 'lstm.bias_hh_l1_reverse'"),
    ({"edit_assets": set_config(num_layers=3)}, "missing LangID weight: 'lstm.weight_ih_l1'"),
    ({"edit_assets": set_config(num_layers=1 << 62)}, "missing LangID weight: 'lstm.weight_ih_l1'"),
    # The recurrence reads its weights by the configured sizes: every LSTM tensor is checked.
    (two_layers(replace_tensor("lstm.weight_ih_l1", np.zeros((32, 8), np.float32))),
     "LangID tensor has an unexpected shape: 'lstm.weight_ih_l1'"),
    ({"edit_tensors": replace_tensor("lstm.weight_hh_l0_reverse", np.zeros((32, 7), np.float32))},
     "LangID tensor has an unexpected shape: 'lstm.weight_hh_l0_reverse'"),
    ({"edit_tensors": replace_tensor("lstm.bias_ih_l0", np.zeros(31, np.float32))},
     "LangID tensor has an unexpected shape: 'lstm.bias_ih_l0'"),
    # A hidden size whose doubled width overflows matches no tensor.
    ({"edit_assets": set_config(hidden_dim=(1 << 62) + 1)},
     "LangID tensor has an unexpected shape: 'hidden_to_tag.weight'"),
]


@pytest.mark.parametrize("options, message, path", [(*row, None)[:3] for row in REFUSALS],
                         ids=[row[1] for row in REFUSALS])
def test_refused_bundles(corvane, load, options, message, path):
    """A row may add the JSON path of the offending value, which a note of the error gives."""
    with pytest.raises(corvane.LangIDModelError) as caught:
        load(**options)
    assert type(caught.value) is corvane.LangIDModelError and str(caught.value) == message
    if path is not None:
        paths = [note for note in notes_of(caught.value) if note.startswith("JSON path: ")]
        assert paths == [f"JSON path: {path}"]


def test_refused_bundle_kind_and_assets_text(corvane, tmp_path):
    from fixtures.bundle_writer import write_bundle

    path = write_bundle(tmp_path / "sentiment", processor="sentiment", assets="not an object")
    with raises_exactly(corvane.LangIDModelError, "expected a langid bundle, got 'sentiment'"):
        corvane.LangIDProcessor(str(path))
    path = write_langid_bundle(tmp_path / "broken")
    (path / "assets.json").write_text('{"config": ')
    with raises_message(corvane.LangIDModelError, r" at JSON byte \d+$"):
        corvane.LangIDProcessor(str(path))
    with pytest.raises(corvane.ModelBundleError) as caught:
        corvane.LangIDProcessor(str(tmp_path / "missing"))
    assert type(caught.value) is corvane.ModelBundleError


def test_language_codes_that_are_not_utf8_refuse_to_load(corvane, tmp_path):
    """Codes reach callers and documents: one that is not UTF-8 is refused, not returned."""
    tags = tag_table([*DEFAULT_TAGS[:-1], "MARK"])
    content = read_bundle(write_langid_bundle(tmp_path / "good", tags=tags))
    path = write_with_raw_assets(content, tmp_path / "bad", '"MARK"', b'"r\xffu"')
    with pytest.raises(corvane.LangIDModelError) as caught:
        corvane.LangIDProcessor(str(path))
    assert str(caught.value) == "invalid UTF-8 in a language code at assets.tag_to_idx"


def test_tag_ids_name_the_rows_of_the_tag_layer(load):
    # Tag id 0 ("fr") always wins: its row of the tag layer has the only large bias.
    def bias_first_row(tensors):
        tensors["hidden_to_tag.bias"] = np.array([50.0, 0.0], np.float32)
        tensors["hidden_to_tag.weight"] = np.zeros((2, 16), np.float32)

    tags = {"en": 1, "fr": 0}
    processor = load(tags=tags, edit_tensors=bias_first_row)
    assert processor.identify_many(["abc", "é"]) == ["fr", "fr"]
    assert load(subset=["en"], tags=tags, edit_tensors=bias_first_row).identify("abc") == "en"


def test_character_ids_outside_the_embedding_fail_only_where_they_are_read(corvane, tmp_path):
    # The table's ids are not compared with the embedding at load: "z" names row 1000 of a
    # smaller embedding and "y" a negative row; "<PAD>", never read, may name any row.
    chars = char_table()
    chars.update({"z": 1000, "y": -3, "<PAD>": 5000})
    tensors = langid_tensors(langid_config(), len(chars), TAGS)
    processor = corvane.LangIDProcessor(str(write_langid_bundle(tmp_path / "langid", chars=chars,
                                                                tensors=tensors)))
    assert processor.identify("abc") in DEFAULT_TAGS
    for text in ("abz", "y"):
        with pytest.raises(corvane.LangIDModelError, match="out of range"):
            processor.identify_many(["abc", text])


def random_texts(rng: random.Random, count: int, longest: int) -> list[str]:
    """Texts of 1 to `longest` characters, each drawn from a few characters of its own (so that
    texts differ in what they are made of, and their languages vary), some of them characters
    the bundle does not know; some texts repeat, many share a length."""
    alphabet = DEFAULT_ALPHABET + list("ΩЯ۳\t")
    texts = []
    for _ in range(count):
        letters = rng.sample(alphabet, rng.randint(2, 5))
        texts.append("".join(rng.choice(letters) for _ in range(rng.randint(1, longest))))
    return texts + texts[: count // 10]


def reference_for(path) -> ReferenceLangID:
    """The eager model over the bundle's own files, read back without the native code."""
    content = read_bundle(path)
    return ReferenceLangID(content.assets, {name: torch.as_tensor(value)
                                            for name, value in content.tensors.items()})


# Rounding (the native side sums the top layer's states before the tag layer, in double
# precision) may swap two languages whose summed scores lie this close.
CLEAR = 1e-3


def assert_same_languages(native, decisions):
    clear = [d.margin > CLEAR for d in decisions]
    assert sum(clear) >= 0.95 * len(decisions)
    for i, (got, want) in enumerate(zip(native, decisions)):
        if clear[i]:
            assert got == want.language, (i, want)


MODELS = [
    langid_config(num_layers=1, embedding_dim=8, hidden_dim=8),
    langid_config(num_layers=2, embedding_dim=5, hidden_dim=11),
    langid_config(num_layers=3, embedding_dim=16, hidden_dim=20),
]


@pytest.mark.parametrize("config", MODELS, ids=lambda c: "layers{num_layers}-emb{embedding_dim}-hidden{hidden_dim}".format(**c))
def test_languages_match_the_reference(corvane, tmp_path, config):
    path = write_langid_bundle(tmp_path / "langid", config=config, seed=config["hidden_dim"], scale=2.0)
    reference = reference_for(path)
    texts = random_texts(random.Random(config["hidden_dim"]), 300, 60)
    for subset in ([], ["fr", "nl", "xx"], ["ru"]):
        processor = corvane.LangIDProcessor(str(path), False, subset)
        expected = reference.identify_many(texts, subset)
        # The bundles are random: make sure the answers vary, or the comparison proves little.
        known = [tag for tag in subset if tag in DEFAULT_TAGS] or DEFAULT_TAGS
        assert len({d.language for d in expected}) >= min(3, len(known))
        native = processor.identify_many(texts)
        assert_same_languages(native, expected)
        if subset:
            assert set(native) <= set(subset)
        # One text at a time answers as in the list.
        assert [processor.identify(text) for text in texts[:40]] == native[:40]


@pytest.mark.parametrize("dtype", [np.float16, torch.bfloat16, np.float64, np.int64])
def test_weights_of_every_accepted_type_run(corvane, tmp_path, dtype):
    config = langid_config(num_layers=2, embedding_dim=6, hidden_dim=7)
    tensors = langid_tensors(config, len(char_table()), TAGS, seed=3, scale=2.0)
    if dtype is np.int64:
        # Integer weights: whole numbers from -1 to 1.
        rng = np.random.default_rng(3)
        tensors = {name: rng.integers(-1, 2, size=value.shape).astype(np.int64)
                   for name, value in tensors.items()}
    elif dtype is torch.bfloat16:
        tensors = {name: torch.from_numpy(value).to(torch.bfloat16) for name, value in tensors.items()}
    else:
        tensors = {name: value.astype(dtype) for name, value in tensors.items()}
    # Mixed types in one bundle: the embedding stays float32.
    tensors["char_embeds.weight"] = langid_tensors(config, len(char_table()), TAGS, seed=3, scale=2.0)["char_embeds.weight"]
    path = write_langid_bundle(tmp_path / "langid", config=config, tensors=tensors)
    processor = corvane.LangIDProcessor(str(path))
    texts = random_texts(random.Random(5), 150, 40)
    expected = reference_for(path).identify_many(texts)
    assert len({d.language for d in expected}) >= 2
    assert_same_languages(processor.identify_many(texts), expected)


def test_nan_scores_never_win(corvane, tmp_path):
    # Every character scores its tag's bias: NaN for "de", then rising with the tag id.
    def poison(tensors):
        weight = np.zeros((TAGS, 16), np.float32)
        bias = np.arange(TAGS, dtype=np.float32) * 0.01
        bias[0] = np.nan
        tensors["hidden_to_tag.weight"] = weight
        tensors["hidden_to_tag.bias"] = bias

    path = write_langid_bundle(tmp_path / "langid", edit_tensors=poison)
    assert corvane.LangIDProcessor(str(path)).identify("abc") == DEFAULT_TAGS[-1]
    assert corvane.LangIDProcessor(str(path), False, ["de", "en"]).identify("abc") == "en"
    assert corvane.LangIDProcessor(str(path), False, ["de"]).identify("abc") == "de"


@pytest.mark.parametrize("config", MODELS, ids=lambda c: "layers{num_layers}".format(**c))
def test_long_texts_read_in_segments_sum_as_one_pass(corvane_testing, tmp_path, config):
    path = write_langid_bundle(tmp_path / "langid", config=config, seed=7, scale=2.0)
    probe = corvane_testing.LangIDProbe(str(path))
    reference = reference_for(path)
    for text in random_texts(random.Random(7), 6, 50):
        whole = np.array(probe.summed_output(text))
        with torch.inference_mode():
            ids = torch.tensor([reference.encode(text)])
            expected = reference.lstm(reference.embeddings(ids))[0].sum(1)[0].double().numpy()
        np.testing.assert_allclose(whole, expected, rtol=1e-4, atol=1e-4)
        for segment in sorted({1, 3, 7, max(1, len(text) - 1), len(text), len(text) + 5}):
            np.testing.assert_allclose(probe.summed_output_in_segments(text, segment), whole,
                                       rtol=1e-4, atol=1e-4, err_msg=f"{len(text)}/{segment}")


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    """The marker language identifier and the rule tokenizer under 1.14.0/en."""
    directory = tmp_path_factory.mktemp("models")
    language_dir = directory / "1.14.0" / "en"
    write_marker_langid_bundle(language_dir / "langid")
    write_rule_tokenizer_bundle(language_dir / "tokenize", language="en")
    write_index(directory, language="en",
                bundles=[("langid", "default", "langid"), ("tokenize", "default", "tokenize")])
    return directory


TEXTS = ["Grüße aus Köln.", "Un café, s'il vous plaît.", "Hello there.", "Straße!"]
LANGUAGES = ["de", "fr", "en", "de"]


def test_pipelines_set_each_documents_language(corvane, model_dir):
    langid = corvane.Pipeline("en", processors="langid", model_dir=model_dir)
    assert langid(TEXTS[0]).lang == "de"
    assert [doc.lang for doc in langid.bulk_process(TEXTS)] == LANGUAGES
    assert [doc.lang for doc in langid(TEXTS)] == LANGUAGES
    limited = corvane.Pipeline("en", processors="langid", model_dir=model_dir,
                               langid_lang_subset=["en", "fr"])
    assert [doc.lang for doc in limited.bulk_process(TEXTS)] == ["en", "fr", "en", "en"]

    # Identification after tokenization keeps the tokens and sets the language; before it, the
    # tokenizer builds new documents in its own bundle's language.
    after = corvane.Pipeline("en", processors="tokenize,langid", model_dir=model_dir)
    documents = after.bulk_process(TEXTS)
    assert [doc.lang for doc in documents] == LANGUAGES
    assert [len(doc.sentences[0].tokens) for doc in documents] == [4, 9, 3, 2]
    before = corvane.Pipeline("en", processors="langid,tokenize", model_dir=model_dir)
    assert [doc.lang for doc in before.bulk_process(TEXTS)] == ["en"] * len(TEXTS)

    # An empty document keeps its language; asked directly, the model refuses the empty text.
    assert [doc.lang for doc in langid.bulk_process(["Grüße", "", "été"])] == ["de", None, "fr"]
    with raises_message(corvane.LangIDModelError, "^language identification requires non-empty text$"):
        langid.processors[0].identify("")
