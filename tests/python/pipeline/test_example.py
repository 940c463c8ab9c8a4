"""The example script and the models it generates: only the bundles of the processors it runs,
presentable annotations (no special vocabulary unit as a tag, a feature or a relation, and
"root" only under the root), output that is a whole CoNLL-U file, a user's own text and model
directory, the choice among the packages an index lists, errors printed with their notes, text
that is not UTF-8, and the run script that sets up and starts it."""

from __future__ import annotations

import importlib.util
import io
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import conllu
import pytest

import _corvane
from checks.conllu_rules import violations
from fixtures.bundle_writer import write_index
from fixtures.end_to_end_texts import mixed_texts
from fixtures.pipeline_models import BUNDLES, write_pipeline_models
from fixtures.tokenizer_bundles import write_rule_tokenizer_bundle

pytestmark = pytest.mark.usefixtures("one_torch_thread")

REPO = Path(__file__).resolve().parents[3]
EXAMPLE = REPO / "examples" / "annotate.py"
RUN_SCRIPT = REPO / "scripts" / "run.sh"
DEFAULT = ["tokenize", "mwt", "pos", "lemma", "depparse"]
SPECIAL_UNITS = ("<PAD>", "<UNK>", "<EMPTY>", "<ROOT>")


def load_example():
    spec = importlib.util.spec_from_file_location("annotate_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def unpresentable(documents) -> list[str]:
    """What a reader would take for a broken engine: a special unit shown as a tag, a feature
    or a relation, and "root" on a word not under the root (or another relation under it)."""
    found = []
    for document in documents:
        for word in document.iter_words():
            for value in (word.lemma, word.upos, word.xpos, word.feats, word.deprel):
                if value and any(unit in value for unit in SPECIAL_UNITS):
                    found.append(f"{word.text}: {value}")
            if (word.deprel == "root") != (word.head == 0):
                found.append(f"{word.text}: {word.deprel} under {word.head}")
    return found


@pytest.mark.parametrize("processors", [DEFAULT, ["tokenize", "pos"], ["lemma"]])
def test_only_the_bundles_asked_for_are_written(tmp_path, processors):
    language_dir = write_pipeline_models(tmp_path, processors)
    index = json.loads((language_dir / "index.json").read_text(encoding="utf-8"))
    listed = sorted(entry["processor"] for entry in index["bundles"])
    expected = sorted(p for p, _, _, _ in BUNDLES if processors is None or p in processors)
    assert listed == expected
    assert sorted(path.name for path in language_dir.iterdir() if path.is_dir()) == \
        sorted(entry["path"] for entry in index["bundles"])


def test_presentable_models_annotate_presentably(tmp_path):
    texts = mixed_texts()
    runs = {}
    for presentable in (False, True):
        model_dir = tmp_path / str(presentable)
        write_pipeline_models(model_dir, DEFAULT, presentable=presentable)
        pipeline = _corvane.Pipeline("en", model_dir=str(model_dir), package={"lemma": "tagged"})
        runs[presentable] = pipeline.bulk_process(texts)
    # The tests' own models show special units and misplaced roots over these texts, so the
    # check below can fail; the presentable ones never do.
    assert len(unpresentable(runs[False])) > 10
    assert unpresentable(runs[True]) == []
    words = [w for d in runs[True] for w in d.iter_words()]
    assert len(words) > 2000
    assert len({w.upos for w in words}) >= 4 and len({w.deprel for w in words}) >= 6
    # Only the labels change: sentences, tokens and words are those of the tests' models.
    assert [[w.text for w in d.iter_words()] for d in runs[True]] == \
        [[w.text for w in d.iter_words()] for d in runs[False]]


def run_example(capsys, monkeypatch, *argv, stdin: str | bytes = ""):
    raw = stdin.encode("utf-8") if isinstance(stdin, str) else stdin
    # As Python opens standard input on POSIX: UTF-8, lines split at "\n" and none translated.
    monkeypatch.setattr("sys.stdin",
                        io.TextIOWrapper(io.BytesIO(raw), encoding="utf-8", newline="\n"))
    load_example().main(list(argv))
    return capsys.readouterr().out


def sentences_of(output: str):
    """The sentences of one run's output, which must be a CoNLL-U file: the version comment
    first, and one empty line after the last sentence as after every other."""
    assert output.startswith("# Native components of Corvane. version ")
    assert output.endswith("\n\n") and not output.endswith("\n\n\n")
    return conllu.parse(output)


def test_the_example_annotates_the_sample_a_text_or_standard_input(capsys, monkeypatch):
    sample = sentences_of(run_example(capsys, monkeypatch))
    assert [s.metadata["text"] for s in sample][0] == "Corvane reads raw text."
    assert len(sample) == 3
    given = sentences_of(run_example(capsys, monkeypatch, "Dogs", "run.", "Cats", "sleep!"))
    assert [s.metadata["text"] for s in given] == ["Dogs run.", "Cats sleep!"]
    piped = sentences_of(run_example(capsys, monkeypatch, "-", stdin="One line.\n\nAnother one.\n"))
    assert [s.metadata["text"] for s in piped] == ["One line.", "Another one."]
    for sentence in sample + given + piped:
        assert all(w["upos"] and w["deprel"] for w in sentence)
        assert [w["head"] for w in sentence].count(0) == 1


def test_the_example_writes_a_conllu_file(capsys, monkeypatch):
    sample = run_example(capsys, monkeypatch)
    given = run_example(capsys, monkeypatch, "Dogs", "run.", "Cats", "sleep!")
    # The rules checker reads sentences separated by empty lines, as the document writes them:
    # without the line end and the empty line that close the file.
    assert violations(sample[:-2]) == [] and violations(given[:-2]) == []
    # Outputs written one after another stay apart: each sentence is read back as itself.
    joined = sentences_of(sample + given)
    assert [s.metadata["text"] for s in joined] == \
        [s.metadata["text"] for s in sentences_of(sample) + sentences_of(given)]
    assert len(joined) == 5
    # A text without a sentence gives an empty file rather than a comment that belongs to none.
    assert run_example(capsys, monkeypatch, "-", stdin=" \n\n") == ""


def test_the_example_runs_a_model_directory_of_ones_own(tmp_path, capsys, monkeypatch):
    write_pipeline_models(tmp_path, ["tokenize", "pos"])
    output = run_example(capsys, monkeypatch, "--model-dir", str(tmp_path), "--processors",
                         "tokenize,pos", "It", "works.")
    [sentence] = sentences_of(output)
    assert [w["form"] for w in sentence] == ["It", "works", "."]
    assert all(w["upos"] != "_" and w["lemma"] == "_" and w["head"] is None for w in sentence)
    # The default processors need an expander the directory lacks: the message says so.
    with pytest.raises(SystemExit) as missing:
        run_example(capsys, monkeypatch, "--model-dir", str(tmp_path), "Hi.")
    assert missing.value.code == 1
    message = capsys.readouterr().err
    assert message.startswith("annotate.py: ModelBundleError: ") and "mwt" in message


def test_the_example_says_its_models_are_untrained(capsys, monkeypatch):
    text = " ".join(run_example(capsys, monkeypatch, "--help").split())
    assert "untrained" in text and "--model-dir" in text and "standard input" in text
    assert "--package fast" in text and "PROCESSOR=NAME pairs" in text
    with pytest.raises(SystemExit) as refused:
        run_example(capsys, monkeypatch, "--lang", "de", "Hallo.")
    assert refused.value.code == 2
    assert "give --model-dir for 'de'" in capsys.readouterr().err


@pytest.mark.parametrize("model_dir", ["models", "./models", "~/models"])
def test_the_example_reads_a_model_directory_from_where_it_runs(tmp_path, capsys, monkeypatch,
                                                                  model_dir):
    write_pipeline_models(tmp_path / "models", ["tokenize"])
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    output = run_example(capsys, monkeypatch, "--model-dir", model_dir, "--processors",
                         "tokenize", "It", "works.")
    [sentence] = sentences_of(output)
    assert [w["form"] for w in sentence] == ["It", "works", "."]


@pytest.mark.parametrize("script", ["absolute", "relative"])
def test_the_run_script_starts_the_example_where_it_was_called(tmp_path, script):
    """run.sh in a copy of the repository whose set-up and example only report: the example
    runs in the caller's directory with the caller's arguments, and the set-up writes nothing
    into the output."""
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    (repo / "examples").mkdir()
    shutil.copy(RUN_SCRIPT, repo / "scripts" / "run.sh")
    (repo / "scripts" / "setup.sh").write_text('echo "set up $*"\n', encoding="utf-8")
    (repo / "examples" / "annotate.py").write_text(
        "import json, os, sys\nprint(json.dumps([os.getcwd(), sys.argv[1:]]))\n",
        encoding="utf-8")
    caller = tmp_path / "caller"
    caller.mkdir()
    path = repo / "scripts" / "run.sh" if script == "absolute" else Path("../repo/scripts/run.sh")
    result = subprocess.run(["bash", str(path), "--model-dir", "models", "Two words."],
                            cwd=caller, capture_output=True, text=True, check=True,
                            env={**os.environ, "PYTHON": sys.executable})
    [directory, arguments] = json.loads(result.stdout)
    assert Path(directory).resolve() == caller.resolve()
    assert arguments == ["--model-dir", "models", "Two words."]
    assert result.stderr.startswith("set up")


def script_environment(unbuffered: bool | None = None, **changes: str) -> dict[str, str]:
    """The environment of the example as a command: the module imported is the one these tests
    run; `unbuffered` sets or clears PYTHONUNBUFFERED (None: as the tests run)."""
    path = [str(Path(_corvane.__file__).parent), *filter(None, [os.environ.get("PYTHONPATH")])]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path), **changes}
    if unbuffered is not None:
        env.pop("PYTHONUNBUFFERED", None)
        if unbuffered:
            env["PYTHONUNBUFFERED"] = "1"
    return env


