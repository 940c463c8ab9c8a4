"""Hostile variants of a good model bundle, for the fuzz test of every model.

A ``Mutation`` changes one thing of a bundle's content (``model_fixtures.ModelContent``) or of
its manifest (through bundle_writer's ``edit`` hook): a configuration value made huge,
negative, zero or of the wrong JSON type; a vocabulary entry dropped or duplicated, or an id
past the end of a vocabulary; a string that is not UTF-8; a tensor dropped, reshaped, stored in
another element type or filled with NaN; a manifest entry whose shape and element type say
something else about the same bytes, or that lies about them.

``mutations`` lists every mutation a content admits, in a fixed order; ``sample`` draws a
selection with a fixed seed that takes the kinds in turn, so that a small sample still holds
every kind.
"""

from __future__ import annotations

import math
import random
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator

import numpy as np

from fixtures.model_fixtures import ModelContent

KINDS = ("config", "vocabulary", "assets", "utf8", "tensor-shape", "tensor-dtype",
         "tensor-values", "manifest")

# A string that a mutation writes where the bundle is to hold bytes that are not UTF-8; the
# bytes replace it in the written files (JSON writers only write valid text).
RAW_MARKER = "raw-bytes-marker-5e1f"
INVALID_UTF8 = (b"\xff", b"ab\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"x\x80y")

HUGE = (2**31, 2**62, 2**63 - 1)
NEGATIVE = (-1, -(2**63))
WRONG_TYPES = ("7", 1.5, [], {}, None, True)

# Containers with more members than this are mutated at a few members only (first, second,
# middle, last): their other members are alike.
SPREAD_LIMIT = 6


@dataclass(frozen=True)
class Mutation:
    kind: str
    description: str
    content: Callable[[ModelContent], None] | None = None
    manifest: Callable[[dict], None] | None = None
    raw: bytes | None = None
    files: Callable[[Path], None] | None = None  # changes the written bundle's files

    def write(self, base: ModelContent, directory: str | Path) -> Path:
        """Writes the mutated bundle of ``base`` (left unchanged) into ``directory``."""
        content = base.copy()
        if self.content is not None:
            self.content(content)
        path = content.write(directory, edit=self.manifest)
        if self.raw is not None:
            found = False
            for file in path.iterdir():
                data = file.read_bytes()
                if RAW_MARKER.encode() in data:
                    file.write_bytes(data.replace(RAW_MARKER.encode(), self.raw))
                    found = True
            assert found, self.description
        if self.files is not None:
            self.files(path)
        return path


def mutations(content: ModelContent) -> list[Mutation]:
    """Every mutation of the content, in a fixed order."""
    found = list(_asset_mutations(content.assets))
    for name, value in content.tensors.items():
        found.extend(_tensor_mutations(name, _as_array(value)))
    found.extend(_manifest_mutations(content))
    return found


def sample(found: list[Mutation], count: int | None, seed: str) -> list[Mutation]:
    """``count`` of the mutations (all when None), the kinds taken in turn, each kind's
    mutations in an order shuffled with ``seed``."""
    if count is None or count >= len(found):
        return list(found)
    rng = random.Random(seed)
    queues = []
    for kind in KINDS:
        of_kind = [m for m in found if m.kind == kind]
        rng.shuffle(of_kind)
        queues.append(of_kind)
    chosen: list[Mutation] = []
    while len(chosen) < count:
        for queue in queues:
            if queue and len(chosen) < count:
                chosen.append(queue.pop())
    return chosen


# -- assets ----------------------------------------------------------------------------------


def _spread(items: list) -> list:
    if len(items) <= SPREAD_LIMIT:
        return items
    return [items[i] for i in sorted({0, 1, len(items) // 2, len(items) - 1})]


def _nodes(value: Any, path: tuple = ()) -> Iterator[tuple[tuple, Any]]:
    yield path, value
    if isinstance(value, dict):
        items = list(value.items())
    elif isinstance(value, list):
        items = list(enumerate(value))
    else:
        return
    for key, child in _spread(items):
        yield from _nodes(child, path + (key,))


def _is_table(value: Any) -> bool:
    """A vocabulary-like container: strings by position, or ids or strings by unit."""
    if isinstance(value, list):
        return len(value) >= 2 and all(isinstance(v, str) for v in value)
    if isinstance(value, dict):
        values = list(value.values())
        return len(values) >= 2 and (all(type(v) is int for v in values)
                                     or all(isinstance(v, str) for v in values))
    return False


def _dotted(path: tuple) -> str:
    text = "assets"
    for key in path:
        text += f"[{key}]" if isinstance(key, int) else f".{key}"
    return text


def _node_at(root: Any, path: tuple) -> Any:
    for key in path:
        root = root[key]
    return root


def _replace(path: tuple, value: Any) -> Callable[[ModelContent], None]:
    def edit(content: ModelContent) -> None:
        if not path:
            content.assets = value
        else:
            _node_at(content.assets, path[:-1])[path[-1]] = value
    return edit


def _change(path: tuple, change: Callable[[Any], Any]) -> Callable[[ModelContent], None]:
    """Replaces the container at ``path`` by ``change(a copy of it)``."""
    def edit(content: ModelContent) -> None:
        node = _node_at(content.assets, path)
        _replace(path, change(type(node)(node)))(content)
    return edit


def _rename_key(path: tuple, key: str, new: str) -> Callable[[ModelContent], None]:
    def edit(content: ModelContent) -> None:
        node = _node_at(content.assets, path)
        _replace(path, {(new if k == key else k): v for k, v in node.items()})(content)
    return edit


def _scalar_replacements(value: Any) -> list:
    if isinstance(value, bool):
        candidates = [0, 1, "true", None, [], 2**62]
    elif isinstance(value, int):
        candidates = [0, *HUGE, *NEGATIVE, *WRONG_TYPES]
    elif isinstance(value, float):
        candidates = [0.0, -1.0, 1e300, -1e300, 2**62, "x", [], None, True]
    elif isinstance(value, str):
        candidates = ["", "x" * 10_000, 7, [], None]
    elif value is None:
        candidates = [0, -1, 2**62, "x", True, [], {}]
    else:
        return []
    return [c for c in candidates if not (type(c) is type(value) and c == value)]


def _container_changes(value: Any) -> list[tuple[str, Callable[[Any], Any]]]:
    changes: list[tuple[str, Callable[[Any], Any]]] = []
    if isinstance(value, list):
        if value:
            changes += [("without its first entry", lambda v: v[1:]),
                        ("without its last entry", lambda v: v[:-1]),
                        ("with its first entry twice", lambda v: v[:1] + v),
                        ("with its last entry twice", lambda v: v + v[-1:])]
        changes += [("empty", lambda v: []), ("an object", lambda v: {}), ("a string", lambda v: "x")]
    elif isinstance(value, dict):
        if value:
            first, last = next(iter(value)), list(value)[-1]
            changes += [(f"without {first!r}", lambda v, k=first: {a: b for a, b in v.items() if a != k}),
                        (f"without {last!r}", lambda v, k=last: {a: b for a, b in v.items() if a != k})]
            if all(type(v) is int for v in value.values()):
                top = max(value.values())
                changes += [
                    (f"with a second unit of {first!r}'s id", lambda v, k=first: {**v, "dup-unit": v[k]}),
                    (f"with {last!r} at {first!r}'s id", lambda v, a=first, b=last: {**v, b: v[a]}),
                    ("with a unit one past the last id", lambda v, t=top: {**v, "past-unit": t + 1}),
                    ("with a unit at id 2**40", lambda v: {**v, "far-unit": 2**40}),
                    ("with a unit at id -7", lambda v: {**v, "negative-unit": -7}),
                ]
        changes += [("empty", lambda v: {}), ("an array", lambda v: []), ("a number", lambda v: 1)]
    return changes


def _asset_mutations(assets: Any) -> Iterator[Mutation]:
    yield Mutation("assets", "assets = []", _replace((), []))
    for path, value in _nodes(assets):
        if not path:
            continue
        parent = _node_at(assets, path[:-1])
        in_config = "config" in path
        in_table = _is_table(parent) or _is_table(value)
        kind = "config" if in_config else "vocabulary" if in_table else "assets"
        where = _dotted(path)
        for replacement in _scalar_replacements(value):
            shown = repr(replacement) if not isinstance(replacement, str) or len(replacement) < 20 \
                else f"'x' * {len(replacement)}"
            yield Mutation(kind, f"{where} = {shown}", _replace(path, replacement))
        for what, change in _container_changes(value):
            yield Mutation("vocabulary" if _is_table(value) else kind, f"{where} {what}",
                           _change(path, change))
        raw = INVALID_UTF8[len(where) % len(INVALID_UTF8)]
        if isinstance(value, str):
            yield Mutation("utf8", f"{where} = {raw!r}", _replace(path, RAW_MARKER), raw=raw)
        if isinstance(parent, dict):
            yield Mutation("utf8", f"{_dotted(path[:-1])} key {path[-1]!r} = {raw!r}",
                           _rename_key(path[:-1], path[-1], RAW_MARKER), raw=raw)


# -- tensors ---------------------------------------------------------------------------------


def _as_array(value: Any) -> np.ndarray:
    if isinstance(value, np.ndarray):
        return value
    return value.float().numpy()  # a torch bfloat16 tensor


def _set_tensor(name: str, make: Callable[[], Any] | None) -> Callable[[ModelContent], None]:
    def edit(content: ModelContent) -> None:
        if make is None:
            content.tensors.pop(name)
        else:
            content.tensors[name] = make()
    return edit


def _bfloat16(array: np.ndarray):
    import torch

    return torch.from_numpy(np.ascontiguousarray(array, dtype=np.float32)).to(torch.bfloat16)


def _tensor_mutations(name: str, array: np.ndarray) -> Iterator[Mutation]:
    yield Mutation("tensor-shape", f"tensor {name!r} dropped", _set_tensor(name, None))
    shape = array.shape
    shapes: list[tuple[str, Callable[[], np.ndarray]]] = [
        ("with a leading dimension of 1", lambda: array[None]),
        ("as a scalar", lambda: np.asarray(array.reshape(-1)[:1].reshape(()) if array.size else 0,
                                            dtype=array.dtype)),
    ]
    if array.ndim >= 1:
        shapes += [
            ("with one more row", lambda: np.concatenate([array, array[:1] if shape[0] else
                                                          np.zeros((1, *shape[1:]), array.dtype)])),
            ("with no rows", lambda: array[:0]),
        ]
        if shape[0] > 1:
            shapes.append(("with one row less", lambda: array[:-1]))
    if array.ndim >= 2:
        shapes += [("flattened", lambda: array.reshape(-1)),
                   ("without its last dimension", lambda: np.ascontiguousarray(array[..., 0])),
                   ("with one more column", lambda: np.concatenate([array, array[..., :1]], axis=-1))]
        if shape != shape[::-1]:
            shapes.append(("with its dimensions reversed", lambda: array.reshape(shape[::-1])))
    for what, make in shapes:
        yield Mutation("tensor-shape", f"tensor {name!r} {what}", _set_tensor(name, make))
    for dtype in ("float64", "float16", "int64", "int32", "int8", "uint8", "bool", "uint16",
                  "complex64"):
        yield Mutation("tensor-dtype", f"tensor {name!r} stored as {dtype}",
                       _set_tensor(name, lambda d=dtype: array.astype(d)))
    yield Mutation("tensor-dtype", f"tensor {name!r} stored as bfloat16",
                   _set_tensor(name, lambda: _bfloat16(array)))
    if array.dtype.kind == "f" and array.size:
        for what, fill in (("NaN", math.nan), ("infinity", math.inf), ("-infinity", -math.inf),
                           ("3e38", 3e38)):
            yield Mutation("tensor-values", f"tensor {name!r} filled with {what}",
                           _set_tensor(name, lambda f=fill: np.full_like(array, f)))
        yield Mutation("tensor-values", f"tensor {name!r} with one NaN",
                       _set_tensor(name, lambda: np.where(np.arange(array.size).reshape(shape) == 0,
                                                          np.float32(math.nan), array).astype(array.dtype)))
    if array.dtype.kind in "iu" and array.size:
        for fill in (-1, 2**40):
            yield Mutation("tensor-values", f"tensor {name!r} filled with {fill}",
                           _set_tensor(name, lambda f=fill: np.full_like(array, f)))


# -- the manifest ----------------------------------------------------------------------------


def _entry_edit(name: str, change: Callable[[dict, dict], None]) -> Callable[[dict], None]:
    """An edit of the manifest entry of tensor ``name``: ``change(entry, manifest)``."""
    def edit(manifest: dict) -> None:
        for entry in manifest["tensors"]:
            if entry["name"] == name:
                change(entry, manifest)
                return
        raise AssertionError(f"no manifest entry {name!r}")
    return edit


def _reinterpretations(dtype: str, shape: tuple) -> Iterator[tuple[str, list[int]]]:
    """Element types and shapes under which the same bytes are read differently."""
    size = np.dtype(dtype).itemsize if dtype != "bfloat16" else 2
    last = shape[-1] if shape else 1
    head = list(shape[:-1])
    for other, width in (("int32", 4), ("uint32", 4), ("float32", 4), ("float16", 2),
                         ("bfloat16", 2), ("int16", 2), ("int8", 1), ("uint8", 1), ("bool", 1),
                         ("float64", 8), ("int64", 8)):
        if other == dtype:
            continue
        if width <= size:
            yield other, head + [last * (size // width)]
        elif last * size % width == 0:
            yield other, head + [last * size // width]


def _manifest_mutations(content: ModelContent) -> Iterator[Mutation]:
    names = list(content.tensors)
    for name in _spread(names):
        value = content.tensors[name]
        array = _as_array(value)
        dtype = "bfloat16" if not isinstance(value, np.ndarray) else str(array.dtype)
        for other, shape in _reinterpretations(dtype, array.shape):
            yield Mutation("tensor-dtype", f"manifest reads tensor {name!r} as {other} {shape}",
                           manifest=_entry_edit(name, lambda e, _, o=other, s=shape:
                                                e.update(dtype=o, shape=s)))
        if array.ndim >= 2:
            for what, new in (("flattened", [int(array.size)]),
                              ("reversed", list(array.shape[::-1])),
                              ("with a leading 1", [1, *array.shape])):
                if new == list(array.shape):  # a square matrix reversed
                    continue
                yield Mutation("tensor-shape", f"manifest shape of {name!r} {what} (same bytes)",
                               manifest=_entry_edit(name, lambda e, _, s=new: e.update(shape=s)))
        lies = [
            ("shape [2**62, 2**62]", lambda e, _: e.update(shape=[2**62, 2**62])),
            ("a negative dimension", lambda e, _: e.update(shape=[-1, *e["shape"][1:]])),
            ("one element more than its bytes", lambda e, _: e.update(shape=[*e["shape"][:-1], (e["shape"] or [1])[-1] + 1])),
            ("an offset past the tensor file", lambda e, m: e.update(offset=m["tensor_file"]["size"] + 64)),
            ("an offset of 2**62", lambda e, _: e.update(offset=2**62)),
            ("nbytes 2**63 - 1", lambda e, _: e.update(nbytes=2**63 - 1)),
            ("dtype 'float128'", lambda e, _: e.update(dtype="float128")),
            ("dtype 7", lambda e, _: e.update(dtype=7)),
            ("the name of another tensor", lambda e, m: e.update(name=m["tensors"][0]["name"] if m["tensors"][0] is not e else m["tensors"][-1]["name"])),
            ("an empty name", lambda e, _: e.update(name="")),
            ("no shape", lambda e, _: e.pop("shape")),
            ("shape 'x'", lambda e, _: e.update(shape="x")),
        ]
        for what, change in lies:
            yield Mutation("manifest", f"manifest entry {name!r} with {what}",
                           manifest=_entry_edit(name, change))
        raw = INVALID_UTF8[len(name) % len(INVALID_UTF8)]
        yield Mutation("utf8", f"manifest name of {name!r} = {raw!r}",
                       manifest=_entry_edit(name, lambda e, _: e.update(name=RAW_MARKER)), raw=raw)
    yield from _artifact_mutations(content)
    others = [kind for kind in ("sentiment", "ner", "tokenize") if kind != content.processor]
    for key, value in (("tensor_alignment", 0), ("tensor_alignment", 3), ("tensor_alignment", 2**62),
                       ("format_version", 2), ("byte_order", "big"), ("processor", others[0]),
                       ("processor", others[1]), ("language", ""), ("tensors", {}), ("tensors", None),
                       ("assets", {"path": "../assets.json"}), ("assets", {"path": "missing.json"}),
                       ("tensor_file", {"path": "tensors.bin", "size": 2**62})):
        yield Mutation("manifest", f"manifest {key} = {value!r}",
                       manifest=lambda m, k=key, v=value: m.update({k: v}))
    if names:
        yield Mutation("manifest", "manifest without tensors",
                       manifest=lambda m: m.update(tensors=[]))
    yield Mutation("utf8", "manifest language = b'\\xff'",
                   manifest=lambda m: m.update(language=RAW_MARKER), raw=b"\xff")


def _artifact_files(path: Path) -> list[Path]:
    import json

    manifest = json.loads((path / "manifest.json").read_text(encoding="utf-8"))
    return [path / entry["path"] for entry in manifest.get("artifacts", [])]


def _rewrite_artifacts(change: Callable[[bytes], bytes]) -> Callable[[Path], None]:
    def rewrite(path: Path) -> None:
        for file in _artifact_files(path):
            file.write_bytes(change(file.read_bytes()))
    return rewrite


def _artifact_mutations(content: ModelContent) -> Iterator[Mutation]:
    """A bundle's artifact files (a compiled transformer) cut short, emptied or replaced, and
    manifest entries that lie about them."""
    if not _has_artifacts(content):
        return
    for what, change in (("cut to half its bytes", lambda data: data[:len(data) // 2]),
                         ("empty", lambda data: b""),
                         ("a zip archive of nothing", lambda data: b"PK\x05\x06" + bytes(18))):
        yield Mutation("manifest", f"artifact file {what}", files=_rewrite_artifacts(change))
    for what, change in (("a path outside the bundle", lambda a: a.update(path="../" + a["path"])),
                         ("a size of 2**62", lambda a: a.update(size=2**62)),
                         ("no path", lambda a: a.pop("path"))):
        yield Mutation("manifest", f"manifest artifact entry with {what}",
                       manifest=lambda m, c=change: c(m["artifacts"][0]))
    yield Mutation("manifest", "manifest without artifacts", manifest=lambda m: m.pop("artifacts"))


def _has_artifacts(content: ModelContent) -> bool:
    # A coreference content holds its compiled package apart and adds it when written.
    return bool(content.artifacts) or getattr(content, "package", None) is not None
