// Opening a model bundle, without and with checksum verification, and hashing its tensor file:
// the bundle directory is named by CORVANE_BENCH_BUNDLE. bench/python/bundle_open.py writes a
// 200 MB bundle and compares the hashing with sha256sum in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/model_bundle.h"
#include "core/sha256.h"

namespace {

const char* bundle_path(benchmark::State& state) {
  const char* path = std::getenv("CORVANE_BENCH_BUNDLE");
  if (!path) state.SkipWithError("set CORVANE_BENCH_BUNDLE to the bundle directory");
  return path;
}

void BM_OpenBundle(benchmark::State& state) {
  const char* path = bundle_path(state);
  if (!path) return;
  for (auto _ : state) {
    corvane::ModelBundle bundle(path, /*verify_checksums=*/false);
    benchmark::DoNotOptimize(bundle.tensors().data());
  }
}
BENCHMARK(BM_OpenBundle)->Unit(benchmark::kMillisecond);

// Bytes processed: every byte hashed (the assets, the whole tensor file, then each tensor).
void BM_OpenBundleVerified(benchmark::State& state) {
  const char* path = bundle_path(state);
  if (!path) return;
  std::uint64_t hashed = 0;
  for (auto _ : state) {
    corvane::ModelBundle bundle(path, /*verify_checksums=*/true);
    hashed = bundle.assets().size() + bundle.tensor_file_size();
    for (const auto& tensor : bundle.tensors()) hashed += tensor.nbytes;
    for (const auto& artifact : bundle.artifacts()) hashed += artifact.file->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hashed));
}
BENCHMARK(BM_OpenBundleVerified)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// SHA-256 of the mapped tensor file alone: the figure to compare with sha256sum.
void BM_Sha256TensorFile(benchmark::State& state) {
  const char* path = bundle_path(state);
  if (!path) return;
  const corvane::ModelBundle bundle(path, false);
  const std::byte* data = bundle.tensors().empty() ? nullptr : bundle.tensor_data(bundle.tensors()[0].name);
  data = data ? data - bundle.tensors()[0].offset : nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(corvane::sha256_hex(data, bundle.tensor_file_size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bundle.tensor_file_size()));
}
BENCHMARK(BM_Sha256TensorFile)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The portable rounds alone over the same bytes, for processors without SHA instructions.
void BM_Sha256PortableRounds(benchmark::State& state) {
  const char* path = bundle_path(state);
  if (!path) return;
  const corvane::ModelBundle bundle(path, false);
  const auto& first = bundle.tensors().at(0);
  const auto* data = reinterpret_cast<const unsigned char*>(bundle.tensor_data(first.name)) - first.offset;
  const std::size_t blocks = bundle.tensor_file_size() / 64;
  for (auto _ : state) {
    std::uint32_t digest[8] = {};
    corvane::detail::sha256_compress_portable(digest, data, blocks);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks * 64));
}
BENCHMARK(BM_Sha256PortableRounds)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