def run_script(*argv: str | bytes, stdin: bytes = b"") -> subprocess.CompletedProcess:
    """The example as a command: arguments may be bytes, as a shell hands them over."""
    return subprocess.run([sys.executable, str(EXAMPLE), *argv], input=stdin,
                          capture_output=True, env=script_environment(), timeout=300)


def printed_lines(stderr: str) -> list[str]:
    """Standard error line by line, each a line of its own: the message, the usage or a note,
    none holding a character that does not print (a line break of its own, a terminal escape)."""
    lines = stderr.splitlines()
    assert stderr == "".join(line + "\n" for line in lines)
    assert all(line.isprintable() for line in lines), lines
    return lines


def refused(result: subprocess.CompletedProcess, status: int = 1) -> str:
    """The standard error of a run that failed as a command should: status 1 (2 for a usage
    error), nothing on standard output, no traceback, only printable lines."""
    stderr = result.stderr.decode("utf-8")
    assert (result.returncode, result.stdout) == (status, b""), stderr
    assert "Traceback" not in stderr
    printed_lines(stderr)
    return stderr


def cut_tagger_assets(language_dir):
    assets = language_dir / "pos" / "assets.json"
    assets.write_bytes(assets.read_bytes()[:40])


def add_plain_tokenizer(language_dir):
    """A second tokenizer package, so that one package name has two processors to choose for."""
    write_rule_tokenizer_bundle(language_dir / "tokenize_plain", package="plain", language="en")
    write_index(language_dir.parents[1], language="en",
                bundles=[(processor, package, directory)
                         for processor, package, directory, _ in BUNDLES
                         if processor in ("tokenize", "pos", "lemma")]
                + [("tokenize", "plain", "tokenize_plain")])


