"""The subword tokenizers from Python: against independent peers over the same vocabularies, the
documented differences checked against this system's own rules, the binding conventions, and
concurrent use from several threads."""

import random
from concurrent.futures import ThreadPoolExecutor

import pytest
from tokenizers import Tokenizer, models, normalizers, pre_tokenizers

from reference import subword_peers as peers


@pytest.fixture(scope="module")
def wordpiece(corvane):
    hf, vocabulary = peers.wordpiece_peer()
    return hf, vocabulary, corvane.WordPieceTokenizer(vocabulary)


@pytest.fixture(scope="module")
def byte_bpe(corvane):
    hf, vocabulary, merges = peers.byte_bpe_peer()
    return hf, vocabulary, merges, corvane.ByteBPETokenizer(vocabulary, merges)


@pytest.fixture(scope="module")
def unigram(corvane):
    processor, pieces, scores, charsmap = peers.unigram_peer()
    ours = corvane.XLMRobertaTokenizer(pieces, scores, list(charsmap), processor.unk_id())
    hf = peers.hf_unigram_peer(pieces, scores, charsmap, processor.unk_id())
    return processor, hf, pieces, ours, scores, charsmap


def peer_word_ids(encoding):
    return [-1 if w is None else w for w in encoding.word_ids]


# The ASCII symbols of category S, which WordPiece keeps inside its pieces while the peer's
# BERT pre-tokenizer splits them off like punctuation.
ASCII_SYMBOLS = set("$+<=>^`|~")


def test_wordpiece_matches_peer(wordpiece):
    hf, _, ours = wordpiece
    sentences = [s for s in peers.CORPUS if not ASCII_SYMBOLS & set(s)]
    assert len(sentences) >= 20
    for sentence in sentences:
        words = sentence.split()
        for special in (True, False):
            expected = hf.encode(words, is_pretokenized=True, add_special_tokens=special)
            got = ours.encode(words, add_special_tokens=special)
            assert got.input_ids == expected.ids, sentence
            assert got.word_ids == peer_word_ids(expected), sentence
            assert got.attention_mask == [1] * len(expected.ids)


def test_wordpiece_keeps_ascii_symbols_in_pieces(wordpiece):
    hf, vocabulary, ours = wordpiece
    # The difference: the peer makes each ASCII symbol a piece of its own.
    words = ["+1", "a+b", "$100", "x<y>", "a|b", "~tilde", "`tick`", "2^10", "x==y"]
    assert hf.encode(words, is_pretokenized=True).ids != ours.encode(words).input_ids
    # The rule here: they belong to the piece, which is split at whitespace only (none of these
    # words holds punctuation), so a peer that splits at whitespace alone must agree.
    whitespace_only = Tokenizer(models.WordPiece({t: i for i, t in enumerate(vocabulary)},
                                                 unk_token="[UNK]", max_input_chars_per_word=100))
    whitespace_only.normalizer = normalizers.BertNormalizer(lowercase=True, strip_accents=True)
    whitespace_only.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    expected = whitespace_only.encode(words, is_pretokenized=True, add_special_tokens=False)
    assert ours.encode(words, add_special_tokens=False).input_ids == expected.ids


def test_byte_bpe_matches_peer(byte_bpe, corvane):
    hf, vocabulary, merges, ours = byte_bpe
    for sentence in peers.NO_MARK_SENTENCES:
        assert ours.tokenize(sentence) == hf.encode(sentence).ids, sentence
    # Word lists with a prefix space: every word is encoded with its own leading space.
    hf_prefixed = peers.raw_byte_bpe_peer(vocabulary, merges)
    hf_prefixed.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=True)
    prefixed = corvane.ByteBPETokenizer(vocabulary, merges, add_prefix_space=True)
    for sentence in peers.NO_MARK_SENTENCES:
        words = sentence.split()
        expected = hf_prefixed.encode(words, is_pretokenized=True)
        got = prefixed.encode(words, add_special_tokens=False)
        assert got.input_ids == expected.ids, sentence
        assert got.word_ids == peer_word_ids(expected), sentence


