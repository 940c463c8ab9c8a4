"""The fixture writer must produce exactly the on-disk formats the engine reads."""

import hashlib
import json

import numpy as np
import pytest
import torch

from fixtures.bundle_writer import random_weights, write_bundle, write_index


def test_bundle_layout_offsets_and_checksums(tmp_path):
    rng = np.random.default_rng(0)
    weights = random_weights(rng, 3, 5)
    ids = np.arange(7, dtype=np.int64)
    half = torch.linspace(-1, 1, 3, dtype=torch.bfloat16)
    root = write_bundle(
        tmp_path / "b",
        processor="pos",
        assets={"config": {"hidden_dim": 5}},
        tensors={"w": weights, "ids": ids, "half": half, "empty": np.zeros((0, 4), np.float32)},
        artifacts={"sub/pkg.pt2": b"archive"},
        alignment=16,
    )
    manifest = json.loads((root / "manifest.json").read_text())
    assert list(manifest) == [
        "format", "format_version", "byte_order", "language", "processor", "package",
        "kestro_version", "resources_version", "tensor_alignment", "assets", "tensor_file",
        "artifacts", "tensors",
    ]
    blob = (root / manifest["tensor_file"]["path"]).read_bytes()
    assert manifest["tensor_file"]["size"] == len(blob)
    assert manifest["tensor_file"]["sha256"] == hashlib.sha256(blob).hexdigest()
    assets = (root / manifest["assets"]["path"]).read_bytes()
    assert manifest["assets"]["sha256"] == hashlib.sha256(assets).hexdigest()
    assert json.loads(assets) == {"config": {"hidden_dim": 5}}

    entries = {entry["name"]: entry for entry in manifest["tensors"]}
    assert [e["name"] for e in manifest["tensors"]] == ["w", "ids", "half", "empty"]
    previous_end = 0
    for entry in manifest["tensors"]:
        assert entry["offset"] % 16 == 0 and entry["offset"] >= previous_end
        previous_end = entry["offset"] + entry["nbytes"]
        chunk = blob[entry["offset"]:previous_end]
        assert entry["sha256"] == hashlib.sha256(chunk).hexdigest()
    assert (entries["w"]["dtype"], entries["w"]["shape"], entries["w"]["nbytes"]) == ("float32", [3, 5], 60)
    w = entries["w"]
    np.testing.assert_array_equal(
        np.frombuffer(blob[w["offset"]:w["offset"] + w["nbytes"]], "<f4").reshape(3, 5), weights)
    assert (entries["half"]["dtype"], entries["half"]["nbytes"]) == ("bfloat16", 6)
    assert (entries["empty"]["shape"], entries["empty"]["nbytes"]) == ([0, 4], 0)
    assert manifest["artifacts"] == [
        {"path": "sub/pkg.pt2", "size": 7, "sha256": hashlib.sha256(b"archive").hexdigest()}]
    assert (root / "sub/pkg.pt2").read_bytes() == b"archive"


def test_edit_hook_and_index(tmp_path):
    root = write_bundle(tmp_path / "x", processor="ner", assets={},
                        edit=lambda m: m.update(format_version=2))
    assert json.loads((root / "manifest.json").read_text())["format_version"] == 2
    language_dir = write_index(tmp_path / "models", language="de",
                               bundles=[("ner", "default", "ner/default"), ("pos", "gsd", "pos")])
    assert language_dir == tmp_path / "models" / "1.14.0" / "de"
    index = json.loads((language_dir / "index.json").read_text())
    assert index == {
        "format": "corvane-model-index", "format_version": 1, "resources_version": "1.14.0",
        "language": "de",
        "bundles": [{"processor": "ner", "package": "default", "path": "ner/default"},
                    {"processor": "pos", "package": "gsd", "path": "pos"}],
    }


def test_unsupported_dtype_is_refused(tmp_path):
    with pytest.raises(TypeError):
        write_bundle(tmp_path / "y", processor="pos", assets={},
                     tensors={"s": np.array(["a"])})
