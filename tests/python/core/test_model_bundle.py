"""Bundles and indexes written by the fixture writer open in the engine's reader, and its
SHA-256 agrees with hashlib."""

import hashlib
import json

import numpy as np
import pytest
import torch

from checks.errors import raises_exactly
from fixtures.bundle_writer import random_weights, write_bundle, write_index


def test_written_bundles_open_with_every_dtype_and_verify(tmp_path, corvane_testing):
    rng = np.random.default_rng(7)
    tensors = {
        "weights": random_weights(rng, 4, 3),
        "ids": np.arange(5, dtype=np.int64),
        "mask": np.array([True, False, True]),
        "half": np.linspace(-1, 1, 3, dtype=np.float16),
        "brain": torch.linspace(-1, 1, 5, dtype=torch.bfloat16),
        "bytes": np.arange(7, dtype=np.uint8),
        "signed": np.array([-3, 4], dtype=np.int8),
        "shorts": np.array([[1, -2]], dtype=np.int16),
        "wide": np.array([1.5, 2.5], dtype=np.float64),
        "unsigned": np.array([1, 2**32 - 1], dtype=np.uint32),
        "pairs": np.array([1 + 2j], dtype=np.complex128),
        "scalar": np.float32(3.25).reshape(()),
        "empty": np.zeros((0, 3), np.float32),
    }
    for alignment in (1, 16, 64, 4096):
        root = write_bundle(
            tmp_path / f"b{alignment}", processor="ner", language="de", package="wikiner",
            assets={"config": {"dropout": 0.5}, "vocab": {"_id2unit": ["<PAD>", "<UNK>", "ü"]}},
            tensors=tensors, artifacts={"pkg/model.pt2": b"\x00archive\xff"}, alignment=alignment)
        opened = corvane_testing.open_bundle(root, True)
        assert opened["checksums_verified"] is True
        assert (opened["language"], opened["processor"], opened["package"]) == ("de", "ner", "wikiner")
        assert (opened["kestro_version"], opened["resources_version"]) == ("1.14.0", "1.14.0")
        assert opened["path"] == str(root.absolute())
        assert json.loads(opened["assets"]) == {
            "config": {"dropout": 0.5}, "vocab": {"_id2unit": ["<PAD>", "<UNK>", "ü"]}}
        assert opened["tensor_file_size"] == (root / "tensors.bin").stat().st_size
        assert [t["name"] for t in opened["tensors"]] == list(tensors)
        for entry in opened["tensors"]:
            value = tensors[entry["name"]]
            if isinstance(value, torch.Tensor):
                expected = value.view(torch.int16).numpy().tobytes()
                assert (entry["dtype"], entry["shape"]) == ("bfloat16", [5])
            else:
                expected = np.asarray(value).tobytes()
                assert entry["shape"] == list(np.shape(value))
            assert entry["data"] == expected
            assert entry["offset"] % alignment == 0
            assert entry["sha256"] == hashlib.sha256(expected).hexdigest()
        assert opened["artifacts"] == [("pkg/model.pt2", b"\x00archive\xff")]


def test_tampered_bundles_fail_with_the_bundle_error(tmp_path, corvane_testing):
    def tamper_tensor(manifest):
        manifest["tensors"][0]["sha256"] = hashlib.sha256(b"other").hexdigest()

    cases = [
        (tamper_tensor, True, "tensor checksum mismatch: 'w'"),
        (lambda m: m.update(tensor_alignment=24), False,
         "tensor alignment must be a non-zero power of two"),
        (lambda m: m["assets"].update(path="../assets.json"), False,
         "bundle path may not traverse parents at manifest.assets.path"),
        (lambda m: m["tensors"][0].update(nbytes=11), False,
         "tensor byte size does not match dtype and shape: 'w'"),
    ]
    for number, (edit, verify, message) in enumerate(cases):
        root = write_bundle(tmp_path / str(number), processor="pos", assets={},
                            tensors={"w": np.ones((3,), np.float32)}, edit=edit)
        with pytest.raises(RuntimeError) as failure:
            corvane_testing.open_bundle(root, verify)
        assert str(failure.value) == message


def test_sha256_matches_hashlib(corvane_testing):
    rng = np.random.default_rng(11)
    sizes = list(range(0, 200)) + [511, 512, 513, 4095, 65536, 3_000_001]
    for size in sizes:
        data = rng.integers(0, 256, size, dtype=np.uint8).tobytes()
        assert corvane_testing.sha256_hex(data) == hashlib.sha256(data).hexdigest(), size


def test_written_indexes_resolve(tmp_path, corvane_testing):
    language_dir = write_index(tmp_path, language="fr", bundles=[
        ("pos", "default", "pos/default"), ("ner", "wikiner", "ner"), ("ner", "other", "ner2")])
    resolve = corvane_testing.resolve_bundle_path
    assert resolve(tmp_path, "1.14.0", "fr", "pos", "default") == language_dir / "pos" / "default"
    assert resolve(tmp_path, "1.14.0", "fr", "ner", "wikiner") == language_dir / "ner"
    with raises_exactly(RuntimeError, "package 'default' is ambiguous for converted processor 'ner'"):
        resolve(tmp_path, "1.14.0", "fr", "ner", "default")
    with raises_exactly(RuntimeError, "model index identity does not match requested model"):
        write_index(tmp_path, language="de", bundles=[], edit=lambda i: i.update(language="fr"))
        resolve(tmp_path, "1.14.0", "de", "pos", "default")