# Texts on which the pre-tokenizers differ, with the chunks of this system's rule: a whitespace
# run stays one chunk (the peer gives its last space to the next word), and combining marks stay
# with their letters (the peer splits them off).
PRE_TOKENIZER_DIFFERENCES = [
    ("a  b", ["a", "  ", "b"]),
    ("line\n  indented", ["line", "\n  ", "indented"]),
    ("x \t y", ["x", " \t ", "y"]),
    ("देश हैं।", ["देश", " हैं", "।"]),
]


@pytest.mark.parametrize("text,chunks", PRE_TOKENIZER_DIFFERENCES)
def test_byte_bpe_pre_tokenizer_rule(byte_bpe, text, chunks):
    hf, vocabulary, merges, ours = byte_bpe
    assert ours.tokenize(text) != hf.encode(text).ids
    # The merges themselves must still agree: the peer, told not to split, encodes each chunk.
    raw = peers.raw_byte_bpe_peer(vocabulary, merges)
    assert ours.tokenize(text) == [i for chunk in chunks for i in raw.encode(chunk).ids]


def test_unigram_matches_peers(unigram):
    processor, hf, _, ours, _, _ = unigram
    for sentence in peers.CORPUS:
        expected = processor.encode(sentence)
        assert ours.tokenize(sentence) == expected, sentence
        assert hf.encode(sentence).ids == expected, sentence
        words = sentence.split()
        encoding = ours.encode(words)
        ids = [processor.encode(word) for word in words]
        assert encoding.input_ids == [1] + [i for word_ids in ids for i in word_ids] + [2]
        assert encoding.word_ids == [-1] + [w for w, word_ids in enumerate(ids) for _ in word_ids] + [-1]


def test_unigram_keeps_unknown_code_points_apart(unigram):
    processor, hf, _, ours, _, _ = unigram
    text = "snow ☃☃☃ and 🌂 rain"
    assert all(c not in "".join(peers.CORPUS) for c in "☃🌂")
    # The difference: the peers fuse a run of unknown code points into one unknown piece (scored
    # with a penalty below the lowest piece). Here every unknown code point is an unknown id of
    # its own, scored with the unknown piece's score, and the known parts agree.
    expected = []
    for piece_id, piece in zip(processor.encode(text), processor.encode(text, out_type=str)):
        # The peer spells an unknown piece with the text it covers.
        expected += [piece_id] * (len(piece) if piece_id == processor.unk_id() else 1)
    got = ours.tokenize(text)
    assert got == expected
    assert got.count(processor.unk_id()) == 4
    assert processor.encode(text).count(processor.unk_id()) == 2
    assert hf.encode(text).ids == processor.encode(text)


def test_wordpiece_defaults_and_encoding(corvane):
    vocabulary = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "eclair", "x", "##x", "a"]
    tokenizer = corvane.WordPieceTokenizer(vocabulary)
    encoding = tokenizer.encode(["Éclair", "x" * 100, "x" * 101, "zz"])
    assert encoding.input_ids == [2, 4] + [5] + [6] * 99 + [1, 1, 3]
    assert encoding.word_ids == [-1, 0] + [1] * 100 + [2, 3, -1]
    plain = tokenizer.encode(words=("a",), add_special_tokens=False)  # keywords; a tuple is a list
    assert plain.input_ids == [7] and plain.word_ids == [0] and plain.attention_mask == [1]
    assert tokenizer.vocabulary_size == len(vocabulary)
    assert tokenizer.cache_size == 5
    # Each read builds a new list.
    first = encoding.input_ids
    first.append(99)
    assert encoding.input_ids is not first and encoding.input_ids[-1] == 3
    custom = corvane.WordPieceTokenizer(
        ["<u>", "<c>", "<s>", "Ab", "@@c"], lowercase=False, strip_accents=False, unknown_token="<u>",
        cls_token="<c>", sep_token="<s>", continuing_subword_prefix="@@", max_input_characters_per_word=3)
    assert custom.encode(["Abc", "Abcd"]).input_ids == [1, 3, 4, 0, 2]


