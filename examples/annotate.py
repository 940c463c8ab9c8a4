"""Annotates a text with a pipeline and prints it as CoNLL-U.

Without --model-dir the models are generated here, as the tests generate theirs
(tests/python/fixtures/pipeline_models.py), and only for the processors asked for: a tokenizer
whose hand-set weights split text at spaces and punctuation, a multi-word-token expander, and small
random models for the tagger, the lemmatizer and the dependency parser (and the other processors
when asked). Those models are untrained: their tags, lemmas, heads and relations are arbitrary,
though never special vocabulary units, and every sentence is a valid tree. With --model-dir the
pipeline loads a model directory of converted models instead.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))

import _corvane  # noqa: E402

SAMPLE = """Corvane reads raw text. It splits it into sentences, tokens and words!

A blank line starts a new paragraph: (every paragraph ends a sentence)"""

DEFAULT_PROCESSORS = "tokenize,mwt,pos,lemma,depparse"
GENERATED_LANGUAGE = "en"


def arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Annotate a text with a Corvane pipeline and print it as CoNLL-U. Without "
                    "--model-dir the models are generated on the spot with random weights: they "
                    "are untrained, so only the sentence and token splits mean something; tags, "
                    "lemmas, heads and relations are arbitrary.")
    parser.add_argument("text", nargs="*",
                        help="the text to annotate, its words joined by spaces; '-' reads it from "
                             "standard input; without any, a sample text")
    parser.add_argument("--model-dir",
                        help="a model directory (<resources version>/<language>/index.json and "
                             "the bundles it names) to load instead of generated models; a "
                             "relative path is read from the current directory, '~' is expanded")
    parser.add_argument("--lang", default=GENERATED_LANGUAGE,
                        help=f"the language of the models (default {GENERATED_LANGUAGE}; the "
                             f"generated models are {GENERATED_LANGUAGE} only)")
    parser.add_argument("--processors", default=DEFAULT_PROCESSORS,
                        help=f"the processors to run, in order (default {DEFAULT_PROCESSORS})")
    options = parser.parse_args(argv)
    if options.model_dir is None and options.lang != GENERATED_LANGUAGE:
        parser.error(f"the generated models are for '{GENERATED_LANGUAGE}'; give --model-dir "
                     f"for '{options.lang}'")
    return options


def text_of(words: list[str]) -> str:
    if words == ["-"]:
        return sys.stdin.read()
    return " ".join(words) if words else SAMPLE


def annotate(text: str, options: argparse.Namespace) -> _corvane.Document:
    processors = [name.strip() for name in options.processors.split(",") if name.strip()]
    if options.model_dir is not None:
        return _corvane.Pipeline(options.lang, processors=processors,
                                 model_dir=os.path.expanduser(options.model_dir))(text)
    from fixtures.pipeline_models import write_pipeline_models

    with tempfile.TemporaryDirectory() as model_dir:
        write_pipeline_models(model_dir, processors, presentable=True)
        # The lemmatizer comes in two packages there; take the one that reads the tags.
        package = {"lemma": "tagged"} if "lemma" in processors else "default"
        return _corvane.Pipeline(options.lang, processors=processors, package=package,
                                 model_dir=model_dir)(text)


def main(argv: list[str] | None = None) -> None:
    options = arguments(argv)
    try:
        document = annotate(text_of(options.text), options)
    except (RuntimeError, ValueError) as error:  # the engine's errors: a model, an argument
        sys.exit(f"annotate.py: {type(error).__name__}: {error}")
    conll = document.to_conll()
    if not conll:
        return  # no sentence: an empty CoNLL-U file, not a comment that belongs to none
    # The version comment goes with the first sentence; the empty line after the last one ends
    # the file, so that outputs written one after another stay apart.
    print(f"# {_corvane.__doc__} version {_corvane.native_version()}")
    print(conll, end="\n\n")


if __name__ == "__main__":
    main()
