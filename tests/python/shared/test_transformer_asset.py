"""TransformerAsset: the transformer a model plan builds from its bundle's `assets.transformer`
node, with the probe package (output row i is input id, position i, mask value) as the model."""

from __future__ import annotations

import copy
import struct

import pytest

from checks.errors import notes_of, raises_message
from fixtures.bundle_writer import (
    byte_bpe_tokenizer_node,
    transformer_node,
    word_piece_tokenizer_node,
    write_bundle,
    xlm_roberta_tokenizer_node,
)
from fixtures.nested_values import DELETE, set_path

WORD_PIECE_VOCABULARY = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "-", "hello", "world", "##s"]
PROBE_WIDTH = 3

pytestmark = pytest.mark.usefixtures("one_torch_thread")


def byte_symbols() -> list[str]:
    printable = {*range(33, 127), *range(161, 173), *range(174, 256)}
    extra = iter(range(256, 512))
    return [chr(byte) if byte in printable else chr(next(extra)) for byte in range(256)]


def upper_a_to_lower_charsmap() -> bytes:
    """A character map with the one rule A -> a: a double-array trie whose root (unit 0) leads
    through unit 65 (label 'A', has a leaf, offset 3) to the leaf unit 66, whose value is the
    replacement's offset 0 in the blob."""
    units = [0] * 67
    units[65] = ord("A") | 1 << 8 | 3 << 10
    units[66] = 1 << 31
    trie = struct.pack(f"<{len(units)}I", *units)
    return struct.pack("<I", len(trie)) + trie + b"a\0"


TOKENIZERS = {
    "WordPiece": word_piece_tokenizer_node(WORD_PIECE_VOCABULARY),
    "ByteBPE": byte_bpe_tokenizer_node(byte_symbols() + ["<unk>", "<s>", "</s>", "he", "hel"],
                                       [("h", "e"), ("he", "l")], add_prefix_space=True),
    "XLMRobertaUnigram": xlm_roberta_tokenizer_node(["<unk>", "<s>", "</s>", "\u2581a", "\u2581b"],
                                                    [0.0, 0.0, 0.0, -1.0, -2.0], upper_a_to_lower_charsmap(),
                                                    unknown_id=0),
}


def write_asset_bundle(directory, package, *, hidden_size=PROBE_WIDTH, model_max_length=16, tokenizer="WordPiece",
                       edit=None, artifacts=None):
    """A bundle whose assets hold one transformer node; ``edit`` may change the node in place."""
    node = transformer_node("model.pt2", hidden_size=hidden_size, model_max_length=model_max_length,
                            tokenizer=copy.deepcopy(TOKENIZERS[tokenizer]))
    if edit is not None:
        edit(node)
    return write_bundle(directory, processor="pos", assets={"transformer": node},
                        artifacts={"model.pt2": package} if artifacts is None else artifacts)


@pytest.fixture
def load(corvane, corvane_testing):
    # The engine's error types come from _corvane, which must be loaded for the test module to
    # raise them.
    return corvane_testing.TransformerAsset


def test_asset_runs_the_encoder_of_its_bundle(load, probe_package, tmp_path):
    asset = load(write_asset_bundle(tmp_path / "bundle", probe_package), verify_checksums=True)
    assert asset.hidden_size == PROBE_WIDTH and asset.model_max_length == 16
    assert asset.model_path == tmp_path / "bundle" / "model.pt2"
    words = ["hello", "worlds"]
    assert asset.tokenize(words).input_ids == [2, 5, 6, 7, 3]
    assert asset.encode(words) == ([2, 3], [[5, 1, 1], [7, 3, 1]])
    assert asset.encode(words, keep_endpoints=True)[1] == [[2, 0, 1], [5, 1, 1], [7, 3, 1], [3, 4, 1]]
    assert asset.encode([]) == ([0, 3], [])
    assert asset.encode([], keep_endpoints=True) == ([2, 3], [[2, 0, 1], [3, 1, 1]])
    assert asset.encode_ids([6, 5], [1, 0]) == ([2, 3], [[6, 0, 1], [5, 1, 0]])
    assert asset.encode_ids([]) == ([0, 3], [])