def test_bpe_and_unigram_defaults(corvane):
    symbols = [chr(c) for c in range(0x100, 0x121)] + [chr(c) for c in range(33, 127)] + \
        [chr(c) for c in range(0x121, 0x143)] + [chr(c) for c in range(161, 173)] + ["\u0143"] + \
        [chr(c) for c in range(174, 256)]
    assert len(set(symbols)) == 256
    bpe = corvane.ByteBPETokenizer(["<unk>", "<s>", "</s>"] + symbols, [])
    assert bpe.encode(["a"]).input_ids == [1, 3 + symbols.index("a"), 2]
    assert bpe.tokenize("a") == [3 + symbols.index("a")]  # no prefix space by default
    assert bpe.vocabulary_size == 259
    unigram = corvane.XLMRobertaTokenizer(["<unk>", "<s>", "</s>", "\u2581a"], [0.0, 0.0, 0.0, -1.0],
                                          [0, 0, 0, 0], 0)
    assert unigram.encode(["a", "b"]).input_ids == [1, 3, 0, 0, 2]
    assert unigram.tokenize(text="a a") == [3, 3]


def test_binding_conventions(corvane):
    vocabulary = ["[UNK]", "[CLS]", "[SEP]"]
    for cls in (corvane.WordPieceTokenizer, corvane.ByteBPETokenizer, corvane.XLMRobertaTokenizer):
        assert cls.highway_enabled is True
    assert issubclass(corvane.WordPieceError, RuntimeError)
    assert issubclass(corvane.SubwordError, RuntimeError)
    tokenizer = corvane.WordPieceTokenizer(vocabulary)
    bad_calls = [
        lambda: corvane.WordPieceTokenizer(vocabulary, lowercase=1),
        lambda: corvane.WordPieceTokenizer(vocabulary, max_input_characters_per_word=-1),
        lambda: corvane.WordPieceTokenizer(vocabulary, max_input_characters_per_word=2.0),
        lambda: corvane.WordPieceTokenizer("[UNK][CLS][SEP]"),
        lambda: tokenizer.encode("word"),
        lambda: tokenizer.encode(w for w in ["a"]),
        lambda: tokenizer.encode({"a"}),
        lambda: tokenizer.encode(["a"], add_special_tokens=0),
        lambda: tokenizer.encode([b"a"]),
        lambda: tokenizer.encode(["\ud800"]),
        lambda: corvane.XLMRobertaTokenizer(["<unk>", "<s>", "</s>"], [0.0] * 3, [0, 0, 0, 256], 0),
        lambda: corvane.ByteBPETokenizer(["<unk>"], [("a", "b", "c")]),
        lambda: corvane.WordPieceEncoding(),
    ]
    for call in bad_calls:
        with pytest.raises(TypeError):
            call()
    # Integer arguments take what int() takes, floats excepted.
    assert corvane.WordPieceTokenizer(vocabulary, max_input_characters_per_word="7").vocabulary_size == 3
    encoding = tokenizer.encode([])
    with pytest.raises(AttributeError):
        encoding.input_ids = []
    with pytest.raises(AttributeError):
        tokenizer.cache_size = 0
    with pytest.raises(AttributeError):
        tokenizer.anything = 1


@pytest.mark.parametrize("build,message", [
    (lambda c: c.WordPieceTokenizer([]), "WordPiece vocabulary cannot be empty"),
    (lambda c: c.WordPieceTokenizer(["[UNK]", "[UNK]"]),
     "WordPiece vocabulary contains duplicate token: [UNK]"),
    (lambda c: c.ByteBPETokenizer(["<unk>", "<s>"], []), "byte-level BPE vocabulary is missing token: </s>"),
    (lambda c: c.XLMRobertaTokenizer(["<unk>", "<s>", "</s>"], [0.0] * 3, [0, 0, 0], 0),
     "XLM-R precompiled charsmap is truncated"),
    (lambda c: c.XLMRobertaTokenizer(["<unk>"], [0.0], [0, 0, 0, 0], 1), "XLM-R unknown id is out of range"),
])
def test_construction_errors(corvane, build, message):
    expected = corvane.WordPieceError if "WordPiece" in message else corvane.SubwordError
    with pytest.raises(expected) as raised:
        build(corvane)
    assert str(raised.value) == message


def concurrency_words():
    """More distinct words than the cache has slots, so that threads also replace entries."""
    base = sorted({w for s in peers.CORPUS for w in s.split()})
    return [f"{w}{i}" if i else w for i in range(60) for w in base]


