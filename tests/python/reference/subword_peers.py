"""Independent subword tokenizers to compare the native ones with: the `tokenizers` package as a
BERT WordPiece, a byte-level BPE and a unigram tokenizer, and `sentencepiece` with a unigram
model trained here. Each peer is trained on a small corpus of ordinary sentences in several
scripts, and the native tokenizer is built over the very same vocabulary. The benchmarks in
bench/python use the same builders."""

from __future__ import annotations

import io
import json
import unicodedata

from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, processors, trainers

CORPUS = [
    # English, German, French, Spanish, Turkish, Polish (precomposed letters)
    "The quick brown fox jumps over the lazy dog.",
    "Tokenizers split words into pieces, and that's useful: don't you think?",
    "In 2024 the committee met 12 times (mostly on Tuesdays) to review 3.5 million records.",
    "Die Straße war nass, aber die Kinder spielten trotzdem fröhlich im Garten.",
    "Le garçon a mangé une crème brûlée délicieuse près de l'église.",
    "El niño pequeño comió una manzana en la estación de tren.",
    "İstanbul'da yaşayan öğretmenler Çarşamba günü toplandı.",
    "Zażółć gęślą jaźń, powiedział nauczyciel z uśmiechem.",
    # Russian, Greek (lower-case word ends), Armenian
    "Москва является столицей России и крупнейшим городом страны.",
    "Мы читали книги, писали письма и гуляли по парку.",
    "Η γλώσσα είναι ένα σύστημα επικοινωνίας των ανθρώπων.",
    "Τα παιδιά έπαιζαν στην παραλία όλη την ημέρα.",
    "Հայաստանը գտնվում է Հարավային Կովկասում։",
    # Chinese, Japanese, Korean
    "北京是中华人民共和国的首都，也是政治和文化中心。",
    "我们今天学习了自然语言处理的基本方法。",
    "東京は日本の首都で、世界有数の大都市です。",
    "私はきのう友だちと映画を見ました。",
    "서울은 대한민국의 수도이며 가장 큰 도시입니다.",
    "우리는 어제 도서관에서 책을 읽었습니다.",
    # Arabic, Hebrew (no vowel marks)
    "اللغة العربية هي واحدة من أكثر اللغات انتشارا في العالم.",
    "ירושלים היא עיר עתיקה וחשובה מאוד.",
    # Hindi and Thai: letters with combining marks
    "भारत एक विशाल देश है और यहाँ कई भाषाएँ बोली जाती हैं।",
    "ภาษาไทยเป็นภาษาราชการของประเทศไทย",
    # Mixed
    "Email me at someone@example.org or call +1 555 0100, okay?",
    "Café, naïve, résumé and coöperate are loanwords in English.",
]

# Sentences without combining marks, on which the byte-level pre-tokenizer's rule (marks stay
# with their letters) and the peer's (marks are split off) agree.
NO_MARK_SENTENCES = [s for s in CORPUS if not any(unicodedata.category(c)[0] == "M" for c in s)]

SPECIALS_WORDPIECE = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "-"]
SPECIALS_BPE = ["<unk>", "<s>", "</s>"]


def ordered_vocabulary(tokenizer: Tokenizer) -> list[str]:
    vocab = tokenizer.get_vocab()
    return [token for token, _ in sorted(vocab.items(), key=lambda item: item[1])]


def wordpiece_peer(corpus=CORPUS, vocab_size=700):
    """A BERT WordPiece peer (lower-casing, accent stripping) and its vocabulary as a list."""
    tokenizer = Tokenizer(models.WordPiece(unk_token="[UNK]", max_input_chars_per_word=100))
    tokenizer.normalizer = normalizers.BertNormalizer(
        clean_text=True, handle_chinese_chars=True, strip_accents=True, lowercase=True)
    tokenizer.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    trainer = trainers.WordPieceTrainer(vocab_size=vocab_size, special_tokens=SPECIALS_WORDPIECE,
                                        show_progress=False)
    tokenizer.train_from_iterator(corpus, trainer)
    vocabulary = ordered_vocabulary(tokenizer)
    tokenizer.post_processor = processors.BertProcessing(
        ("[SEP]", vocabulary.index("[SEP]")), ("[CLS]", vocabulary.index("[CLS]")))
    return tokenizer, vocabulary


def byte_bpe_peer(corpus=CORPUS, vocab_size=800, add_prefix_space=False):
    """A byte-level BPE peer, its vocabulary as a list and its merges as pairs."""
    tokenizer = Tokenizer(models.BPE(unk_token="<unk>"))
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=add_prefix_space)
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, special_tokens=SPECIALS_BPE,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                  show_progress=False)
    tokenizer.train_from_iterator(corpus, trainer)
    merges = [tuple(pair) for pair in json.loads(tokenizer.to_str())["model"]["merges"]]
    return tokenizer, ordered_vocabulary(tokenizer), merges


def raw_byte_bpe_peer(vocabulary, merges):
    """The same BPE model with no splitting at all: it encodes one chunk as given."""
    tokenizer = Tokenizer(models.BPE(vocab={t: i for i, t in enumerate(vocabulary)},
                                     merges=list(merges), unk_token="<unk>"))
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)
    return tokenizer


def read_protobuf_fields(data: bytes):
    """The (field number, value) pairs of one protobuf message: varints as int, length-delimited
    fields as bytes, fixed-width fields as raw bytes."""
    position = 0

    def varint():
        nonlocal position
        value = shift = 0
        while True:
            byte = data[position]
            position += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    while position < len(data):
        key = varint()
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            yield number, varint()
        elif wire_type == 2:
            length = varint()
            yield number, data[position:position + length]
            position += length
        elif wire_type in (1, 5):
            width = 8 if wire_type == 1 else 4
            yield number, data[position:position + width]
            position += width
        else:
            raise ValueError(f"unsupported protobuf wire type {wire_type}")


def unigram_peer(corpus=CORPUS, vocab_size=600):
    """A sentencepiece unigram model trained on the corpus (nmt_nfkc normalization), with the
    vocabulary, scores and precompiled character map the native tokenizer needs."""
    import sentencepiece as spm

    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(corpus), model_writer=model, vocab_size=vocab_size,
        model_type="unigram", character_coverage=1.0, hard_vocab_limit=False,
        normalization_rule_name="nmt_nfkc", num_threads=1, minloglevel=2)
    processor = spm.SentencePieceProcessor(model_proto=model.getvalue())
    pieces = [processor.id_to_piece(i) for i in range(processor.get_piece_size())]
    scores = [processor.get_score(i) for i in range(processor.get_piece_size())]
    # ModelProto.normalizer_spec (3) -> NormalizerSpec.precompiled_charsmap (2)
    normalizer_spec = next(v for n, v in read_protobuf_fields(model.getvalue()) if n == 3)
    charsmap = next(v for n, v in read_protobuf_fields(normalizer_spec) if n == 2)
    return processor, pieces, scores, bytes(charsmap)


def hf_unigram_peer(pieces, scores, charsmap, unknown_id):
    """The `tokenizers` unigram model over the same pieces and character map."""
    tokenizer = Tokenizer(models.Unigram(list(zip(pieces, scores)), unk_id=unknown_id))
    tokenizer.normalizer = normalizers.Precompiled(charsmap)
    tokenizer.pre_tokenizer = pre_tokenizers.Metaspace(replacement="\u2581", prepend_scheme="always")
    return tokenizer