def test_each_tokenizer_type_is_built_as_described(corvane, load, probe_package, tmp_path):
    cases = {
        "WordPiece": (corvane.WordPieceTokenizer(WORD_PIECE_VOCABULARY), ["Hello", "worlds"]),
        "ByteBPE": (corvane.ByteBPETokenizer(byte_symbols() + ["<unk>", "<s>", "</s>", "he", "hel"],
                                             [("h", "e"), ("he", "l")], add_prefix_space=True), ["hello"]),
        # The character map maps A to a: without it, A would be unknown.
        "XLMRobertaUnigram": (corvane.XLMRobertaTokenizer(["<unk>", "<s>", "</s>", "\u2581a", "\u2581b"],
                                                          [0.0, 0.0, 0.0, -1.0, -2.0],
                                                          list(upper_a_to_lower_charsmap()), 0), ["A", "b"]),
    }
    for kind, (tokenizer, words) in cases.items():
        asset = load(write_asset_bundle(tmp_path / kind, probe_package, tokenizer=kind))
        expected = tokenizer.encode(words)
        for special in (True, False):
            assert asset.tokenize(words, special).input_ids == tokenizer.encode(words, special).input_ids, kind
        assert [row[0] for row in asset.encode(words)[1]] == [
            expected.input_ids[max(i for i, w in enumerate(expected.word_ids) if w == word)]
            for word in range(len(words))], kind
    xlm = load(write_asset_bundle(tmp_path / "xlm", probe_package, tokenizer="XLMRobertaUnigram"))
    assert xlm.tokenize(["A"]).input_ids == [1, 3, 2]


def test_outputs_are_checked_against_the_declared_hidden_size(corvane, load, probe_package, tmp_path):
    asset = load(write_asset_bundle(tmp_path / "bundle", probe_package, hidden_size=7))
    message = "^AOTInductor transformer output hidden size disagrees with assets$"
    with pytest.raises(corvane.TransformerError, match=message):
        asset.encode(["hello"])
    with pytest.raises(corvane.TransformerError, match=message):
        asset.encode_ids([5])
    # No rows, no model output to check; no ids, no model call (whose width would not match).
    assert asset.encode([]) == ([0, 7], [])
    assert asset.encode_ids([], [1]) == ([0, 7], [])


def test_encode_ids_is_guarded_like_the_encoder(corvane, load, probe_package, tmp_path):
    asset = load(write_asset_bundle(tmp_path / "bundle", probe_package, model_max_length=6))
    assert asset.encode_ids([5] * 6)[0] == [6, 3]
    for ids, mask, message in [
        ([5] * 7, [], "transformer input has 7 ids, more than model_max_length 6"),
        ([5, 8], [], "transformer input id 8 is outside the tokenizer vocabulary of 8 tokens"),
        ([5, 6], [1], "transformer attention mask length does not match input ids"),
    ]:
        with pytest.raises(corvane.TransformerError) as failure:
            asset.encode_ids(ids, mask)
        assert str(failure.value) == message


def test_the_package_must_be_a_listed_artifact(corvane, load, probe_package, tmp_path):
    # "./model.pt2" in the manifest is the same file as "model.pt2" in the assets.
    listed = write_asset_bundle(tmp_path / "dot", probe_package, artifacts={"./model.pt2": probe_package})
    assert load(listed, verify_checksums=True).encode(["hello"])[1] == [[5, 1, 1]]
    # The file is in the bundle directory but the manifest does not list it, so neither its
    # size nor its checksum was checked.
    unlisted = write_asset_bundle(tmp_path / "unlisted", probe_package, artifacts={"sub/model.pt2": probe_package})
    (unlisted / "model.pt2").write_bytes(probe_package.read_bytes())
    with raises_message(corvane.TransformerError, "^transformer artifact 'model.pt2' is not listed in the bundle manifest's artifacts$"):
        load(unlisted, verify_checksums=True)


