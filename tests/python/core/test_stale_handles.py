"""Handles made before their document was rebuilt in place, or before the empty words added after
its build were removed again, may point past the end of a column. Every read and write through
them must fail cleanly, never read outside the columns. Each handle type runs in its own
interpreter, so that a crash shows as a failed test instead of ending the test run."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import BUILD_DIR

PRELUDE = """
import _corvane, _corvane_testing

def rich():
    return _corvane.Document.from_dict([
        [{"id": 1, "text": "a", "ner": "B-X"}, {"id": (2, 3), "text": "bc"}, {"id": 2, "text": "b"},
         {"id": 3, "text": "c", "ner": "E-X", "head": 1, "deprel": "dep"},
         {"id": (3, 1), "text": "e"}],
        [{"id": 1, "text": "d", "head": 0, "deprel": "root"}, {"id": 2, "text": "f"}],
    ])

def use_everything(obj):
    '''Reads every property, calls every method that takes no argument and writes every
    writable property back; returns the outcomes that were failures.'''
    failures = []
    cls = type(obj)
    for name in sorted(dir(cls)):
        if name.startswith("_") and name not in ("__len__", "__iter__", "__repr__", "__reversed__"):
            continue
        attribute = getattr(cls, name)
        try:
            value = getattr(obj, name)
            if callable(value) and not isinstance(attribute, property):
                value = value()
                if name in ("__iter__", "__reversed__"):
                    list(value)
            if isinstance(attribute, property) and attribute.fset is not None:
                setattr(obj, name, value if value not in (None, "") else "x")
        except TypeError:
            pass  # a method that needs arguments
        except Exception as error:  # noqa: BLE001
            failures.append((name, type(error).__name__, str(error)))
    return failures

def report(failures, messages, allowed_type="IndexError"):
    bad = [f for f in failures if f[1] not in (allowed_type, "IndexError") or f[2] not in messages]
    assert not bad, bad
    assert failures, "no read failed"
    print(len(failures))
"""

CASES = {
    "sentence": """
        doc = rich(); stale = doc.sentences[1]
        _corvane_testing.rebuild_with_one_word(doc)
        report(use_everything(stale), {"invalid sentence view"})
        assert stale.index == 1
    """,
    "token": """
        doc = rich(); stale = doc.iter_tokens()[2]
        _corvane_testing.rebuild_with_one_word(doc)
        report(use_everything(stale), {"invalid token view"})
    """,
    "word": """
        doc = rich(); stale = doc.sentences[1].words[1]
        _corvane_testing.rebuild_with_one_word(doc)
        report(use_everything(stale), {"invalid word view"})
    """,
    "empty word": """
        doc = rich()
        _corvane_testing.add_empty_word(doc, 1, 2, 1, "z")
        stale = doc.sentences[1].empty_words[0]
        assert stale.id == (2, 1)
        _corvane_testing.remove_added_empty_words(doc)
        report(use_everything(stale), {"invalid word view"})
        assert len(doc.sentences[1].empty_words) == 0 and doc.sentences[0].empty_words[0].text == "e"
    """,
    "root word": """
        doc = rich(); stale = doc.sentences[1].dependencies[0][0]
        _corvane_testing.rebuild_with_one_word(doc)
        report(use_everything(stale), {"invalid sentence view", "the synthetic ROOT word is immutable"},
               "RuntimeError")
    """,
    "span": """
        doc = rich(); stale = doc.ents[0]
        _corvane_testing.rebuild_with_one_word(doc)
        report(use_everything(stale), {"invalid span view"})
    """,
    "sentence sequence": """
        doc = rich(); stale = doc.sentences; iterator = iter(stale); next(iterator)
        _corvane_testing.rebuild_with_one_word(doc)
        report(use_everything(stale) + use_everything(stale[::-1]) + use_everything(iterator),
               {"invalid sentence view"})
        assert len(stale) == 2 and stale[0].words[0].text == "a"
    """,
    "token sequence": """
        doc = rich(); stale = doc.iter_tokens()
        _corvane_testing.rebuild_with_one_word(doc)
        report(use_everything(stale) + use_everything(stale[1:]), {"invalid token view"})
    """,
    "word sequence": """
        doc = rich(); stale = doc.sentences[0].all_words; strided = doc.iter_words()
        _corvane_testing.rebuild_with_one_word(doc)
        report(use_everything(stale) + use_everything(strided[::-2]), {"invalid word view"})
        try:
            stale[2] in stale
        except IndexError:
            pass
    """,
    "span sequence": """
        doc = rich(); stale = doc.sentences[0].ents
        _corvane_testing.rebuild_with_one_word(doc)
        report(use_everything(stale), {"invalid span view"})
    """,
    "document views of a stale sentence": """
        doc = rich(); stale = doc.sentences[1]; tokens = stale.tokens; words = stale.all_words
        _corvane_testing.rebuild_with_one_word(doc)
        report(use_everything(tokens) + use_everything(words), {"invalid token view", "invalid word view"})
        assert doc.to_dict() == [[{"id": 1, "text": "a"}]]
    """,
}


@pytest.mark.parametrize("case", CASES)
def test_stale_handles_fail_cleanly(case):
    code = PRELUDE + textwrap.dedent(CASES[case])
    env_path = f"{BUILD_DIR / 'python'}:{Path(__file__).resolve().parent}"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env={"PYTHONPATH": env_path, "PATH": "/usr/bin:/bin"}, timeout=120)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout.split()[-1]) > 0
