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
