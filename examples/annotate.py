"""The main job: annotate a sample text and print it as CoNLL-U.

The models are generated here, as the tests generate theirs: a tokenizer bundle whose hand-set
weights split text at spaces and punctuation, listed in a model directory's index. A pipeline
of that one processor turns the sample into sentences, tokens and words.
"""

import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))

import _corvane  # noqa: E402
from bundle_writer import write_index  # noqa: E402
from tokenizer_bundles import write_rule_tokenizer_bundle  # noqa: E402

SAMPLE = """Corvane reads raw text. It splits it into sentences, tokens and words!

A blank line starts a new paragraph: (every paragraph ends a sentence)"""


def main() -> None:
    with tempfile.TemporaryDirectory() as model_dir:
        language_dir = Path(model_dir) / "1.14.0" / "en"
        write_rule_tokenizer_bundle(language_dir / "tokenize", language="en")
        write_index(model_dir, language="en", bundles=[("tokenize", "default", "tokenize")])
        pipeline = _corvane.Pipeline("en", processors="tokenize", model_dir=model_dir)
        document = pipeline(SAMPLE)
    print(f"# {_corvane.__doc__} version {_corvane.native_version()}")
    print(document.to_conll())


if __name__ == "__main__":
    main()
