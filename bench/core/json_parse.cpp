// Parsing a large assets file: the JSON text named by CORVANE_BENCH_JSON is read once and
// parsed per iteration. bench/python/json_parse.py writes the file and compares with Python.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/json.h"

namespace {

void BM_ParseAssetsJson(benchmark::State& state) {
  const char* path = std::getenv("CORVANE_BENCH_JSON");
  if (!path) {
    state.SkipWithError("set CORVANE_BENCH_JSON to the JSON file to parse");
    return;
  }
  const std::string text = corvane::json::read_json_file_text(path);
  for (auto _ : state) {
    corvane::json::JsonValue value = corvane::json::parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAssetsJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