@pytest.fixture(scope="module")
def package_models(tmp_path_factory):
    """Model directories by name: "lemma" as generated (two lemmatizer packages, "tagged" and
    "plain"), "tokenize and lemma" with a second tokenizer package "plain" as well, and "cut
    tagger assets" whose tagger cannot be read."""
    directories = {}
    for name, change in [("lemma", None), ("tokenize and lemma", add_plain_tokenizer),
                         ("cut tagger assets", cut_tagger_assets)]:
        directory = tmp_path_factory.mktemp("packages")
        language_dir = write_pipeline_models(directory, ["tokenize", "pos", "lemma"])
        if change is not None:
            change(language_dir)
        directories[name] = directory
    return directories


LEMMA_TEXT = "Corvane reads raw text. It splits it into sentences, tokens and words!"


def lemmas_of(output: str) -> list[str]:
    return [word["lemma"] for sentence in sentences_of(output) for word in sentence]


def test_the_lemmatizer_packages_tell_apart(package_models):
    """The rows below compare lemmas, which would not show a wrong choice if both packages gave
    the same ones."""
    lemmas = [[w.lemma for w in _corvane.Pipeline(
        "en", processors="tokenize,pos,lemma", package={"lemma": package},
        model_dir=package_models["lemma"])(LEMMA_TEXT).iter_words()]
        for package in ("tagged", "plain")]
    assert lemmas[0] != lemmas[1]


