"""A Python rendering of the encoder's windowing, to compare the native encoder with the same
package run from Python.

Sequences of more than ``max_length`` subword ids run in windows of at most ``max_length`` ids
starting ``stride`` apart; every subword keeps the row of the first window that holds it, and
every word the row of its last subword.
"""

from __future__ import annotations

from typing import Callable, Sequence

import numpy as np


def window_stride(max_length: int) -> int:
    return max(max_length - 20 if max_length > 20 else 0, max_length // 2)


def window_bounds(length: int, max_length: int) -> list[tuple[int, int]]:
    """The [start, end) id ranges that one sequence runs in."""
    if length <= max_length:
        return [(0, length)]
    stride = window_stride(max_length)
    if stride < 5:
        raise ValueError("transformer model_max_length is too small for overlapping slices")
    bounds = []
    start = 0
    while True:
        end = min(length, start + max_length)
        bounds.append((start, end))
        if end == length:
            return bounds
        start += stride


def subword_rows(run: Callable[[list[int]], np.ndarray], ids: Sequence[int], max_length: int) -> np.ndarray:
    """One row per id: ``run`` maps the ids of one window to its [ids, hidden] rows."""
    pieces = []
    filled = 0
    for start, end in window_bounds(len(ids), max_length):
        rows = run(list(ids[start:end]))
        pieces.append(rows[filled - start:])
        filled = end
    return np.concatenate(pieces)


def word_rows(rows: np.ndarray, word_ids: Sequence[int], words: int, keep_endpoints: bool) -> np.ndarray:
    """The row of each word's last subword, with the first and last rows around them when
    ``keep_endpoints``."""
    last = {word: i for i, word in enumerate(word_ids) if word >= 0}
    index = [last[word] for word in range(words)]
    if keep_endpoints:
        index = [0, *index, len(rows) - 1]
    return rows[index]
