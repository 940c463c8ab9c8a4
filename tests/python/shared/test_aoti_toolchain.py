"""An AOTInductor package exported from Python must load and run from native code."""

import numpy as np
import pytest
import torch

HIDDEN = 8
VOCAB = 40


class TinyEncoder(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.tokens = torch.nn.Embedding(VOCAB, HIDDEN)
        self.types = torch.nn.Embedding(4, HIDDEN)
        self.project = torch.nn.Linear(HIDDEN, HIDDEN)

    def forward(self, ids, type_ids):
        return torch.tanh(self.project(self.tokens(ids) + self.types(type_ids)))


@pytest.fixture(scope="session")
def tiny_package(tmp_path_factory):
    torch.manual_seed(0)
    model = TinyEncoder().eval()
    n = torch.export.Dim("n", min=1, max=256)
    example = (torch.zeros(1, 5, dtype=torch.long), torch.zeros(1, 5, dtype=torch.long))
    exported = torch.export.export(model, example, dynamic_shapes=({1: n}, {1: n}))
    path = tmp_path_factory.mktemp("aoti") / "tiny.pt2"
    torch._inductor.aoti_compile_and_package(exported, package_path=str(path))
    return model, path


@pytest.mark.parametrize("length", [1, 3, 17])
def test_native_loader_matches_eager(tiny_package, corvane_testing, length):
    model, path = tiny_package
    rng = np.random.default_rng(length)
    ids = rng.integers(0, VOCAB, size=length).tolist()
    type_ids = rng.integers(0, 4, size=length).tolist()
    shape, values = corvane_testing.run_aoti_package(str(path), ids, type_ids)
    assert shape == [1, length, HIDDEN]
    with torch.no_grad():
        expected = model(torch.tensor([ids]), torch.tensor([type_ids]))
    np.testing.assert_allclose(np.array(values).reshape(shape), expected.numpy(), rtol=1e-4, atol=1e-5)