# Each row: the model directory (None: the generated models), the processors, the --package
# value, and the package the engine is given for it. The script's lemmas must be the engine's
# with that package. Without "pos" only the "plain" lemmatizer can run.
CHOSEN = [
    ("lemma", "tokenize,pos,lemma", "lemma=tagged", {"lemma": "tagged"}),
    ("lemma", "tokenize,pos,lemma", "lemma=plain", {"lemma": "plain"}),
    ("lemma", "tokenize,pos,lemma", " lemma = plain , pos = default ",
     {"lemma": "plain", "pos": "default"}),
    ("tokenize and lemma", "tokenize,lemma", "plain", "plain"),
    ("tokenize and lemma", "tokenize,pos,lemma", "tokenize=plain,lemma=tagged",
     {"tokenize": "plain", "lemma": "tagged"}),
    # The generated models' tokenizer and lemmatizer are those of the "lemma" directory.
    (None, "tokenize,lemma", "lemma=plain", {"lemma": "plain"}),
]


@pytest.mark.parametrize("directory, processors, option, package", CHOSEN)
def test_the_package_option_chooses_among_the_packages_of_an_index(
        package_models, capsys, monkeypatch, directory, processors, option, package):
    where = [] if directory is None else ["--model-dir", str(package_models[directory])]
    output = run_example(capsys, monkeypatch, *where, "--processors", processors,
                         "--package", option, LEMMA_TEXT)
    reference_dir = package_models[directory or "lemma"]
    expected = _corvane.Pipeline("en", processors=processors, package=package,
                                 model_dir=reference_dir)(LEMMA_TEXT)
    assert lemmas_of(output) == [word.lemma for word in expected.iter_words()]


# Each row: the model directory, the processors, the --package value (None: no --package), and
# standard error line by line; {index} stands for the directory's model index. Every note of the
# error is printed, indented under its message.
def ambiguous(processor, packages, hint, default_among_others=False):
    listed = ", ".join(f"'{p}'" for p in packages)
    if default_among_others:
        listed += ("; the one named 'default' cannot be chosen by that name, which asks for a "
                   "processor's only package")
    return [f"annotate.py: ModelBundleError: package 'default' is ambiguous for converted "
            f"processor '{processor}'",
            f"  packages for '{processor}' in the index: {listed}",
            "  model index: {index}",
            f"  for the pipeline's processor '{processor}' (package 'default')",
            f"  choose one with package={hint}"]


FAILED = [
    ("lemma", "tokenize,pos,lemma", None,
     ambiguous("lemma", ["tagged", "plain"], "{'lemma': 'tagged'}")),
    # A pair leaves the other processors at "default".
    ("tokenize and lemma", "tokenize,lemma", "lemma=plain",
     ambiguous("tokenize", ["default", "plain"], "{'tokenize': 'plain', 'lemma': 'plain'}",
               default_among_others=True)),
    # One name is every processor's.
    ("tokenize and lemma", "tokenize,pos,lemma", "plain",
     ["annotate.py: ModelBundleError: no converted bundle for en/pos/plain",
      "  packages for 'pos' in the index: 'default'",
      "  model index: {index}",
      "  for the pipeline's processor 'pos' (package 'plain')",
      "  choose it with package={'tokenize': 'plain', 'lemma': 'plain'}"]),
    ("lemma", "tokenize,lemma", "lemma=tagged",
     ["annotate.py: ProcessorRequirementsError: processor 'lemma' is missing requirements: pos"]),
    ("lemma", "tokenize,tagger", None,
     ["annotate.py: ValueError: unknown processor: 'tagger'",
      "  valid processors: langid, tokenize, mwt, pos, lemma, depparse, ner, sentiment, "
      "constituency, coref, morphseg"]),
    ("cut tagger assets", "tokenize,pos", None,
     ["annotate.py: POSModelError: unterminated string at JSON byte 40",
      "  file: {pos}/assets.json",
      "  while loading the 'pos' bundle at {pos}",
      "  for the pipeline's processor 'pos' (package 'default')"]),
]


@pytest.mark.parametrize("directory, processors, option, lines", FAILED)
def test_errors_are_printed_with_every_note(package_models, directory, processors, option,
                                            lines):
    language_dir = package_models[directory] / "1.14.0" / "en"
    chosen = [] if option is None else ["--package", option]
    stderr = refused(run_script("--model-dir", str(package_models[directory]),
                                "--processors", processors, *chosen, "Dogs run."))
    assert stderr.splitlines() == [
        line.replace("{index}", str(language_dir / "index.json"))
        .replace("{pos}", str(language_dir / "pos")) for line in lines]


