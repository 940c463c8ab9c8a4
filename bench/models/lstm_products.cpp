// The LSTM kernel's recurrent product (the rows' states times the recurrent weights, added
// onto the step's gates, as one step of the recurrence computes it) and a whole run of the
// character language model's LSTM (input 100, hidden 1024, forward, 150 steps given by id, one
// output read per six steps as a word's end would be), against one core's peaks: a loop of independent
// fused multiply-adds in registers with the widest vectors the products use ("of FMA"), and
// libtorch's single-threaded sgemm on 2048 x 2048 matrices ("of sgemm"). All rates are FLOP/s
// over the thread's CPU time; each share compares with the peaks measured just before and
// after the benchmark. Run on one core, e.g.
//   taskset -c 6 build/bench/lstm_products --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <random>
#include <vector>

#include <ATen/Parallel.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/rand.h>
#include <c10/core/InferenceMode.h>

#include "models/shared/lstm_kernel.h"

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

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The FMA peak in FLOP/s of the calling thread's CPU time over about 20 ms of the loop.
double measure_peak(const PeakLoop& loop) {
  constexpr std::int64_t kRounds = 1 << 21;
  const double start = thread_seconds();
  loop.rounds(kRounds);
  return loop.flops_per_round * kRounds / (thread_seconds() - start);
}

// libtorch's sgemm on one thread, the best of three products of 2048 x 2048 matrices.
double measure_sgemm() {
  c10::InferenceMode guard;
  at::set_num_threads(1);
  const at::Tensor a = at::rand({2048, 2048});
  const at::Tensor b = at::rand({2048, 2048});
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const double start = thread_seconds();
    const at::Tensor c = at::mm(a, b);
    best = std::max(best, 2.0 * 2048 * 2048 * 2048 / (thread_seconds() - start));
  }
  return best;
}

// Both peaks, before and after a benchmark's timed loop.
struct Peaks {
  double fma = 0;
  double sgemm = 0;
  int measured = 0;

  void measure() {
    const PeakLoop loop = peak_loop();
    if (loop.rounds != nullptr) fma += measure_peak(loop);
    sgemm += measure_sgemm();
    ++measured;
  }
  // A rate's share of each peak.
  void report(benchmark::State& state, double flops, double seconds) const {
    if (fma > 0) state.counters["of FMA"] = flops / seconds / (fma / measured);
    state.counters["of sgemm"] = flops / seconds / (sgemm / measured);
  }
};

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
  const ProductIsa isa = corvane::widest_product_isa();
  // The peaks just before and just after, so that the shares compare rates of one stretch of
  // time on a machine whose speed changes with its load.
  Peaks peaks;
  peaks.measure();
  const double start = thread_seconds();
  for (auto _ : state) {
    corvane::multiply_add_panels(isa, states.data(), hidden, rows, hidden, panels.data(), width,
                                 0, (width + corvane::kPanel - 1) / corvane::kPanel,
                                 {gates.data(), width, gates.data(), width});
    benchmark::ClobberMemory();
  }
  const double seconds = thread_seconds() - start;
  peaks.measure();
  const double flops =
      2.0 * static_cast<double>(rows * hidden * width) * static_cast<double>(state.iterations());
  state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsRate);
  peaks.report(state, flops, seconds);
}
BENCHMARK(BM_RecurrentProduct)
    ->ArgNames({"rows", "hidden"})
    ->ArgsProduct({{1, 4, 8, 16, 32, 64}, {1024, 400, 200}})
    ->Unit(benchmark::kMicrosecond);

// The character language model's LSTM on the calling thread, as CharLM runs it: `rows` rows of
// 150 characters of a 100-character vocabulary, given by id, the states read at every sixth.
void BM_LanguageModel(benchmark::State& state) {
  constexpr std::int64_t kInput = 100, kHidden = 1024, kSteps = 150, kVocabulary = 100;
  const std::int64_t rows = state.range(0);
  at::set_num_threads(1);
  std::mt19937 generator(2);
  std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
  const auto values = [&](std::int64_t count) {
    std::vector<float> v(static_cast<std::size_t>(count));
    for (float& value : v) value = uniform(generator);
    return v;
  };
  const auto weight_ih = values(4 * kHidden * kInput), weight_hh = values(4 * kHidden * kHidden),
             bias = values(4 * kHidden), embedding = values(kVocabulary * kInput);
  const corvane::LstmDirectionWeights weights{weight_ih.data(), weight_hh.data(), bias.data(),
                                              bias.data()};
  const corvane::LstmEmbedding characters{embedding.data(), kVocabulary};
  const corvane::LstmKernel kernel(std::span(&weights, 1), {kInput, kHidden, 1, 1}, &characters);
  std::vector<std::int64_t> ids(static_cast<std::size_t>(rows * kSteps));
  for (std::int64_t& id : ids) id = static_cast<std::int64_t>(generator() % kVocabulary);
  const std::vector<std::int64_t> lengths(static_cast<std::size_t>(rows), kSteps);
  std::vector<corvane::LstmPick> picks;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t p = 5; p < kSteps; p += 6) picks.push_back({r, p});
  std::vector<float> output(picks.size() * kHidden);
  Peaks peaks;
  peaks.measure();
  const double start = thread_seconds();
  for (auto _ : state) {
    kernel.run_picked_ids(ids, lengths, kSteps, picks, output);
    benchmark::ClobberMemory();
  }
  const double seconds = thread_seconds() - start;
  peaks.measure();
  // The products the model runs: the recurrence and the input projection (read from the
  // kernel's table here, but counted, as the rates of the other runs count it).
  const double flops = 2.0 * 4 * kHidden * (kInput + kHidden) * static_cast<double>(rows * kSteps) *
                       static_cast<double>(state.iterations());
  state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsRate);
  peaks.report(state, flops, seconds);
}
BENCHMARK(BM_LanguageModel)->ArgName("rows")->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Arg(64)->Unit(
    benchmark::kMillisecond);

}  // namespace
