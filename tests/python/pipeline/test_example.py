"""The example script and the models it generates: only the bundles of the processors it runs,
presentable annotations (no special vocabulary unit as a tag, a feature or a relation, and
"root" only under the root), output that is a whole CoNLL-U file, a user's own text and model
directory, and the run script that sets up and starts it."""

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
from fixtures.end_to_end_texts import mixed_texts
from fixtures.pipeline_models import BUNDLES, write_pipeline_models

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


def run_example(capsys, monkeypatch, *argv, stdin: str = ""):
    monkeypatch.setattr("sys.stdin", io.StringIO(stdin))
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
    assert str(missing.value).startswith("annotate.py: ModelBundleError: ")
    assert "mwt" in str(missing.value)


def test_the_example_says_its_models_are_untrained(capsys, monkeypatch):
    with pytest.raises(SystemExit) as done:
        run_example(capsys, monkeypatch, "--help")
    assert done.value.code == 0
    text = " ".join(capsys.readouterr().out.split())
    assert "untrained" in text and "--model-dir" in text and "standard input" in text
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