@pytest.mark.parametrize("option, message", [
    ("", "the package name is empty"),
    ("  ", "the package name is empty"),
    ("lemma=", "'lemma=' names no package"),
    ("=tagged", "'=tagged' names no processor"),
    ("lemma=tagged,pos=fast,lemma=plain", "the processor 'lemma' is named twice"),
    ("lemma=tagged,", "'lemma=tagged,' holds an empty pair"),
    ("lemma=tagged,pos", "'pos' in 'lemma=tagged,pos' is not a PROCESSOR=NAME pair"),
    ("tagged,plain", "'tagged,plain' is neither one package name nor PROCESSOR=NAME pairs"),
])
def test_a_malformed_package_option_is_a_usage_error(capsys, monkeypatch, option, message):
    with pytest.raises(SystemExit) as done:
        run_example(capsys, monkeypatch, "--package", option, "Hi.")
    assert done.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: ")
    # argparse names the program after sys.argv[0], which is pytest's here.
    assert err.splitlines()[-1].endswith(f": error: argument --package: {message}")


@pytest.mark.parametrize("data, offset, byte", [
    (b"\xff\xfe bad.", 0, 0xff),
    ("Café au lait.".encode("latin-1"), 3, 0xe9),
    (b"An encoded surrogate: \xed\xa0\x80.", 22, 0xed),
    # Offsets count bytes, not characters; a sequence cut at the end is refused too.
    ("Ça va. Où?\n".encode("utf-8") + b"\xc3", 13, 0xc3),
])
def test_standard_input_that_is_not_utf8_is_refused(data, offset, byte):
    stderr = refused(run_script("-", stdin=data))
    assert stderr == (f"annotate.py: standard input is not valid UTF-8 at byte offset {offset} "
                      f"(byte 0x{byte:02x})\n")


@pytest.mark.parametrize("argv, offset, byte", [
    ([b"Caf\xe9", b"au", b"lait."], 3, 0xe9),
    ([b"Dogs", b"run\xff."], 8, 0xff),
    (["été".encode("utf-8"), b"\xed\xa0\x80"], 6, 0xed),
])
def test_a_text_that_is_not_utf8_is_refused(argv, offset, byte):
    stderr = refused(run_script(*argv))
    assert stderr == (f"annotate.py: the text (its words joined by spaces) is not valid UTF-8 at "
                      f"byte offset {offset} (byte 0x{byte:02x})\n")


# Each row: the arguments, and the usage error's message. An option value is checked as the
# options are, before anything runs.
USAGE_ERRORS = [
    ([b"--lang", b"e\xffn", b"Hi."],
     "argument --lang: the value is not valid UTF-8 at byte offset 1 (byte 0xff)"),
    ([b"--processors", b"tokenize,p\xc3s", b"Hi."],
     "argument --processors: the value is not valid UTF-8 at byte offset 10 (byte 0xc3)"),
    ([b"--package", b"lemma=\xfe", b"Hi."],
     "argument --package: the value is not valid UTF-8 at byte offset 6 (byte 0xfe)"),
    # No processor is no pipeline to run, though the engine's empty pipeline is a valid one.
    (["--processors", "", "Hi."], "argument --processors: no processors given"),
    (["--processors", ",", "Hi."], "argument --processors: no processors given"),
    (["--processors", " , ", "Hi."], "argument --processors: no processors given"),
    # What was typed is quoted escaped: one line, no terminal escape.
    (["--lang", "e\nn", "Hi."],
     "the generated models are for 'en'; give --model-dir for 'e\\nn'"),
    (["--bo\x1b[2Jgus", "Hi."], "unrecognized arguments: --bo\\x1b[2Jgus"),
]


@pytest.mark.parametrize("argv, message", USAGE_ERRORS)
def test_usage_errors_exit_2_with_the_usage_and_one_line(argv, message):
    lines = printed_lines(refused(run_script(*argv), status=2))
    assert lines[0].startswith("usage: annotate.py ")
    assert lines[-1] == f"annotate.py: error: {message}"


