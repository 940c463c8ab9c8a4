"""Writes model bundles and model indexes in the engine's on-disk formats.

Every test that needs a model builds it here, with small random weights from a fixed seed:
nothing is downloaded. A bundle directory holds ``manifest.json``, an assets JSON file, one
tensor file with the tensors back to back at aligned offsets, and optional artifact files; the
manifest records the SHA-256 of the assets, of the tensor file, of every tensor and of every
artifact. A model directory holds ``<resources_version>/<language>/index.json`` naming one
bundle per processor and package.

Hostile variants are made by passing ``edit``: a function that receives the manifest (or index)
as a dict just before it is written and may change it in place or return a replacement.
"""

from __future__ import annotations

import hashlib
import json
import os
from pathlib import Path
from typing import Any, Callable, Iterable, Mapping

import numpy as np

BUNDLE_FORMAT = "corvane-model-bundle"
INDEX_FORMAT = "corvane-model-index"
KESTRO_VERSION = "1.14.0"
RESOURCES_VERSION = "1.14.0"
DEFAULT_ALIGNMENT = 64

_NUMPY_DTYPE_NAMES = {
    np.dtype(np.bool_): "bool",
    np.dtype(np.uint8): "uint8",
    np.dtype(np.int8): "int8",
    np.dtype(np.int16): "int16",
    np.dtype(np.uint16): "uint16",
    np.dtype(np.float16): "float16",
    np.dtype(np.int32): "int32",
    np.dtype(np.uint32): "uint32",
    np.dtype(np.float32): "float32",
    np.dtype(np.int64): "int64",
    np.dtype(np.uint64): "uint64",
    np.dtype(np.float64): "float64",
    np.dtype(np.complex64): "complex64",
    np.dtype(np.complex128): "complex128",
}

Edit = Callable[[dict], "dict | None"]


def sha256_hex(data: bytes | memoryview) -> str:
    return hashlib.sha256(data).hexdigest()


def random_weights(rng: np.random.Generator, *shape: int, scale: float = 0.1) -> np.ndarray:
    """Float32 weights drawn uniformly from [-scale, scale)."""
    return rng.uniform(-scale, scale, size=shape).astype(np.float32)


def tensor_payload(value: Any) -> tuple[str, list[int], bytes]:
    """The bundle dtype name, shape and little-endian bytes of an array or torch tensor."""
    try:  # torch is optional here; bfloat16 exists only there
        import torch

        if isinstance(value, torch.Tensor):
            tensor = value.detach().cpu().contiguous()
            if tensor.dtype == torch.bfloat16:
                return "bfloat16", list(tensor.shape), tensor.view(torch.int16).numpy().tobytes()
            value = tensor.numpy()
    except ImportError:  # pragma: no cover
        pass
    array = np.asarray(value)
    if not array.flags.c_contiguous:  # ascontiguousarray alone would make a scalar 1-d
        array = np.ascontiguousarray(array)
    dtype = array.dtype.newbyteorder("<") if array.dtype.byteorder == ">" else array.dtype
    name = _NUMPY_DTYPE_NAMES.get(np.dtype(dtype.type))
    if name is None:
        raise TypeError(f"no bundle dtype for {array.dtype}")
    return name, list(array.shape), array.astype(dtype.newbyteorder("<"), copy=False).tobytes()


def _align(offset: int, alignment: int) -> int:
    return (offset + alignment - 1) // alignment * alignment


def _dump_json(path: Path, value: Any) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value, ensure_ascii=False, indent=1), encoding="utf-8")


def _apply(edit: Edit | None, document: dict) -> dict:
    if edit is None:
        return document
    replaced = edit(document)
    return document if replaced is None else replaced


def write_bundle(
    directory: str | os.PathLike,
    *,
    processor: str,
    assets: Any,
    tensors: Mapping[str, Any] | Iterable[tuple[str, Any]] = (),
    artifacts: Mapping[str, bytes | str | os.PathLike] = (),
    language: str = "en",
    package: str = "default",
    kestro_version: str = KESTRO_VERSION,
    resources_version: str = RESOURCES_VERSION,
    alignment: int = DEFAULT_ALIGNMENT,
    assets_path: str = "assets.json",
    tensor_file_path: str = "tensors.bin",
    edit: Edit | None = None,
) -> Path:
    """Writes one bundle into ``directory`` (created if needed) and returns its path.

    ``assets`` is the JSON value of the assets file. ``tensors`` maps names to numpy arrays or
    torch tensors, written in the given order. ``artifacts`` maps bundle-relative paths to file
    contents (bytes) or to files to copy.
    """
    root = Path(directory)
    root.mkdir(parents=True, exist_ok=True)

    assets_bytes = json.dumps(assets, ensure_ascii=False).encode("utf-8")
    (root / assets_path).parent.mkdir(parents=True, exist_ok=True)
    (root / assets_path).write_bytes(assets_bytes)

    items = list(tensors.items()) if isinstance(tensors, Mapping) else list(tensors)
    blob = bytearray()
    entries = []
    for name, value in items:
        dtype, shape, payload = tensor_payload(value)
        offset = _align(len(blob), alignment)
        blob.extend(b"\0" * (offset - len(blob)))
        blob.extend(payload)
        entries.append(
            {
                "name": name,
                "dtype": dtype,
                "shape": shape,
                "offset": offset,
                "nbytes": len(payload),
                "sha256": sha256_hex(payload),
            }
        )
    tensor_bytes = bytes(blob)
    (root / tensor_file_path).parent.mkdir(parents=True, exist_ok=True)
    (root / tensor_file_path).write_bytes(tensor_bytes)

    artifact_entries = []
    for relative, content in dict(artifacts).items():
        data = content if isinstance(content, (bytes, bytearray)) else Path(content).read_bytes()
        target = root / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        artifact_entries.append({"path": relative, "size": len(data), "sha256": sha256_hex(data)})

    manifest: dict[str, Any] = {
        "format": BUNDLE_FORMAT,
        "format_version": 1,
        "byte_order": "little",
        "language": language,
        "processor": processor,
        "package": package,
        "kestro_version": kestro_version,
        "resources_version": resources_version,
        "tensor_alignment": alignment,
        "assets": {"path": assets_path, "sha256": sha256_hex(assets_bytes)},
        "tensor_file": {
            "path": tensor_file_path,
            "size": len(tensor_bytes),
            "sha256": sha256_hex(tensor_bytes),
        },
    }
    if artifact_entries:
        manifest["artifacts"] = artifact_entries
    manifest["tensors"] = entries
    _dump_json(root / "manifest.json", _apply(edit, manifest))
    return root


def write_index(
    model_dir: str | os.PathLike,
    *,
    language: str,
    bundles: Iterable[tuple[str, str, str]],
    resources_version: str = RESOURCES_VERSION,
    edit: Edit | None = None,
) -> Path:
    """Writes ``model_dir/<resources_version>/<language>/index.json`` listing
    ``(processor, package, bundle path relative to the language directory)`` entries; returns
    the language directory."""
    language_dir = Path(model_dir) / resources_version / language
    index = {
        "format": INDEX_FORMAT,
        "format_version": 1,
        "resources_version": resources_version,
        "language": language,
        "bundles": [
            {"processor": processor, "package": package, "path": path}
            for processor, package, path in bundles
        ],
    }
    _dump_json(language_dir / "index.json", _apply(edit, index))
    return language_dir
