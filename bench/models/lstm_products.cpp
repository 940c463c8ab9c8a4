// The recurrent product of the shared LSTM kernel (the rows' states times the recurrent weights,
// added onto the step's gates, as one step of the recurrence computes it) against one core's
// multiply-add peak, measured here by a loop of independent fused multiply-adds in registers
// with the widest vectors the products use. Both report FLOP/s over CPU time; each product also
// reports its share of the peak measured just before and after it ("of peak"). Run on one
// core, e.g.
//   taskset -c 3 build-bench/bench/lstm_products --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <random>
#include <vector>

#include <ATen/Parallel.h>

#include "models/shared/panel_product.h"

namespace {

using corvane::ProductIsa;

// Twenty-four independent chains of multiply-adds, `rounds` times: enough chains to keep both
// multiply-add units busy whatever their latency.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("arch=x86-64-v4"))) void fma_rounds_avx512(std::int64_t rounds) {
  asm volatile(
      "vxorps %%xmm30, %%xmm30, %%xmm30\n\t"
      "vxorps %%xmm31, %%xmm31, %%xmm31\n\t"
      "1:\n\t"
#define CORVANE_FMA(i) "vfmadd231ps %%zmm30, %%zmm31, %%zmm" #i "\n\t"
      CORVANE_FMA(0) CORVANE_FMA(1) CORVANE_FMA(2) CORVANE_FMA(3) CORVANE_FMA(4) CORVANE_FMA(5)
      CORVANE_FMA(6) CORVANE_FMA(7) CORVANE_FMA(8) CORVANE_FMA(9) CORVANE_FMA(10) CORVANE_FMA(11)
      CORVANE_FMA(12) CORVANE_FMA(13) CORVANE_FMA(14) CORVANE_FMA(15) CORVANE_FMA(16)
      CORVANE_FMA(17) CORVANE_FMA(18) CORVANE_FMA(19) CORVANE_FMA(20) CORVANE_FMA(21)
      CORVANE_FMA(22) CORVANE_FMA(23)
#undef CORVANE_FMA
      "dec %0\n\t"
      "jnz 1b\n\t"
      : "+r"(rounds)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
        "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19",
        "xmm20", "xmm21", "xmm22", "xmm23", "xmm30", "xmm31");
}

// Twelve chains of eight lanes: the sixteen AVX2 registers hold them and the two factors.
__attribute__((target("arch=x86-64-v3"))) void fma_rounds_avx2(std::int64_t rounds) {
  asm volatile(
      "vxorps %%xmm14, %%xmm14, %%xmm14\n\t"
      "vxorps %%xmm15, %%xmm15, %%xmm15\n\t"
      "1:\n\t"
#define CORVANE_FMA(i) "vfmadd231ps %%ymm14, %%ymm15, %%ymm" #i "\n\t"
      CORVANE_FMA(0) CORVANE_FMA(1) CORVANE_FMA(2) CORVANE_FMA(3) CORVANE_FMA(4) CORVANE_FMA(5)
      CORVANE_FMA(6) CORVANE_FMA(7) CORVANE_FMA(8) CORVANE_FMA(9) CORVANE_FMA(10) CORVANE_FMA(11)
#undef CORVANE_FMA
      "dec %0\n\t"
      "jnz 1b\n\t"
      : "+r"(rounds)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
        "xmm10", "xmm11", "xmm14", "xmm15");
}
#endif

// The rounds function and the FLOPs of one call for the widest vectors the processor runs, or
// none off x86-64 or without AVX2.
struct PeakLoop {
  void (*rounds)(std::int64_t) = nullptr;
  double flops_per_round = 0;
  const char* name = "";
};

PeakLoop peak_loop() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (corvane::product_isa_supported(ProductIsa::kAvx512))
    return {fma_rounds_avx512, 24.0 * 16 * 2, "AVX-512"};
  if (corvane::product_isa_supported(ProductIsa::kAvx2))
    return {fma_rounds_avx2, 12.0 * 8 * 2, "AVX2"};
#endif
  return {};
}

// The peak in FLOP/s of the calling thread's CPU time over about 20 ms of the loop.
double measure_peak(const PeakLoop& loop) {
  constexpr std::int64_t kRounds = 1 << 21;
  timespec start{}, end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  loop.rounds(kRounds);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  const double seconds =
      static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
  return loop.flops_per_round * kRounds / seconds;
}

void BM_FmaPeak(benchmark::State& state) {
  const PeakLoop loop = peak_loop();
  if (loop.rounds == nullptr) {
    state.SkipWithError("no vector multiply-add loop for this processor");
    return;
  }
  constexpr std::int64_t kRounds = 1 << 20;
  for (auto _ : state) loop.rounds(kRounds);
  state.SetLabel(loop.name);
  state.counters["FLOP/s"] = benchmark::Counter(
      loop.flops_per_round * kRounds * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FmaPeak)->Unit(benchmark::kMillisecond);

// One step's product: rows x hidden states times the packed [hidden, 4 hidden] weights, in
// place on the rows' gates.
void BM_RecurrentProduct(benchmark::State& state) {
  at::set_num_threads(1);
  const std::int64_t rows = state.range(0);
  const std::int64_t hidden = state.range(1);
  const std::int64_t width = 4 * hidden;
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
  std::vector<float> weight(static_cast<std::size_t>(width * hidden));
  for (float& value : weight) value = uniform(generator);
  std::vector<float> states(static_cast<std::size_t>(rows * hidden));
  for (float& value : states) value = uniform(generator);
  std::vector<float> gates(static_cast<std::size_t>(rows * width), 0.0f);
  const std::vector<float> panels = corvane::pack_panels(weight.data(), width, hidden);
  // The peak just before and just after, so that the share compares rates of one stretch of
  // time on a machine whose speed changes with its load.
  const PeakLoop loop = peak_loop();
  const double peak_before = loop.rounds != nullptr ? measure_peak(loop) : 0.0;
  timespec start{}, end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (auto _ : state) {
    corvane::multiply_add(states.data(), hidden, rows, hidden, panels.data(), width,
                          {gates.data(), width, gates.data(), width});
    benchmark::ClobberMemory();
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  const double flops =
      2.0 * static_cast<double>(rows * hidden * width) * static_cast<double>(state.iterations());
  state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsRate);
  if (loop.rounds != nullptr) {
    const double peak = (peak_before + measure_peak(loop)) / 2;
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                           1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
    state.counters["of peak"] = flops / seconds / peak;
  }
}
BENCHMARK(BM_RecurrentProduct)
    ->ArgNames({"rows", "hidden"})
    ->ArgsProduct({{1, 4, 8, 16, 32, 64}, {1024, 400, 200}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