def test_utf8_standard_input_is_annotated_as_the_same_text_given_as_an_argument(
        capsys, monkeypatch):
    """Standard input is read as bytes: letters beyond ASCII and every line end ("\r\n" and "\r"
    kept, as a text-mode read on POSIX kept them) reach the pipeline as they do from an
    argument."""
    text = "Ça va.\r\n\r\nOù est-il? « Là » — 日本語.\rEnd.\n"
    output = run_example(capsys, monkeypatch, "-", stdin=text.encode("utf-8"))
    assert [s.metadata["text"] for s in sentences_of(output)] == \
        ["Ça va.", "Où est-il?", "« Là » — 日本語.", "End."]
    assert output == run_example(capsys, monkeypatch, text)


# Each row: the arguments, where "{models}" is a model directory of the generated models (or,
# with a line break in its name, none), and standard error line by line: what does not print in
# a message or a note is escaped as repr escapes it.
UNPRINTABLE = [
    (["--model-dir", "{models}", "--lang", "e\nn"],
     ["annotate.py: ModelBundleError: invalid language: e\\nn",
      "  for the pipeline's processor 'tokenize' (package 'default')"]),
    (["--model-dir", "{models}", "--processors", "tok\x1b[2J"],
     ["annotate.py: ValueError: unknown processor: 'tok\\x1b[2J'",
      "  valid processors: langid, tokenize, mwt, pos, lemma, depparse, ner, sentiment, "
      "constituency, coref, morphseg"]),
    (["--model-dir", "{models}/a\nb\u2028c"],
     ["annotate.py: ModelBundleError: cannot open JSON file: "
      "{models}/a\\nb\\u2028c/1.14.0/en/index.json",
      "  model index: {models}/a\\nb\\u2028c/1.14.0/en/index.json",
      "  for the pipeline's processor 'tokenize' (package 'default')"]),
]


@pytest.mark.parametrize("argv, lines", UNPRINTABLE)
def test_errors_are_printed_one_printable_line_each(package_models, argv, lines):
    models = str(package_models["lemma"])
    stderr = refused(run_script(*[a.replace("{models}", models) for a in argv], "Hi."))
    assert printed_lines(stderr) == [line.replace("{models}", models) for line in lines]


# -- the command at the shell's edges: where its output goes, where its input comes from ---------

LONG_TEXT = "Dogs run. " * 20_000  # several megabytes of CoNLL-U, more than any pipe holds


# Each row: a redirection of the command, as a shell writes it; the arguments; and its status
# and standard error. Both are the same whether standard output is buffered or not.
REDIRECTED = [
    ("> /dev/full", ["Hi."], 1,
     "annotate.py: cannot write the output: [Errno 28] No space left on device\n"),
    ("> /dev/full", ["--help"], 1,
     "annotate.py: cannot write the output: [Errno 28] No space left on device\n"),
    ("> /dev/full", ["-"], 1,
     "annotate.py: cannot write the output: [Errno 28] No space left on device\n"),
    (">&-", ["Hi."], 1, "annotate.py: cannot write the output: standard output is closed\n"),
    (">&-", ["--help"], 1, "annotate.py: cannot write the output: standard output is closed\n"),
    ("<&-", ["-"], 1, "annotate.py: standard input is closed\n"),
    ("<&-", ["Hi."], 0, ""),
]


@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("redirection, argv, status, stderr", REDIRECTED)
def test_output_and_input_that_cannot_be_used_are_reported(redirection, argv, status, stderr,
                                                           unbuffered):
    result = subprocess.run(
        ["bash", "-c", f'exec "$@" {redirection}', "bash", sys.executable, str(EXAMPLE), *argv],
        input=LONG_TEXT.encode(), capture_output=True, env=script_environment(unbuffered),
        timeout=300)
    assert (result.returncode, result.stderr.decode()) == (status, stderr)


@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "unbuffered"])
def test_a_reader_that_stops_early_ends_the_command_quietly(unbuffered):
    """`annotate.py - | head -1`: the reader took what it wanted; the command stops without a
    word, and with a status that says it did not write everything."""
    command = subprocess.Popen([sys.executable, str(EXAMPLE), "-"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=script_environment(unbuffered))
    command.stdin.write(LONG_TEXT.encode())
    command.stdin.close()
    first_line = command.stdout.readline()
    command.stdout.close()
    assert command.wait(timeout=300) == 141
    assert first_line.startswith(b"# Native components of Corvane. version ")
    assert command.stderr.read() == b""


@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "unbuffered"])
def test_a_reader_that_reads_everything_gets_all_of_it(capsys, monkeypatch, unbuffered):
    piped = subprocess.run([sys.executable, str(EXAMPLE), "-"], input=LONG_TEXT.encode(),
                           capture_output=True, env=script_environment(unbuffered), timeout=300)
    assert (piped.returncode, piped.stderr) == (0, b"")
    assert piped.stdout.decode() == run_example(capsys, monkeypatch, "-", stdin=LONG_TEXT)


