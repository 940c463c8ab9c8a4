"""Raw text to documents through the public module: a pipeline of the tokenize processor over a
model directory, one text, lists of texts and the processor's own label method."""

import random

import pytest

from fixtures.bundle_writer import write_index
from fixtures.tokenizer_bundles import write_rule_tokenizer_bundle

TEXT = "It works. Twice!\n\nA (new) paragraph"


@pytest.fixture
def model_dir(tmp_path):
    language_dir = tmp_path / "1.14.0" / "de"
    write_rule_tokenizer_bundle(language_dir / "tok", language="de")
    write_index(tmp_path, language="de", bundles=[("tokenize", "default", "tok")])
    return tmp_path


def token_texts(document):
    return [[token.text for token in sentence.tokens] for sentence in document.sentences]


def test_pipeline_tokenizes_text(corvane, model_dir):
    pipeline = corvane.Pipeline("de", processors="tokenize", model_dir=str(model_dir))
    document = pipeline(TEXT)
    assert token_texts(document) == [["It", "works", "."], ["Twice", "!"],
                                     ["A", "(", "new", ")", "paragraph"]]
    assert document.lang == "de"
    tokens = document.sentences[1].tokens
    assert (tokens[0].start_char, tokens[0].end_char) == (10, 15)
    assert tokens[1].spaces_after == "\n\n"
    assert "# text = A (new) paragraph" in document.to_conll()
    processor = pipeline.processors[0]
    assert processor.bundle_path == model_dir / "1.14.0" / "de" / "tok"
    assert processor.predict_labels("ab, c.") == [0, 1, 1, 0, 1, 2]
    with pytest.raises(corvane.TokenizerModelError, match="one tokenizer paragraph"):
        processor.predict_labels("a\n\nb")


def test_lists_of_texts_equal_one_at_a_time(corvane, model_dir):
    pipeline = corvane.Pipeline("de", processors="tokenize", model_dir=str(model_dir))
    texts = [TEXT, "", "one more. and " * 200, "x"]
    together = pipeline.bulk_process(texts)
    assert [token_texts(d) for d in together] == [token_texts(pipeline(t)) for t in texts]
    assert token_texts(together[1]) == []


def sentences_of_words(words_per_sentence, sentences, seed):
    rng = random.Random(seed)
    vocabulary = ["ab", "paris", "quietly", "walked", "a", "dinner", "x", "londoner"]
    return [[rng.choice(vocabulary) for _ in range(words_per_sentence)] + ["."]
            for _ in range(sentences)]


# Long paragraphs whose sentence ends are far apart or missing, so that most windows of the
# tokenizer hold none; every window edge falls inside some word for one of them.
LONG_RUNS = {
    "ab 700 times": [["ab"] * 700 + ["."]],
    "3000 words, one sentence": sentences_of_words(3000, 1, seed=1),
    "sentences of 400 words": sentences_of_words(400, 6, seed=2),
    "sentences of 150 words": sentences_of_words(150, 12, seed=3),
}


@pytest.mark.parametrize("sentences", LONG_RUNS.values(), ids=LONG_RUNS)
def test_words_cut_by_a_window_edge_stay_apart(corvane, model_dir, sentences):
    pipeline = corvane.Pipeline("de", processors="tokenize", model_dir=str(model_dir))
    text = " ".join(" ".join(sentence[:-1]) + sentence[-1] for sentence in sentences)
    document = pipeline(text)
    tokens = [token for sentence in token_texts(document) for token in sentence]
    assert [token for token in tokens if " " in token] == []
    assert token_texts(document) == sentences


# A word of 990 to 1010, 1990 to 2010 or 2990 to 3010 characters followed by another: the last
# character of the long word falls on the last unit of a window for some lengths, with no end of
# any kind in that window.
WORD_LENGTHS = [n for edge in (1000, 2000, 3000) for n in range(edge - 10, edge + 11)]
# What comes before the long word, as text and as tokens.
BEFORE_A_LONG_WORD = {
    "after a short word": ("a ", ["a"]),
    "opening the text": ("", []),
    "opening a later paragraph": ("Hi.\n\n", ["Hi", "."]),
}


@pytest.mark.parametrize("before", BEFORE_A_LONG_WORD.values(), ids=BEFORE_A_LONG_WORD)
def test_a_word_ending_at_a_window_edge_stays_apart_from_the_next(corvane, model_dir, before):
    prefix, prefix_tokens = before
    pipeline = corvane.Pipeline("de", processors="tokenize", model_dir=str(model_dir))
    texts = [prefix + "z" * n + " bc" for n in WORD_LENGTHS]
    glued = {}
    for n, document in zip(WORD_LENGTHS, pipeline.bulk_process(texts)):
        # Tokens of over 1000 characters read "<UNK>": their offsets give their characters.
        tokens = [document.text[token.start_char:token.end_char]
                  for sentence in document.sentences for token in sentence.tokens]
        if tokens != prefix_tokens + ["z" * n, "bc"]:
            glued[n] = [token if len(token) < 20 else f"{token[:3]}...({len(token)})" for token in tokens]
    assert glued == {}
