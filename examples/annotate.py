"""Annotates a text with a pipeline and prints it as CoNLL-U.

Without --model-dir the models are generated here, as the tests generate theirs
(tests/python/fixtures/pipeline_models.py), and only for the processors asked for: a tokenizer
whose hand-set weights split text at spaces and punctuation, a multi-word-token expander, and small
random models for the tagger, the lemmatizer and the dependency parser (and the other processors
when asked). Those models are untrained: their tags, lemmas, heads and relations are arbitrary,
though never special vocabulary units, and every sentence is a valid tree. With --model-dir the
pipeline loads a model directory of converted models instead; --package chooses among the
packages its index lists.

The text, from the arguments or standard input, must be UTF-8: other bytes are refused with the
offset of the first one that is not. The engine's errors are printed with their notes (where the
error arose, the names to choose from), one per line under the message.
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
# The lemmatizer of the generated models comes in two packages; this one reads the tags.
GENERATED_PACKAGE = {"lemma": "tagged"}

# What the engine raises: its own types (RuntimeError and ValueError subclasses) and the Python
# types its bindings map C++ and argument errors to.
ENGINE_ERRORS = (RuntimeError, ValueError, LookupError, OverflowError, MemoryError, TypeError,
                 OSError)


class NotUTF8(Exception):
    """Text or an option whose bytes are not UTF-8; the message names the first bad byte."""


def utf8(raw: bytes, what: str) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise NotUTF8(f"{what} is not valid UTF-8 at byte offset {error.start} "
                      f"(byte 0x{raw[error.start]:02x})") from None


def command_line_text(value: str, what: str) -> str:
    """A string from the command line, checked to be UTF-8. Python hands over the bytes it could
    not decode as surrogate escapes; os.fsencode gives those bytes back, so the offset is the
    one in what was typed. A lone surrogate that stands for no byte (a caller's own str) is
    counted as its three-byte encoding."""
    try:
        value.encode("utf-8")
        return value
    except UnicodeEncodeError:
        pass
    try:
        raw = os.fsencode(value)
    except UnicodeEncodeError:
        raw = value.encode("utf-8", "surrogatepass")
    return utf8(raw, what)


def package_choice(value: str) -> str | dict[str, str]:
    """--package: one package name for every processor, or PROCESSOR=NAME pairs separated by
    commas; a ValueError says what is wrong with it."""
    if "=" not in value:
        name = value.strip()
        if not name:
            raise ValueError("the package name is empty")
        if "," in name:
            raise ValueError(f"{value!r} is neither one package name nor PROCESSOR=NAME pairs")
        return name
    choice: dict[str, str] = {}
    for pair in value.split(","):
        processor, equals, name = (part.strip() for part in pair.partition("="))
        if not pair.strip():
            raise ValueError(f"{value!r} holds an empty pair")
        if not equals:
            raise ValueError(f"{pair.strip()!r} in {value!r} is not a PROCESSOR=NAME pair")
        if not processor:
            raise ValueError(f"{pair.strip()!r} names no processor")
        if not name:
            raise ValueError(f"{pair.strip()!r} names no package")
        if processor in choice:
            raise ValueError(f"the processor {processor!r} is named twice")
        choice[processor] = name
    return choice


def report(error: BaseException) -> str:
    """An engine error as the user reads it: its type and message, then each of its notes (where
    it arose, the names to choose from) indented under it, one per line."""
    lines = [f"annotate.py: {type(error).__name__}: {error}"]
    for note in getattr(error, "__notes__", ()):
        lines.extend(f"  {line}" for line in str(note).split("\n"))
    return "\n".join(lines)


def arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Annotate a text with a Corvane pipeline and print it as CoNLL-U. Without "
                    "--model-dir the models are generated on the spot with random weights: they "
                    "are untrained, so only the sentence and token splits mean something; tags, "
                    "lemmas, heads and relations are arbitrary.")
    parser.add_argument("text", nargs="*",
                        help="the text to annotate (UTF-8), its words joined by spaces; '-' "
                             "reads it from standard input; without any, a sample text")
    parser.add_argument("--model-dir",
                        help="a model directory (<resources version>/<language>/index.json and "
                             "the bundles it names) to load instead of generated models; a "
                             "relative path is read from the current directory, '~' is expanded")
    parser.add_argument("--lang", default=GENERATED_LANGUAGE,
                        help=f"the language of the models (default {GENERATED_LANGUAGE}; the "
                             f"generated models are {GENERATED_LANGUAGE} only)")
    parser.add_argument("--processors", default=DEFAULT_PROCESSORS,
                        help=f"the processors to run, in order (default {DEFAULT_PROCESSORS})")
    parser.add_argument("--package",
                        help="the packages to load when the model index lists several for a "
                             "processor: one name for every processor (--package fast), or "
                             "PROCESSOR=NAME pairs separated by commas (--package "
                             "lemma=tagged,pos=fast); by default 'default', and lemma=tagged "
                             "with the generated models")
    options = parser.parse_args(argv)
    for option in ("lang", "processors", "package"):
        value = getattr(options, option)
        if value is not None:
            setattr(options, option, command_line_text(value, f"--{option}"))
    if options.model_dir is None and options.lang != GENERATED_LANGUAGE:
        parser.error(f"the generated models are for '{GENERATED_LANGUAGE}'; give --model-dir "
                     f"for '{options.lang}'")
    if options.package is not None:
        try:
            options.package = package_choice(options.package)
        except ValueError as error:
            parser.error(f"argument --package: {error}")
    return options


def text_of(words: list[str]) -> str:
    if words == ["-"]:
        # The bytes as they come, line ends included ("\r\n" stays).
        return utf8(sys.stdin.buffer.read(), "standard input")
    if not words:
        return SAMPLE
    return command_line_text(" ".join(words), "the text (its words joined by spaces)")


def annotate(text: str, options: argparse.Namespace) -> _corvane.Document:
    processors = [name.strip() for name in options.processors.split(",") if name.strip()]
    package = "default" if options.package is None else options.package
    if options.model_dir is not None:
        return _corvane.Pipeline(options.lang, processors=processors, package=package,
                                 model_dir=os.path.expanduser(options.model_dir))(text)
    from fixtures.pipeline_models import write_pipeline_models

    if options.package is None and "lemma" in processors:
        package = GENERATED_PACKAGE
    with tempfile.TemporaryDirectory() as model_dir:
        write_pipeline_models(model_dir, processors, presentable=True)
        return _corvane.Pipeline(options.lang, processors=processors, package=package,
                                 model_dir=model_dir)(text)


def main(argv: list[str] | None = None) -> None:
    try:
        options = arguments(argv)
        text = text_of(options.text)
    except NotUTF8 as error:
        sys.exit(f"annotate.py: {error}")
    try:
        conll = annotate(text, options).to_conll()
    except ENGINE_ERRORS as error:  # a model, an argument, the machine: no traceback
        sys.exit(report(error))
    if not conll:
        return  # no sentence: an empty CoNLL-U file, not a comment that belongs to none
    # The version comment goes with the first sentence; the empty line after the last one ends
    # the file, so that outputs written one after another stay apart.
    print(f"# {_corvane.__doc__} version {_corvane.native_version()}")
    print(conll, end="\n\n")


if __name__ == "__main__":
    main()
