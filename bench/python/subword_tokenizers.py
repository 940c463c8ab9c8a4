"""Encodes 1 MB of mixed-script text with the native WordPiece, byte-level BPE and unigram
tokenizers and with the `tokenizers` package over the same vocabularies, in one run, and prints
words per second and the ratio (native / tokenizers) for each.

The text is sentences of words drawn with a Zipf distribution from a lexicon of about 40,000
words in twelve scripts (the test corpus's words and recombinations of them), so the word caches
see both repeated and rare words. Each peer is trained on the text itself (8,000 entries). Both
sides encode word lists sentence by sentence on one thread (the native call with the interpreter
lock released, the peer with is_pretokenized=True) and read back the ids; the timed passes run
after one warm-up pass, so the native word caches are warm. Best of three passes. A second
table encodes the whole text as one word list in a single call, which leaves out the per-call
costs of both sides.

    python3 bench/python/subword_tokenizers.py
"""

from __future__ import annotations

import itertools
import random

import bench_support  # noqa: F401  (first: puts the build and tests/python on the import path)
from reference import subword_peers as peers
from timing import best_time

TEXT_BYTES = 1_000_000
LEXICON_SIZE = 40_000
VOCABULARY_SIZE = 8_000


def mixed_script_sentences(seed: int = 0) -> list[list[str]]:
    rng = random.Random(seed)
    words = sorted({w for s in peers.CORPUS for w in s.split()})
    lexicon = list(words)
    seen = set(lexicon)
    while len(lexicon) < LEXICON_SIZE:
        # A prefix of one word and a suffix of another, cut at random places.
        a, b = rng.choice(words), rng.choice(words)
        word = a[: rng.randint(1, len(a))] + b[rng.randint(0, len(b) - 1):]
        if word not in seen:
            seen.add(word)
            lexicon.append(word)
    rng.shuffle(lexicon)
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) ** 1.05 for rank in range(len(lexicon))))
    sentences, size = [], 0
    while size < TEXT_BYTES:
        sentence = rng.choices(lexicon, cum_weights=cumulative, k=rng.randint(6, 24))
        size += len(" ".join(sentence).encode()) + 1
        sentences.append(sentence)
    return sentences


def best_words_per_second(encode, sentences, passes: int = 3) -> float:
    words = sum(len(s) for s in sentences)

    def encode_all():
        for sentence in sentences:
            encode(sentence)

    return words / best_time(encode_all, passes)[0]


def main() -> None:
    import _corvane

    sentences = mixed_script_sentences()
    text = [" ".join(s) for s in sentences]
    words = sum(len(s) for s in sentences)
    print(f"text: {sum(len(t.encode()) + 1 for t in text) / 1e6:.2f} MB, {len(sentences)} sentences, "
          f"{words} words, {len({w for s in sentences for w in s})} distinct")

    rows = []
    hf, vocabulary = peers.wordpiece_peer(text, VOCABULARY_SIZE)
    native = _corvane.WordPieceTokenizer(vocabulary)
    rows.append(("WordPiece", lambda s: native.encode(s).input_ids,
                 lambda s: hf.encode(s, is_pretokenized=True).ids))

    hf_bpe, vocabulary, merges = peers.byte_bpe_peer(text, VOCABULARY_SIZE, add_prefix_space=True)
    native_bpe = _corvane.ByteBPETokenizer(vocabulary, merges, add_prefix_space=True)
    rows.append(("byte-level BPE", lambda s: native_bpe.encode(s).input_ids,
                 lambda s: hf_bpe.encode(s, is_pretokenized=True).ids))

    processor, pieces, scores, charsmap = peers.unigram_peer(text, VOCABULARY_SIZE)
    native_unigram = _corvane.XLMRobertaTokenizer(pieces, scores, list(charsmap), processor.unk_id())
    hf_unigram = peers.hf_unigram_peer(pieces, scores, charsmap, processor.unk_id())
    rows.append(("XLM-R unigram", lambda s: native_unigram.encode(s).input_ids,
                 lambda s: hf_unigram.encode(s, is_pretokenized=True).ids))

    whole_text = [[w for s in sentences for w in s]]
    for title, batches in (("one call per sentence", sentences), ("one call for the whole text", whole_text)):
        print(f"\n{title}")
        print(f"{'tokenizer':<16}{'native words/s':>16}{'tokenizers words/s':>20}{'ratio':>8}")
        for name, native_encode, peer_encode in rows:
            ours = best_words_per_second(native_encode, batches)
            theirs = best_words_per_second(peer_encode, batches)
            print(f"{name:<16}{ours:>16,.0f}{theirs:>20,.0f}{ours / theirs:>8.2f}")


if __name__ == "__main__":
    main()
