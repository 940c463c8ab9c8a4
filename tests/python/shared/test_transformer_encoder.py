"""TransformerEncoder: construction checks, windows and word rows read back from a probe package
(each output row tells its input id and its position within the model call), the guards in
front of a package, and agreement with the same compiled encoder run from Python."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
import torch

from checks.errors import raises_message
from reference.transformer import subword_rows, word_rows

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "-"]
CLS, SEP = 2, 3
PROBE_VOCABULARY = SPECIALS + [f"w{i}" for i in range(700)] + ["un", "##believ", "##able"]
ID, POSITION, MASK = 0, 1, 2

pytestmark = pytest.mark.usefixtures("one_torch_thread")


def probe_words(count: int) -> list[str]:
    """Words of one subword each, with distinct ids."""
    return [f"w{i}" for i in range(count)]


def word_piece_encoder(corvane, path, max_length=512, vocabulary=PROBE_VOCABULARY, **options):
    return corvane.TransformerEncoder(path, vocabulary, model_max_length=max_length, **options)


def byte_symbols() -> list[str]:
    """The byte alphabet of byte-level BPE: printable bytes stand for themselves, the others for
    U+0100 onwards in byte order."""
    printable = [*range(33, 127), *range(161, 173), *range(174, 256)]
    symbols, extra = [], 0
    for byte in range(256):
        if byte in printable:
            symbols.append(chr(byte))
        else:
            symbols.append(chr(256 + extra))
            extra += 1
    return symbols


def byte_bpe_encoder(corvane, path):
    vocabulary = byte_symbols() + ["<unk>", "<s>", "</s>"]
    return corvane.TransformerEncoder(path, vocabulary, merges=[], add_prefix_space=False)


def xlm_roberta_encoder(corvane, path):
    vocabulary = ["<unk>", "<s>", "</s>", "\u2581a", "\u2581b"]
    return corvane.TransformerEncoder(path, vocabulary, scores=[0.0] * 5, precompiled_charsmap=[0, 0, 0, 0],
                                      unknown_id=0)


# --- construction -------------------------------------------------------------------------------


@pytest.fixture
def not_a_package(tmp_path):
    path = tmp_path / "broken.pt2"
    path.write_bytes(b"not a zip archive")
    return path


def test_construction_checks_come_in_order(corvane, tmp_path, not_a_package):
    threads = torch.get_num_threads()
    missing = tmp_path / "missing.pt2"
    thread_message = ("intra_op_threads cannot change the process-wide ATen thread pool during TransformerEncoder "
                      "construction; call torch.set_num_threads() before constructing Corvane models")
    cases = [
        # (vocabulary, path, threads, max length, error type, message, or its start when it ends in ": ")
        ([], missing, threads + 1, 4, corvane.WordPieceError, "WordPiece vocabulary cannot be empty"),
        (PROBE_VOCABULARY, missing, threads + 1, 4, corvane.TransformerError,
         f"AOTInductor transformer model does not exist: {missing}"),
        (PROBE_VOCABULARY, not_a_package, threads + 1, 4, corvane.TransformerError,
         "transformer model_max_length must be at least 5"),
        (PROBE_VOCABULARY, not_a_package, threads + 1, 5, corvane.TransformerError, thread_message),
        # A count that equals the current one only in its low 32 bits is another count.
        (PROBE_VOCABULARY, not_a_package, 2**32 + threads, 5, corvane.TransformerError, thread_message),
        (PROBE_VOCABULARY, not_a_package, threads, 5, corvane.TransformerError,
         f"could not load AOTInductor transformer '{not_a_package}': "),
        (PROBE_VOCABULARY, tmp_path, 0, 5, corvane.TransformerError,
         f"could not load AOTInductor transformer '{tmp_path}': "),
    ]
    for vocabulary, path, intra_op_threads, max_length, error, message in cases:
        with pytest.raises(error) as failure:
            corvane.TransformerEncoder(path, vocabulary, intra_op_threads=intra_op_threads,
                                       model_max_length=max_length)
        text = str(failure.value)
        if message.endswith(": "):
            assert text.startswith(message) and len(text) > len(message), text
        else:
            assert text == message


def test_current_thread_count_and_zero_are_accepted(corvane, probe_package):
    for threads in (0, torch.get_num_threads()):
        encoder = word_piece_encoder(corvane, probe_package, intra_op_threads=threads)
        assert encoder.encode(["w0"]) == [[5.0, 1.0, 1.0]]


def test_model_path_is_kept_as_given(corvane, probe_package, monkeypatch):
    for path in (str(probe_package), bytes(probe_package), probe_package):
        assert word_piece_encoder(corvane, path).model_path == probe_package
    monkeypatch.chdir(probe_package.parent)
    relative = word_piece_encoder(corvane, probe_package.name).model_path
    assert isinstance(relative, Path) and relative == Path(probe_package.name)
    assert corvane.TransformerEncoder.runtime_version() == "2.13.0"
    # The last of the subword classes, before the tree and coreference classes.
    names = [name for name in vars(corvane) if not name.startswith("__")]
    assert names[names.index("XLMRobertaTokenizer"):names.index("CorefMention")] == ["XLMRobertaTokenizer",
                                                                                   "TransformerEncoder"]


def test_overloads_pick_the_tokenizer_by_arguments(corvane, probe_package):
    # The byte alphabet lists byte b at id b; "<s>" and "</s>" follow "<unk>" at 256.
    assert byte_bpe_encoder(corvane, probe_package).tokenize(["ab"]).input_ids == [257, ord("a"), ord("b"), 258]
    assert xlm_roberta_encoder(corvane, probe_package).tokenize(["a", "b"]).input_ids == [1, 3, 4, 2]
    with pytest.raises(TypeError):
        corvane.TransformerEncoder(probe_package, byte_symbols(), merges=[])


# --- windows and word rows ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "max_length, subwords, starts",
    [
        (512, 600, [0, 492]),  # stride 492, overlap 20
        (16, 40, [0, 8, 16, 24]),  # stride 8, overlap 8
        (40, 81, [0, 20, 40, 60]),  # stride 20, overlap 20: the last window holds 21 ids
        (10, 11, [0, 5]),  # the smallest length that slices: stride 5
        (9, 9, [0]),  # fits: one call
        (512, 2, [0]),  # no words: CLS and SEP alone
    ],
)
def test_each_subword_comes_from_the_first_window_that_holds_it(corvane, probe_package, max_length,
                                                               subwords, starts):
    encoder = word_piece_encoder(corvane, probe_package, max_length)
    words = probe_words(subwords - 2)
    rows = np.array(encoder.encode(words, keep_endpoints=True))
    assert rows.shape == (subwords, 3)
    assert rows[:, ID].tolist() == [CLS, *(5 + i for i in range(subwords - 2)), SEP]
    bounds = [(start, min(subwords, start + max_length)) for start in starts]
    expected_positions = [next(row - start for start, end in bounds if start <= row < end)
                          for row in range(subwords)]
    assert rows[:, POSITION].tolist() == expected_positions


def test_windows_and_word_rows_over_generated_lengths(corvane, probe_package):
    """Every (id, window position) row and every word row, for maximum lengths 5 to 45 and a
    few long ones, against a direct rendering of the rule: windows start a stride apart (the
    larger of L - 20, or 0, and L // 2), the first keeps all its rows, each later one drops its
    first L - stride rows, and a word takes the row of its last subword."""
    pieces = {"unbelievable": ["un", "##believ", "##able"]}
    rng = np.random.default_rng(5)

    def expected_rows(ids, max_length):
        n = len(ids)
        if n <= max_length:
            return [(id_, i) for i, id_ in enumerate(ids)]
        stride = max(max_length - 20 if max_length > 20 else 0, max_length // 2)
        if stride < 5:
            return None
        rows, start = [], 0
        while True:
            end = min(n, start + max_length)
            skip = 0 if start == 0 else max_length - stride
            rows += [(ids[i], i - start) for i in range(start + skip, end)]
            if end == n:
                return rows
            start += stride

    for max_length in [*range(5, 46), 100, 511]:
        encoder = word_piece_encoder(corvane, probe_package, max_length)
        for n in sorted({2, 3, max_length - 1, max_length, max_length + 1,
                         *rng.integers(2, min(3 * max_length + 4, 1500), size=6).tolist()}):
            words, subwords, last = [], ["[CLS]"], []
            while len(subwords) < n - 1:
                word = "unbelievable" if rng.random() < 0.3 and len(subwords) + 3 < n else f"w{rng.integers(700)}"
                words.append(word)
                subwords += pieces.get(word, [word])
                last.append(len(subwords) - 1)
            subwords.append("[SEP]")
            ids = [PROBE_VOCABULARY.index(piece) for piece in subwords]
            expected = expected_rows(ids, max_length)
            if expected is None:
                with raises_message(corvane.TransformerError, "^transformer model_max_length is too small for overlapping slices$"):
                    encoder.encode(words)
                continue
            rows = encoder.encode(words, keep_endpoints=True)
            assert [(row[ID], row[POSITION]) for row in rows] == [expected[i] for i in [0, *last, len(ids) - 1]], (
                max_length, len(ids))
            assert encoder.encode(words) == rows[1:-1]


def test_lengths_that_cannot_overlap_enough(corvane, probe_package):
    encoder = word_piece_encoder(corvane, probe_package, 9)
    with raises_message(corvane.TransformerError, "^transformer model_max_length is too small for overlapping slices$"):
        encoder.encode(probe_words(8))


def test_a_word_takes_the_row_of_its_last_subword(corvane, probe_package):
    encoder = word_piece_encoder(corvane, probe_package)
    words = ["w1", "unbelievable", "w2"]
    assert encoder.tokenize(words).word_ids == [-1, 0, 1, 1, 1, 2, -1]
    believable = PROBE_VOCABULARY.index("##able")
    assert encoder.encode(words) == [[6, 1, 1], [believable, 4, 1], [7, 5, 1]]
    assert encoder.encode(words, keep_endpoints=True) == [[CLS, 0, 1], [6, 1, 1], [believable, 4, 1], [7, 5, 1],
                                                          [SEP, 6, 1]]
    # Across windows too: the pieces at 15-17 straddle the first window's end (16), and the
    # last one's row comes from the second window (start 8).
    windowed = word_piece_encoder(corvane, probe_package, 16)
    rows = windowed.encode([*probe_words(14), "unbelievable", *probe_words(20)])
    assert rows[14] == [believable, 17 - 8, 1]


def test_empty_word_list(corvane, probe_package):
    encoder = word_piece_encoder(corvane, probe_package)
    assert encoder.encode([]) == []
    assert encoder.encode([], keep_endpoints=True) == [[CLS, 0, 1], [SEP, 1, 1]]


def test_a_word_without_subwords_fails(corvane, probe_package):
    for encoder, words in ((byte_bpe_encoder(corvane, probe_package), ["a", ""]),
                           (xlm_roberta_encoder(corvane, probe_package), ["a", " \t", "b"])):
        with raises_message(corvane.TransformerError, "^transformer tokenizer produced no subword for word 1$"):
            encoder.encode(words)
    rows = xlm_roberta_encoder(corvane, probe_package).encode(["b", "a"], keep_endpoints=True)
    assert rows == [[1, 0, 1], [4, 1, 1], [3, 2, 1], [2, 3, 1]]


# --- encode_ids and the guards in front of the package ------------------------------------------


def test_encode_ids_runs_the_ids_and_mask_as_given(corvane, probe_package):
    encoder = word_piece_encoder(corvane, probe_package, 16)
    assert encoder.encode_ids([7, 9, 8], [1, 0, 1]) == [[7, 0, 1], [9, 1, 0], [8, 2, 1]]
    assert encoder.encode_ids([7, 9]) == [[7, 0, 1], [9, 1, 1]]
    assert encoder.encode_ids([], [1, 1, 1]) == []
    with raises_message(corvane.TransformerError, "^transformer attention mask length does not match input ids$"):
        encoder.encode_ids([7, 9], [1])


def test_encode_ids_refuses_what_the_package_cannot_take(corvane, probe_package):
    encoder = word_piece_encoder(corvane, probe_package, 16)
    size = len(PROBE_VOCABULARY)
    assert len(encoder.encode_ids([4] * 16)) == 16
    assert encoder.encode_ids([0, size - 1])[1][ID] == size - 1
    cases = [
        ([4] * 17, "transformer input has 17 ids, more than model_max_length 16"),
        ([4, size], f"transformer input id {size} is outside the tokenizer vocabulary of {size} tokens"),
        ([-1, 4], f"transformer input id -1 is outside the tokenizer vocabulary of {size} tokens"),
    ]
    for ids, message in cases:
        with pytest.raises(corvane.TransformerError) as failure:
            encoder.encode_ids(ids)
        assert str(failure.value) == message


def test_concurrent_calls_agree_with_serial_ones(corvane, probe_package):
    encoder = word_piece_encoder(corvane, probe_package, 16)
    sentences = [probe_words(n) + ["unbelievable"] for n in range(1, 40)]
    serial = [encoder.encode(words) for words in sentences]
    with ThreadPoolExecutor(max_workers=4) as pool:
        assert list(pool.map(encoder.encode, sentences)) == serial


# --- a real encoder against the same package run from Python -----------------------------------

ENCODER_VOCABULARY = SPECIALS + ["the", "a", "cat", "dog", "sat", "ran", "on", "under", "mat", "table",
                                 "and", "then", "slept", "quick", "brown", "fox", "jump", "##s", "##ed",
                                 "##ing", "over", "lazy", ".", ","]


def sentence(length: int) -> list[str]:
    rng = np.random.default_rng(length)
    pool = ["the", "cat", "dogs", "sat", "jumped", "jumping", "on", "mat", ".", ",", "quick", "foxes", "zebra"]
    return [pool[i] for i in rng.integers(0, len(pool), size=length)]


@pytest.fixture(scope="module")
def python_runner(encoder_package):
    runner = torch._inductor.aoti_load_package(str(encoder_package))

    def run(ids, mask=None):
        mask = [1] * len(ids) if mask is None else mask
        with torch.inference_mode():
            return runner(torch.tensor([ids]), torch.tensor([mask]))[0].numpy()

    return run


def assert_close(actual, expected):
    actual, expected = np.asarray(actual, dtype=np.float32), np.asarray(expected, dtype=np.float32)
    assert actual.shape == expected.shape
    difference = np.abs(actual - expected)
    worst = np.unravel_index(np.argmax(difference), difference.shape) if difference.size else ()
    np.testing.assert_allclose(actual, expected, rtol=1e-4, atol=1e-5,
                               err_msg=f"largest difference at {worst}")


@pytest.mark.parametrize("max_length, words", [(512, 30), (16, 30), (24, 61)])
def test_encode_matches_the_package_run_from_python(corvane, encoder_package, python_runner, max_length,
                                                   words):
    encoder = word_piece_encoder(corvane, encoder_package, max_length, ENCODER_VOCABULARY)
    text = sentence(words)
    encoding = encoder.tokenize(text)
    assert len(encoding.input_ids) > words + 2  # some words have several pieces
    rows = subword_rows(python_runner, encoding.input_ids, max_length)
    for keep_endpoints in (False, True):
        expected = word_rows(rows, encoding.word_ids, words, keep_endpoints)
        assert_close(encoder.encode(text, keep_endpoints=keep_endpoints), expected)


def test_encode_ids_matches_the_package_run_from_python(corvane, encoder_package, python_runner):
    encoder = word_piece_encoder(corvane, encoder_package, 64, ENCODER_VOCABULARY)
    rng = np.random.default_rng(7)
    ids = rng.integers(0, len(ENCODER_VOCABULARY), size=40).tolist()
    mask = [1] * 30 + [0] * 10
    assert_close(encoder.encode_ids(ids, mask), python_runner(ids, mask))
    assert_close(encoder.encode_ids(ids), python_runner(ids))
    # The masked positions change what the others see.
    assert not np.allclose(python_runner(ids, mask)[:30], python_runner(ids)[:30], atol=1e-4)