@pytest.mark.parametrize("kind", ["wordpiece", "byte_bpe", "unigram"])
def test_threads_share_one_tokenizer(corvane, wordpiece, byte_bpe, unigram, kind):
    make = {
        "wordpiece": lambda: corvane.WordPieceTokenizer(wordpiece[1]),
        "byte_bpe": lambda: corvane.ByteBPETokenizer(byte_bpe[1], byte_bpe[2], add_prefix_space=True),
        "unigram": lambda: corvane.XLMRobertaTokenizer(unigram[2], unigram[4], list(unigram[5]),
                                                      unigram[0].unk_id()),
    }[kind]
    words = concurrency_words()
    assert len(set(words)) > 8192
    batches = [words[i:i + 40] for i in range(0, len(words), 40)]
    reference = make()
    expected = [(e.input_ids, e.word_ids) for e in (reference.encode(b) for b in batches)]

    shared = make()
    order = list(range(len(batches))) * 3
    random.Random(7).shuffle(order)

    def run(indices):
        return [(i, shared.encode(batches[i])) for i in indices]

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = pool.map(run, [order[k::8] for k in range(8)])
        for chunk in results:
            for i, encoding in chunk:
                assert (encoding.input_ids, encoding.word_ids) == expected[i]
    assert shared.cache_size <= 8192
    assert shared.cache_size == reference.cache_size  # the same words fill the same slots


def _byte_symbols():
    kept = [b for b in range(256) if 33 <= b <= 126 or 161 <= b <= 172 or b >= 174]
    moved = [b for b in range(256) if b not in kept]
    table = {b: chr(b) for b in kept}
    table.update({b: chr(0x100 + i) for i, b in enumerate(moved)})
    return [table[b] for b in range(256)]


def _merge_passes(ids, ranks, merged):
    """Each pass merges every non-overlapping occurrence of the lowest-ranked pair, from the left."""
    while len(ids) >= 2:
        pairs = [(ranks[p], k) for k, p in enumerate(zip(ids, ids[1:])) if p in ranks]
        if not pairs:
            return ids
        _, k = min(pairs)
        best = (ids[k], ids[k + 1])
        out, k = [], 0
        while k < len(ids):
            if k + 1 < len(ids) and (ids[k], ids[k + 1]) == best:
                out.append(merged[best])
                k += 2
            else:
                out.append(ids[k])
                k += 1
        ids = out
    return ids


def test_byte_bpe_long_chunks_merge_like_short_ones(corvane):
    # Merges in a shuffled order (a merge may create a pair of lower rank than its own) over a
    # four-letter alphabet, applied to letter runs on both sides of the long-chunk threshold.
    import random

    rng = random.Random(7)
    tokens = list("abcd")
    pairs = []
    while len(pairs) < 80:
        left, right = rng.choice(tokens), rng.choice(tokens)
        if len(left + right) <= 6 and (left, right) not in pairs:
            pairs.append((left, right))
            if left + right not in tokens:
                tokens.append(left + right)
    rng.shuffle(pairs)
    pairs.append(pairs[3])  # a repeated pair keeps its first rank
    vocabulary = ["<unk>", "<s>", "</s>"] + _byte_symbols()
    vocabulary += [t for t in tokens if t not in vocabulary]
    ids = {token: i for i, token in enumerate(vocabulary)}
    ranks, merged = {}, {}
    for rank, (left, right) in enumerate(pairs):
        key = (ids[left], ids[right])
        if key not in ranks:
            ranks[key], merged[key] = rank, ids[left + right]
    bpe = corvane.ByteBPETokenizer(vocabulary, pairs)
    texts = ["a" * 300, "ab" * 200, "abcd" * 90] + [
        "".join(rng.choice("abcd") for _ in range(length)) for length in (5, 40, 64, 65, 200, 1500, 4000)]
    for text in texts:
        expected = _merge_passes([ids[c] for c in text], ranks, merged)
        assert bpe.tokenize(text) == expected, len(text)

    # A pass merges every occurrence of its pair before the pair it creates, even one of lower
    # rank: "abab" becomes [ab, ab], never [aba, b].
    vocabulary = ["<unk>", "<s>", "</s>"] + _byte_symbols() + ["ab", "aba"]
    ab = vocabulary.index("ab")
    bpe = corvane.ByteBPETokenizer(vocabulary, [("ab", "a"), ("a", "b")])
    for repeat in (2, 100):
        assert bpe.tokenize("ab" * repeat) == [ab] * repeat
