// The phases in which the LSTM kernel's threads share a run: every piece runs exactly once, no
// piece before the phases ahead of it are done, on one thread or several; a redoable piece whose
// thread is held up is computed again by another thread and published exactly once, and the
// late copy is dropped.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/shared/lstm_work_sharing.h"

namespace corvane {
namespace {

// Runs `walk(worker)` on `count` threads of its own (the class takes any threads).
template <class Walk>
void on_threads(int count, const Walk& walk) {
  std::vector<std::thread> workers;
  for (int worker = 0; worker < count; ++worker) workers.emplace_back(walk, worker);
  for (std::thread& worker : workers) worker.join();
}

// Phases of these sizes, in turn, several times over.
const std::vector<std::int64_t> kPhaseSizes = {1, 7, 3, 12, 1, 5, 2};
constexpr int kRounds = 30;

TEST(LstmPhases, EveryPieceRunsOnceAfterThePhasesBeforeIt) {
  for (const int count : {1, 4}) {
    SCOPED_TRACE(count);
    std::vector<std::int64_t> sizes;
    for (int round = 0; round < kRounds; ++round)
      sizes.insert(sizes.end(), kPhaseSizes.begin(), kPhaseSizes.end());
    std::vector<std::int64_t> starts = {0};
    for (const std::int64_t size : sizes) starts.push_back(starts.back() + size);
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(starts.back()));
    std::atomic<bool> early{false};
    LstmPhases phases(count > 1);
    const auto walk = [&](int) {
      LstmPhases::Cursor cursor;
      for (std::size_t phase = 0; phase < sizes.size(); ++phase) {
        phases.run(cursor, sizes[phase], [&](std::int64_t piece) {
          // Every piece of the phase before must be done.
          if (phase > 0)
            for (std::int64_t p = starts[phase - 1]; p < starts[phase]; ++p)
              if (runs[static_cast<std::size_t>(p)].load() != 1) early = true;
          runs[static_cast<std::size_t>(starts[phase] + piece)].fetch_add(1);
        });
      }
    };
    on_threads(count, walk);
    EXPECT_FALSE(early);
    for (std::size_t p = 0; p < runs.size(); ++p) EXPECT_EQ(runs[p].load(), 1) << "piece " << p;
  }
}

// One piece's thread stops in the middle of it until another thread has published that piece:
// the others must redo it (and every other piece that is held up) and go on; each piece is
// published once, with the value its own computation gives, and the held-up copy is dropped.
TEST(LstmPhases, AHeldUpPieceIsRedoneAndPublishedOnce) {
  constexpr int kThreads = 4;
  constexpr std::int64_t kPhases = 40, kPieces = 6;
  constexpr std::int64_t kHeldPhase = 17, kHeldPiece = 2;
  const auto value = [](std::int64_t phase, std::int64_t piece) {
    return static_cast<double>(phase * 100 + piece);
  };
  std::vector<std::atomic<int>> published(kPhases * kPieces), computed(kPhases * kPieces);
  std::vector<double> results(kPhases * kPieces, 0.0);
  std::vector<double> own(kThreads, 0.0);  // each thread's memory for its piece
  std::atomic<bool> held{false}, gave_up{false}, out_of_order{false};
  LstmPhases phases(true, kPieces);
  on_threads(kThreads, [&](int worker) {
    LstmPhases::Cursor cursor;
    for (std::int64_t phase = 0; phase < kPhases; ++phase) {
      phases.run_redoable(
          cursor, kPieces,
          [&](std::int64_t piece) {
            const std::size_t at = static_cast<std::size_t>(phase * kPieces + piece);
            computed[at].fetch_add(1);
            if (phase > 0)
              for (std::int64_t p = 0; p < kPieces; ++p)
                if (published[static_cast<std::size_t>((phase - 1) * kPieces + p)].load() != 1)
                  out_of_order = true;
            own[static_cast<std::size_t>(worker)] = value(phase, piece);
            if (phase == kHeldPhase && piece == kHeldPiece && !held.exchange(true)) {
              // As if the system took the processor away until the others have gone on.
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (published[at].load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              gave_up = published[at].load() == 0;
              own[static_cast<std::size_t>(worker)] = -1.0;  // a stale result, never published
            }
          },
          [&](std::int64_t piece) {
            const std::size_t at = static_cast<std::size_t>(phase * kPieces + piece);
            published[at].fetch_add(1);
            results[at] += own[static_cast<std::size_t>(worker)];
          });
    }
  });
  ASSERT_TRUE(held);
  EXPECT_FALSE(gave_up) << "no other thread redid the held-up piece";
  EXPECT_FALSE(out_of_order);
  EXPECT_GE(computed[kHeldPhase * kPieces + kHeldPiece].load(), 2);
  for (std::int64_t phase = 0; phase < kPhases; ++phase)
    for (std::int64_t piece = 0; piece < kPieces; ++piece) {
      const std::size_t at = static_cast<std::size_t>(phase * kPieces + piece);
      EXPECT_EQ(published[at].load(), 1) << phase << ", " << piece;
      EXPECT_EQ(results[at], value(phase, piece)) << phase << ", " << piece;
    }
}

}  // namespace
}  // namespace corvane
