"""Editing nested JSON-like values in place, for tests that break one member of a bundle's assets."""

from __future__ import annotations

from typing import Any, Sequence

# The value that removes a member instead of setting it.
DELETE = object()


def set_path(node: Any, path: Sequence, value: Any) -> None:
    """Sets node[path[0]][path[1]]... to value; a value of DELETE removes the member."""
    *parents, last = path
    for key in parents:
        node = node[key]
    if value is DELETE:
        del node[last]
    else:
        node[last] = value
