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
offset of the first one that is not. A byte-order mark at the start of standard input (as some
editors save UTF-8) is not part of the text. The engine's errors are printed with their notes
(where the error arose, the names to choose from), one line each under the message, with what
does not print escaped.

As a command it ends with status 0 when the annotation was written, 1 when it failed (with a
message: an engine error, input it cannot read, output it cannot write), 2 for a usage error, 130
when interrupted (Ctrl-C) and 141 when the reader of its output went away (`| head -1`), which
it takes as the reader's choice and reports with no message.
"""

from __future__ import annotations

import os
import signal
import sys

# Exit statuses beyond 0, 1 and argparse's 2: as shells report a command that SIGINT or SIGPIPE
# stopped (128 + the signal's number).
INTERRUPTED = 130
READER_GONE = 141
INTERRUPTED_MESSAGE = "interrupted"


def stop_while_starting(signum, frame) -> None:
    """Ctrl-C before main() runs, while the modules below load: there is nothing to clean up
    yet, so the command ends at once, as main() would end it."""
    try:
        os.write(2, f"annotate.py: {INTERRUPTED_MESSAGE}\n".encode())
    except OSError:
        pass  # standard error closed: the status says it
    os._exit(INTERRUPTED)


# Only as a command, and only where Ctrl-C is not ignored (a shell's background job ignores it).
if __name__ == "__main__" and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    signal.signal(signal.SIGINT, stop_while_starting)

import argparse  # noqa: E402
import select  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))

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


class InputError(Exception):
    """Text that cannot be read: a closed or unreadable standard input, bytes that are not
    UTF-8."""


def utf8(raw: bytes, what: str) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise InputError(f"{what} is not valid UTF-8 at byte offset {error.start} "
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


def printable(text: str) -> str:
    """`text` with every character that does not print (a line break, a terminal escape)
    escaped as repr escapes it, so that a message printed is one line that moves no cursor."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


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


class HelpAsked(Exception):
    """--help was given; the help text is to be written as the annotation is, where a failure to
    write it is reported (argparse would drop it)."""


class Parser(argparse.ArgumentParser):
    def print_help(self, file=None):
        raise HelpAsked(self.format_help())

    def error(self, message: str):
        # A usage error may quote what was typed (--lang, an unknown option): one line, no
        # terminal escape.
        super().error(printable(message))


def arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = Parser(
        description="Annotate a text with a Corvane pipeline and print it as CoNLL-U. Without "
                    "--model-dir the models are generated on the spot with random weights: they "
                    "are untrained, so only the sentence and token splits mean something; tags, "
                    "lemmas, heads and relations are arbitrary.",
        epilog=f"Exit status: 0 when the annotation was written, 1 when it failed (with a "
               f"message), 2 for a usage error, {INTERRUPTED} when interrupted, {READER_GONE} "
               f"when the reader of the output stopped reading.")
    parser.add_argument("text", nargs="*",
                        help="the text to annotate (UTF-8), its words joined by spaces; '-' "
                             "reads it from standard input (a byte-order mark before it is "
                             "dropped); without any, a sample text")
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
            try:
                setattr(options, option, command_line_text(value, "the value"))
            except InputError as error:
                parser.error(f"argument --{option}: {error}")
    options.processors = [name.strip() for name in options.processors.split(",") if name.strip()]
    if not options.processors:
        parser.error("argument --processors: no processors given")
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
        if sys.stdin is None:  # started with standard input closed (<&-)
            raise InputError("standard input is closed")
        try:
            # The bytes as they come, line ends included ("\r\n" stays).
            raw = sys.stdin.buffer.read()
        except OSError as error:
            raise InputError(f"cannot read standard input: {error}") from None
        text = utf8(raw, "standard input")
        # A byte-order mark that an editor put in front is no character of the text; the offset
        # above counts the bytes as they were read, the mark's included.
        return text.removeprefix("\ufeff")
    if not words:
        return SAMPLE
    return command_line_text(" ".join(words), "the text (its words joined by spaces)")


