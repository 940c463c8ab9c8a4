"""The main job: annotate a sample text with the default pipeline and print it as CoNLL-U.

The models are generated here, as the tests generate theirs (tests/python/pipeline_models.py):
a tokenizer whose hand-set weights split text at spaces and punctuation, a multi-word-token
expander, and small random models for the tagger, the lemmatizer and the dependency parser,
listed in a model directory's index. The default pipeline "tokenize,mwt,pos,lemma,depparse"
turns the sample into sentences, tokens and words with tags, lemmas, heads and relations. The
random models' tags, heads and relations are arbitrary, but every sentence is a valid tree.
"""

import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))

import _corvane  # noqa: E402
from pipeline_models import write_pipeline_models  # noqa: E402

SAMPLE = """Corvane reads raw text. It splits it into sentences, tokens and words!

A blank line starts a new paragraph: (every paragraph ends a sentence)"""


def main() -> None:
    with tempfile.TemporaryDirectory() as model_dir:
        write_pipeline_models(model_dir)
        # The lemmatizer comes in two packages there; take the one that reads the tags.
        pipeline = _corvane.Pipeline("en", model_dir=model_dir, package={"lemma": "tagged"})
        document = pipeline(SAMPLE)
    print(f"# {_corvane.__doc__} version {_corvane.native_version()}")
    print(document.to_conll())


if __name__ == "__main__":
    main()