def test_the_package_that_runs_is_the_file_the_bundle_opened(load, probe_package, encoder_package, tmp_path):
    # Another package renamed over the artifact after the bundle opened and verified it: the
    # asset still loads the verified file (the probe: 3 columns, one row per id), not the other
    # encoder (16 columns), and still names it by its path.
    bundle = write_asset_bundle(tmp_path / "bundle", probe_package)

    def swap():
        other = tmp_path / "other.pt2"
        other.write_bytes(encoder_package.read_bytes())
        other.replace(bundle / "model.pt2")

    asset = load(bundle, verify_checksums=True, after_open=swap)
    assert asset.encode_ids([5, 6]) == ([2, 3], [[5, 0, 1], [6, 1, 1]])
    assert asset.model_path == bundle / "model.pt2"


JSON, TRANSFORMER = "json", "transformer"
NOT_LOCAL = "transformer artifact must be a bundle-local filename"

CASES = [
    # (tokenizer, path of the member to change, new value, error kind, message[, the JSON path
    # that a note of the error gives])
    ("WordPiece", ["backend"], "onnx", TRANSFORMER, "unsupported transformer runtime backend"),
    # Unlike every other value of the node, a backend of the wrong type is named nowhere.
    ("WordPiece", ["backend"], 1, JSON, "expected JSON string", "assets.transformer.backend"),
    ("WordPiece", ["backend"], DELETE, JSON, "missing JSON key 'backend' at assets.transformer"),
    ("WordPiece", ["artifact"], "sub/model.pt2", TRANSFORMER, NOT_LOCAL),
    ("WordPiece", ["artifact"], "sub\\model.pt2", TRANSFORMER, NOT_LOCAL),
    ("WordPiece", ["artifact"], "/model.pt2", TRANSFORMER, NOT_LOCAL),
    ("WordPiece", ["artifact"], "C:model.pt2", TRANSFORMER, NOT_LOCAL),
    ("WordPiece", ["artifact"], "", TRANSFORMER, NOT_LOCAL),
    ("WordPiece", ["artifact"], ".", TRANSFORMER, NOT_LOCAL),
    ("WordPiece", ["artifact"], "..", TRANSFORMER, NOT_LOCAL),
    ("WordPiece", ["artifact"], "model.pt2\0.txt", TRANSFORMER, NOT_LOCAL),
    ("WordPiece", ["artifact"], "absent.pt2", TRANSFORMER,
     "transformer artifact 'absent.pt2' is not listed in the bundle manifest's artifacts"),
    ("WordPiece", ["artifact"], ["model.pt2"], JSON, "expected JSON string at assets.transformer.artifact"),
    ("WordPiece", ["hidden_size"], 0, TRANSFORMER, "assets.transformer.hidden_size must be positive"),
    ("WordPiece", ["hidden_size"], 2.0, JSON, "expected JSON integer at assets.transformer.hidden_size"),
    ("WordPiece", ["model_max_length"], -5, TRANSFORMER, "assets.transformer.model_max_length must be positive"),
    ("WordPiece", ["model_max_length"], 3, TRANSFORMER, "transformer model_max_length must be at least 5"),
    ("WordPiece", ["model_max_length"], DELETE, JSON, "missing JSON key 'model_max_length' at assets.transformer"),
    ("WordPiece", ["tokenizer"], ["WordPiece"], JSON, "expected JSON object at assets.transformer.tokenizer"),
    ("WordPiece", ["tokenizer", "type"], "SentencePiece", TRANSFORMER,
     "unsupported native transformer tokenizer type: SentencePiece"),
    ("WordPiece", ["tokenizer", "type"], "wordpiece", TRANSFORMER,
     "unsupported native transformer tokenizer type: wordpiece"),
    # Elements of the tokenizer's lists are named without their index.
    ("WordPiece", ["tokenizer", "vocabulary", 2], 2, JSON,
     "expected JSON string at assets.transformer.tokenizer.vocabulary[]",
     "assets.transformer.tokenizer.vocabulary[2]"),
    ("WordPiece", ["tokenizer", "max_input_characters_per_word"], 0, TRANSFORMER,
     "assets.transformer.tokenizer.max_input_characters_per_word must be positive"),
    ("WordPiece", ["tokenizer", "lowercase"], 1, JSON, "expected JSON boolean at assets.transformer.tokenizer.lowercase"),
    ("WordPiece", ["tokenizer", "cls_token"], DELETE, JSON,
     "missing JSON key 'cls_token' at assets.transformer.tokenizer"),
    ("WordPiece", ["tokenizer", "unknown_token"], "<unk>", "WordPieceError",
     "WordPiece vocabulary is missing required token: <unk>"),
    ("ByteBPE", ["tokenizer", "merges", 0], ["h", "e", "l"], TRANSFORMER, "byte BPE merge must contain exactly two tokens"),
    # The right token of a merge is read before the left one.
    ("ByteBPE", ["tokenizer", "merges", 0], [1, 2], JSON, "expected JSON string at assets.transformer.tokenizer.merges[][1]",
     "assets.transformer.tokenizer.merges[0][1]"),
    ("ByteBPE", ["tokenizer", "merges", 0], [1, "e"], JSON, "expected JSON string at assets.transformer.tokenizer.merges[][0]"),
    ("ByteBPE", ["tokenizer", "merges", 1], "hel", JSON, "expected JSON array at assets.transformer.tokenizer.merges[]",
     "assets.transformer.tokenizer.merges[1]"),
    ("ByteBPE", ["tokenizer", "add_prefix_space"], DELETE, JSON,
     "missing JSON key 'add_prefix_space' at assets.transformer.tokenizer"),
    ("ByteBPE", ["tokenizer", "merges", 1], ["he", "\u2603"], "SubwordError", "byte-level BPE vocabulary is missing token: \u2603"),
    ("XLMRobertaUnigram", ["tokenizer", "scores", 1], "0", JSON,
     "expected JSON number at assets.transformer.tokenizer.scores[]"),
    ("XLMRobertaUnigram", ["tokenizer", "unknown_id"], 0.0, JSON,
     "expected JSON integer at assets.transformer.tokenizer.unknown_id"),
    ("XLMRobertaUnigram", ["tokenizer", "precompiled_charsmap"], "AAAAA", TRANSFORMER,
     "invalid base64 tokenizer charsmap length"),
    ("XLMRobertaUnigram", ["tokenizer", "precompiled_charsmap"], "AA=A", TRANSFORMER, "invalid base64 tokenizer charsmap"),
    ("XLMRobertaUnigram", ["tokenizer", "precompiled_charsmap"], "", "SubwordError",
     "XLM-R precompiled charsmap is truncated"),
]


@pytest.mark.parametrize("tokenizer, path, value, kind, message, json_path", [(*case, None)[:6] for case in CASES],
                         ids=[f"{case[0]}-{'.'.join(map(str, case[1]))}-{case[3]}" for case in CASES])
def test_a_bad_transformer_node_fails_to_load(corvane, load, tmp_path, tokenizer, path, value, kind, message,
                                              json_path):
    # Every check comes before the package is loaded, so any listed file serves as the package.
    bundle = write_asset_bundle(tmp_path / "bundle", None, tokenizer=tokenizer,
                                edit=lambda node: set_path(node, path, value), artifacts={"model.pt2": b"stand-in"})
    error = {JSON: RuntimeError, TRANSFORMER: corvane.TransformerError}.get(kind) or getattr(corvane, kind)
    with pytest.raises(error) as failure:
        load(bundle)
    assert str(failure.value) == message
    if kind == JSON:  # the reader's own error, not one of the engine's named types
        assert type(failure.value) is RuntimeError
    if json_path is not None:
        paths = [note for note in notes_of(failure.value) if note.startswith("JSON path: ")]
        assert paths == [f"JSON path: {json_path}"]