def annotated(text: str, options: argparse.Namespace) -> str:
    """The CoNLL-U file of the text: its sentences, the version comment on the first, an empty
    line after the last; empty when the text holds no sentence."""
    # Imported here rather than on top, so that Ctrl-C while the engine loads (a second or so)
    # is an interruption like any other.
    import _corvane

    package = "default" if options.package is None else options.package
    if options.model_dir is not None:
        document = _corvane.Pipeline(options.lang, processors=options.processors,
                                     package=package,
                                     model_dir=os.path.expanduser(options.model_dir))(text)
    else:
        from fixtures.pipeline_models import write_pipeline_models

        if options.package is None and "lemma" in options.processors:
            package = GENERATED_PACKAGE
        with tempfile.TemporaryDirectory() as model_dir:
            write_pipeline_models(model_dir, options.processors, presentable=True)
            document = _corvane.Pipeline(options.lang, processors=options.processors,
                                         package=package, model_dir=model_dir)(text)
    conll = document.to_conll()
    if not conll:
        return ""  # no sentence: an empty CoNLL-U file, not a comment that belongs to none
    # The version comment goes with the first sentence; the empty line after the last one ends
    # the file, so that outputs written one after another stay apart.
    return f"# {_corvane.__doc__} version {_corvane.native_version()}\n{conll}\n\n"


def say(message: str, notes=()) -> None:
    """Writes a message to standard error as the user reads it: "annotate.py: " and the message,
    then each note (where an error arose, the names to choose from) indented under it, each one
    line with what does not print escaped. Where writing fails too (closed, full), the status is
    all that is left to tell."""
    lines = [f"annotate.py: {printable(message)}", *(f"  {printable(str(n))}" for n in notes)]
    try:
        if sys.stderr is not None:
            sys.stderr.write("".join(line + "\n" for line in lines))
            sys.stderr.flush()
    except (OSError, ValueError):
        pass


def failed(message: str, notes=()) -> int:
    say(message, notes)
    return 1


def abandon_output() -> None:
    """Points standard output at /dev/null once writing to it failed, so that what is still
    buffered does not fail again, unreported, when the interpreter flushes it at exit."""
    try:
        descriptor = sys.stdout.fileno()
    except (AttributeError, ValueError, OSError):
        return  # not a file (a test's capture): nothing is flushed at exit
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, descriptor)
    os.close(null)


def write_all(stream, data: bytes) -> None:
    """Writes all of `data` to a binary stream. An unbuffered one (python -u, PYTHONUNBUFFERED)
    may take only part of it, as a pipe does when its reader goes away; the text layer would
    drop the rest without an error, so what is left is written again until the stream takes it
    or says why not."""
    view = memoryview(data)
    while view:
        written = stream.write(view)
        if written is None:  # a non-blocking descriptor that is full: wait until it takes more
            select.select([], [stream], [])
            continue
        view = view[written:]


def deliver(text: str) -> int:
    """Writes `text` to standard output, as UTF-8 as CoNLL-U files are, and flushes it here,
    where a failure can still be reported; returns the exit status."""
    try:
        write_all(sys.stdout.buffer, text.encode("utf-8"))
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        # The reader went away (`| head -1`): it chose to stop, so nothing is said.
        abandon_output()
        return READER_GONE
    except OSError as error:
        abandon_output()
        return failed(f"cannot write the output: {error}")
    return 0


def run(argv: list[str] | None) -> int:
    if sys.stdout is None:  # started with standard output closed (>&-)
        return failed("cannot write the output: standard output is closed")
    try:
        options = arguments(argv)
    except HelpAsked as asked:
        return deliver(asked.args[0])
    except SystemExit as done:  # a usage error, printed by argparse
        return done.code
    try:
        text = text_of(options.text)
    except InputError as error:
        return failed(str(error))
    try:
        conll = annotated(text, options)
    except ENGINE_ERRORS as error:  # a model, an argument, the machine: no traceback
        return failed(f"{type(error).__name__}: {error}", getattr(error, "__notes__", ()))
    return deliver(conll)


def main(argv: list[str] | None = None) -> None:
    """Runs the command; returns when it succeeded, else raises SystemExit with its status."""
    if signal.getsignal(signal.SIGINT) is stop_while_starting:
        # From here on Ctrl-C raises KeyboardInterrupt, which ends the run below, so that the
        # generated models' temporary directory is removed on the way out.
        signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        status = run(argv)
    except KeyboardInterrupt:
        say(INTERRUPTED_MESSAGE)
        status = INTERRUPTED
    if status:
        sys.exit(status)


if __name__ == "__main__":
    main()