# The child of the Ctrl-C tests: it prepares an interruption (the row's code), then runs the
# example as the command it is, with "-" (standard input) as its text.
INTERRUPTED_CHILD = """
import os, runpy, signal, sys, threading
example = sys.argv[1]
sys.argv = [example, "-"]
def interrupt():
    os.kill(os.getpid(), signal.SIGINT)
{prepare}
runpy.run_path(example, run_name="__main__")
"""

AFTER_WRITING_MODELS = """
import fixtures.pipeline_models as models
write = models.write_pipeline_models
def write_then(*args, **kwargs):
    write(*args, **kwargs)
    {then}
models.write_pipeline_models = write_then
"""

# Each row: when the signal comes, the child's code that sends it, and whether the child's
# standard input stays open (it is read until the signal comes).
INTERRUPTIONS = [
    ("while its modules load", """
class InterruptOnImport:
    def find_spec(self, name, path=None, target=None):
        if name == "argparse":
            interrupt()
sys.modules.pop("argparse", None)
sys.meta_path.insert(0, InterruptOnImport())
""", False),
    ("while it reads standard input", "threading.Timer(0.5, interrupt).start()", True),
    ("once the models are written", AFTER_WRITING_MODELS.format(then="interrupt()"), False),
    ("while the pipeline loads and runs",
     AFTER_WRITING_MODELS.format(then="threading.Timer(0.3, interrupt).start()"), False),
]


@pytest.mark.parametrize("prepare, keep_input_open", [row[1:] for row in INTERRUPTIONS],
                         ids=[row[0] for row in INTERRUPTIONS])
def test_ctrl_c_ends_the_command_with_one_line_and_status_130(tmp_path, prepare,
                                                               keep_input_open):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = script_environment(TMPDIR=str(temporary))
    env["PYTHONPATH"] += os.pathsep + str(REPO / "tests" / "python")
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_CHILD.format(prepare=prepare), str(EXAMPLE)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if keep_input_open:  # and nothing comes: the child waits in its read until the signal
        child.wait(timeout=300)
        stdout, stderr = child.stdout.read(), child.stderr.read()
        child.stdin.close()
    else:
        stdout, stderr = child.communicate(LONG_TEXT.encode(), timeout=300)
    assert (child.returncode, stderr.decode(), stdout) == (130, "annotate.py: interrupted\n", b"")
    # The generated models went with the run.
    assert list(temporary.iterdir()) == []


# Each row: standard input, and the texts of its sentences. A byte-order mark, as some editors
# save UTF-8, is dropped once at the start, as the "utf-8-sig" codec drops it; anywhere else it
# is a character of the text.
BYTE_ORDER_MARKS = [
    (b"\xef\xbb\xbfHello there. Bye.", ["Hello there.", "Bye."]),
    (b"\xef\xbb\xbf\xef\xbb\xbfHello there.", ["\ufeffHello there."]),
    (b"Hello \xef\xbb\xbfthere.", ["Hello \ufeffthere."]),
]


@pytest.mark.parametrize("stdin, texts", BYTE_ORDER_MARKS)
def test_a_byte_order_mark_that_starts_standard_input_is_not_text(capsys, monkeypatch, stdin,
                                                                  texts):
    output = run_example(capsys, monkeypatch, "-", stdin=stdin)
    assert [s.metadata["text"] for s in sentences_of(output)] == texts
    if stdin.startswith(b"\xef\xbb\xbf") and stdin[3:4] != b"\xef":
        assert output == run_example(capsys, monkeypatch, "-", stdin=stdin[3:])
        assert "\ufeff" not in output
    # A text argument is the text as typed, a mark included.
    assert sentences_of(run_example(capsys, monkeypatch, "\ufeffHi."))[0].metadata["text"] == \
        "\ufeffHi."


def test_bytes_after_a_byte_order_mark_are_counted_as_read():
    stderr = refused(run_script("-", stdin=b"\xef\xbb\xbfOK \xff"))
    assert stderr == "annotate.py: standard input is not valid UTF-8 at byte offset 6 (byte 0xff)\n"
