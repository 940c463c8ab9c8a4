"""Hostile bundles for every model: each model's good bundle is mutated (bundle_mutations.py),
and every mutated bundle is loaded and run on a few inputs (hostile_models.py) in a child
process with a deadline and a bounded address space (isolated_runs.py). A case passes when every
step either works or raises one of the model's own error types, ModelBundleError, or a standard
error the model documents (with a message of the documented form), with a message; it fails on
a signal, an exit, a hang, an allocation beyond the bound, or any other error.

The selection is fixed by the seed. CORVANE_FUZZ_CASES sets the number of cases per model
("all" runs every mutation, up to a few thousand per model), CORVANE_FUZZ_SEED another seed and
CORVANE_FUZZ_TIMEOUT the seconds a case may take.
"""

from __future__ import annotations

import ctypes
import os
import re
import time
from pathlib import Path

import pytest

from bundle_mutations import KINDS, mutations, sample
from conftest import BUILD_DIR
from hostile_models import ROWS, ModelRow
from isolated_runs import CaseResult, HarnessError, Limits, run_cases

CASES = os.environ.get("CORVANE_FUZZ_CASES", "48")
CASES_PER_MODEL = None if CASES == "all" else int(CASES)
SEED = os.environ.get("CORVANE_FUZZ_SEED", "hostile-bundles-1")
LIMITS = Limits(timeout=float(os.environ.get("CORVANE_FUZZ_TIMEOUT", "60")))


def judge(row: ModelRow, result: CaseResult) -> str | None:
    """What is wrong with a case's result, or None."""
    if result.status != "ran":
        return f"{result.status}: {result.detail}"
    allowed = {"ModelBundleError", *row.errors}
    for step, error, message in result.steps:
        if error is None:
            continue
        if error == "MemoryError" or "allocate" in message.lower():
            return f"{step}: allocation beyond the bound ({error}: {message})"
        if error not in allowed and not any(error == name and re.search(pattern, message)
                                            for name, pattern in row.standard_errors):
            return f"{step} raised {error}: {message}"
        if not message.strip():
            return f"{step} raised {error} without a message"
    return None


def bundle_bytes(path: Path) -> dict[str, bytes]:
    return {file.name: file.read_bytes() for file in sorted(path.iterdir())}


def share_unchanged_files(path: Path, base: Path) -> None:
    """Replaces each file of the case that equals the good bundle's by a link to it: a compiled
    transformer is megabytes, and a full run writes a thousand cases."""
    for file in path.iterdir():
        original = base / file.name
        if original.is_file() and file.read_bytes() == original.read_bytes():
            file.unlink()
            os.link(original, file)


@pytest.mark.parametrize("name", sorted(ROWS))
def test_hostile_bundles_work_or_raise_the_models_errors(name, tmp_path):
    row = ROWS[name]
    content = row.content(tmp_path / "generated")
    base = content.write(tmp_path / "base")
    chosen = sample(mutations(content), CASES_PER_MODEL, f"{SEED}:{name}")
    assert {m.kind for m in chosen} == set(KINDS)
    cases = []
    for index, mutation in enumerate(chosen):
        path = mutation.write(content, tmp_path / f"case{index}")
        assert bundle_bytes(path) != bundle_bytes(base), mutation.description
        share_unchanged_files(path, base)
        cases.append((index, path))

    results = run_cases("hostile_models:ROWS", name, base, cases, BUILD_DIR, LIMITS)

    assert sorted(results) == list(range(len(chosen)))
    problems = [f"case {i} ({chosen[i].kind}) {chosen[i].description}: {problem}"
                for i, result in sorted(results.items()) if (problem := judge(row, result))]
    assert not problems, "\n".join(problems)
    # The mutations must not all be refused at loading: some bundles still run to the end.
    ran = sum(all(error is None for _, error, _ in r.steps) for r in results.values())
    assert ran >= max(1, len(chosen) // 20), f"only {ran} of {len(chosen)} mutated bundles ran"


# -- the harness itself ------------------------------------------------------------------------

PROBE_HEADROOM = 64 << 20


class ProbeRow(ModelRow):
    """A stand-in model whose "loading" does what the bundle directory's file ``behaviour``
    says: work, refuse, crash, hang or allocate past the bound."""

    def load(self, corvane, path):
        behaviour = (Path(path) / "behaviour").read_text()
        if behaviour == "refuse":
            raise corvane.LangIDModelError("the probe refuses this bundle")
        if behaviour == "refuse-silently":
            raise corvane.LangIDModelError("")
        if behaviour == "other-error":
            raise KeyError("probe")
        if behaviour == "documented-standard-error":
            raise ValueError("documented failure of the probe")
        if behaviour == "undocumented-standard-error":
            raise ValueError("the probe failed")
        if behaviour == "abort":
            os.abort()
        if behaviour == "segfault":
            ctypes.string_at(0)
        if behaviour == "hang":
            time.sleep(600)
        if behaviour == "allocate":
            bytearray(4 * PROBE_HEADROOM)
        return behaviour


PROBE_ROWS = {"probe": ProbeRow("", None, lambda corvane: [("run", lambda p: None)],
                                ("LangIDModelError",), (("ValueError", "^documented"),))}


def test_the_harness_blames_each_failure_on_its_case_and_runs_the_cases_after_it(tmp_path):
    behaviours = ["work", "abort", "work", "segfault", "refuse", "hang", "allocate",
                  "other-error", "refuse-silently", "documented-standard-error",
                  "undocumented-standard-error", "work"]
    paths = []
    for index, behaviour in enumerate(["work"] + behaviours):
        directory = tmp_path / str(index)
        directory.mkdir()
        (directory / "behaviour").write_text(behaviour)
        paths.append(directory)
    limits = Limits(timeout=5.0, headroom=PROBE_HEADROOM)
    results = run_cases("test_hostile_bundles:PROBE_ROWS", "probe", paths[0],
                        list(enumerate(paths[1:])), BUILD_DIR, limits)
    row = PROBE_ROWS["probe"]
    verdicts = [judge(row, results[i]) for i in range(len(behaviours))]
    for index, behaviour in enumerate(behaviours):
        verdict = verdicts[index]
        if behaviour in ("work", "refuse", "documented-standard-error"):
            assert verdict is None, (behaviour, verdict)
        else:
            assert verdict is not None, behaviour
    assert "SIGABRT" in verdicts[1] and "SIGSEGV" in verdicts[3]
    assert verdicts[5].startswith("hang")
    assert "allocation beyond the bound (MemoryError" in verdicts[6]
    assert "raised KeyError" in verdicts[7]
    assert "without a message" in verdicts[8]
    assert verdicts[10] == "load raised ValueError: the probe failed"
    assert [results[i].steps for i in (0, 11)] == [[["load", None, ""], ["run", None, ""]]] * 2


def test_a_good_bundle_that_fails_stops_the_harness(tmp_path):
    (tmp_path / "behaviour").write_text("other-error")
    with pytest.raises(HarnessError, match="good probe bundle fails"):
        run_cases("test_hostile_bundles:PROBE_ROWS", "probe", tmp_path, [(0, tmp_path)],
                  BUILD_DIR, Limits(timeout=5.0))
