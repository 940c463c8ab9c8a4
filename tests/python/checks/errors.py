"""Errors as callers see them: the fixed message is str(exc), word for word; what the engine knows
beyond it (the place, the valid choices) rides along in the exception's notes.

pytest.raises(match=...) searches the message and the notes together, so a pattern anchored at
both ends fails once an error carries notes; these helpers compare each on its own."""

from __future__ import annotations

import contextlib
import re

import pytest


@contextlib.contextmanager
def raises_exactly(error_type, message: str):
    """Expects `error_type` whose str() is exactly `message`; yields pytest's ExceptionInfo."""
    with pytest.raises(error_type) as caught:
        yield caught
    assert str(caught.value) == message


def notes_of(error: BaseException) -> list[str]:
    return list(getattr(error, "__notes__", []))


def json_paths_of(error: BaseException) -> list[str]:
    """The paths of the error's "JSON path: ..." notes (a loader's message named less)."""
    return [note.removeprefix("JSON path: ") for note in notes_of(error)
            if note.startswith("JSON path: ")]


def assert_note(error: BaseException, pattern: str) -> None:
    """One of the error's notes matches `pattern` (re.fullmatch)."""
    notes = notes_of(error)
    assert any(re.fullmatch(pattern, note) for note in notes), (pattern, notes)


@contextlib.contextmanager
def raises_message(error_type, pattern: str):
    """Expects `error_type` whose str() matches `pattern` (re.search), the notes left out."""
    with pytest.raises(error_type) as caught:
        yield caught
    assert re.search(pattern, str(caught.value)), (pattern, str(caught.value))
