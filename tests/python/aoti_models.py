"""Small transformer models compiled into AOTInductor packages for the encoder's tests and
benchmarks.

Every package takes ``input_ids`` and ``attention_mask`` (int64 [1, n], n dynamic) and returns one
float32 [1, n, hidden] tensor, the contract the native encoder runs. Compiling a package takes
tens of seconds, so packages are built once per test session; when ``CORVANE_AOTI_CACHE`` names a
directory, they are also kept there between sessions under a key of this file's text, the
model's settings and the torch release, so a changed model is always compiled afresh.
"""

from __future__ import annotations

import hashlib
import json
import os
import tempfile
from dataclasses import asdict, dataclass
from pathlib import Path

import torch
import torch.nn.functional as F

MAX_POSITIONS = 512


class ProbeEncoder(torch.nn.Module):
    """Row i of the output is (input id, position i within this call, attention mask value), so
    a test can read which id and which window position each returned row came from."""

    def forward(self, input_ids: torch.Tensor, attention_mask: torch.Tensor) -> torch.Tensor:
        positions = torch.cumsum(torch.ones_like(input_ids), dim=1) - 1
        return torch.stack([input_ids, positions, attention_mask], dim=-1).to(torch.float32)


class EncoderLayer(torch.nn.Module):
    def __init__(self, hidden: int, heads: int, feed_forward: int):
        super().__init__()
        self.heads = heads
        self.qkv = torch.nn.Linear(hidden, 3 * hidden)
        self.out = torch.nn.Linear(hidden, hidden)
        self.attention_norm = torch.nn.LayerNorm(hidden)
        self.up = torch.nn.Linear(hidden, feed_forward)
        self.down = torch.nn.Linear(feed_forward, hidden)
        self.output_norm = torch.nn.LayerNorm(hidden)

    def forward(self, x: torch.Tensor, mask_bias: torch.Tensor) -> torch.Tensor:
        batch, length, hidden = x.shape
        q, k, v = (
            self.qkv(x).view(batch, length, 3, self.heads, hidden // self.heads).permute(2, 0, 3, 1, 4)
        )
        attended = F.scaled_dot_product_attention(q, k, v, attn_mask=mask_bias)
        x = self.attention_norm(x + self.out(attended.transpose(1, 2).reshape(batch, length, hidden)))
        return self.output_norm(x + self.down(F.gelu(self.up(x))))


class TinyEncoder(torch.nn.Module):
    """A BERT-shaped encoder: token and learned position embeddings, post-norm layers whose
    attention ignores masked positions."""

    def __init__(self, vocabulary: int, hidden: int, layers: int, heads: int, feed_forward: int):
        super().__init__()
        self.tokens = torch.nn.Embedding(vocabulary, hidden)
        self.positions = torch.nn.Embedding(MAX_POSITIONS, hidden)
        self.layers = torch.nn.ModuleList(EncoderLayer(hidden, heads, feed_forward) for _ in range(layers))

    def forward(self, input_ids: torch.Tensor, attention_mask: torch.Tensor) -> torch.Tensor:
        positions = torch.cumsum(torch.ones_like(input_ids), dim=1) - 1
        x = self.tokens(input_ids) + self.positions(positions)
        mask_bias = ((1.0 - attention_mask.to(x.dtype)) * -1e4)[:, None, None, :]
        for layer in self.layers:
            x = layer(x, mask_bias)
        return x


@dataclass(frozen=True)
class EncoderSettings:
    vocabulary: int
    hidden: int
    layers: int
    heads: int
    feed_forward: int
    seed: int = 0


# The encoder that the tests compare with Python: small enough to compile quickly.
TEST_ENCODER = EncoderSettings(vocabulary=64, hidden=16, layers=1, heads=2, feed_forward=32)
# The encoder of the benchmark.
BENCH_ENCODER = EncoderSettings(vocabulary=8192, hidden=256, layers=2, heads=4, feed_forward=1024)


def build_encoder(settings: EncoderSettings) -> TinyEncoder:
    torch.manual_seed(settings.seed)
    fields = asdict(settings)
    fields.pop("seed")
    return TinyEncoder(**fields).eval()


def compile_package(model: torch.nn.Module, path: Path) -> Path:
    """Exports ``model`` with a dynamic sequence length of 1 to MAX_POSITIONS and compiles it."""
    length = torch.export.Dim("length", min=1, max=MAX_POSITIONS)
    example = (torch.ones(1, 7, dtype=torch.long), torch.ones(1, 7, dtype=torch.long))
    with torch.no_grad():
        exported = torch.export.export(model, example, dynamic_shapes=({1: length}, {1: length}))
        torch._inductor.aoti_compile_and_package(exported, package_path=str(path))
    return path


def cached_package(name: str, settings: EncoderSettings | None, scratch: Path) -> Path:
    """The package of the probe (``settings`` None) or of an encoder, compiled into ``scratch``
    or taken from the cache directory."""
    key_source = json.dumps([name, asdict(settings) if settings else None, torch.__version__])
    key = hashlib.sha256(Path(__file__).read_bytes() + key_source.encode()).hexdigest()[:16]
    cache = os.environ.get("CORVANE_AOTI_CACHE")
    directory = Path(cache) if cache else scratch
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"{name}-{key}.pt2"
    if not path.exists():
        model = ProbeEncoder() if settings is None else build_encoder(settings)
        partial = path.with_suffix(".partial.pt2")
        compile_package(model, partial)
        partial.replace(path)
    return path


_process_scratch: tempfile.TemporaryDirectory | None = None


def process_package(name: str, settings: EncoderSettings | None) -> Path:
    """``cached_package`` in one scratch directory for the whole process, so that a process
    compiles each package once, however many fixtures and model directories ask for it."""
    global _process_scratch
    if _process_scratch is None:
        _process_scratch = tempfile.TemporaryDirectory(prefix="corvane-aoti-")
    return cached_package(name, settings, Path(_process_scratch.name))
