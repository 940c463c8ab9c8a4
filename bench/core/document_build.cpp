// Building a document of 1,000,000 words from records, and writing it as CoNLL-U.
// Reports nanoseconds per word (timed around the build or the write alone) and the heap bytes
// per word that the built storage holds, its text included.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/document.h"

namespace {

constexpr int kSentences = 40'000;
constexpr int kWordsPerSentence = 25;
constexpr double kWords = double{kSentences} * kWordsPerSentence;

// Bytes the allocator has handed out and not taken back: the main arena's chunks plus the
// chunks it maps on their own. Large blocks (the columns of a million words) are mapped rather
// than carved from the arena until glibc's adaptive threshold has grown past them, so the arena
// figure alone would miss half the storage on a first build.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct Corpus {
  std::string text;
  std::vector<corvane::SentenceSpec> sentences;
};

// Sentences of annotated one-word tokens over a Zipf-like vocabulary, with character offsets
// into the text so that the build derives sentence texts and whitespace as the tokenizer's
// documents do.
const Corpus& corpus() {
  static const Corpus built = [] {
    Corpus c;
    std::mt19937 random(7);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 20'000; ++i) {
      std::string form;
      for (int n = 2 + static_cast<int>(random() % 8); n > 0; --n)
        form += static_cast<char>('a' + random() % 26);
      vocabulary.push_back(form);
    }
    const char* tags[] = {"NOUN", "VERB", "ADJ", "ADP", "DET", "PRON", "ADV", "PUNCT"};
    const char* relations[] = {"nsubj", "obj", "amod", "case", "det", "obl", "advmod", "punct"};
    std::int32_t offset = 0;
    for (int s = 0; s < kSentences; ++s) {
      corvane::SentenceSpec sentence;
      for (int w = 1; w <= kWordsPerSentence; ++w) {
        // Squaring a uniform draw favours the first words, as real text favours frequent ones.
        const double u = static_cast<double>(random()) / random.max();
        const std::string& form =
            vocabulary[static_cast<std::size_t>(u * u * (vocabulary.size() - 1))];
        corvane::TokenSpec token;
        token.id_start = token.id_end = w;
        token.text = form;
        token.start_char = offset;
        token.end_char = offset + static_cast<std::int32_t>(form.size());
        corvane::WordSpec word;
        word.id = w;
        word.text = form;
        word.lemma = form;
        word.upos = tags[w % 8];
        word.feats = w % 3 ? "Number=Sing" : "Number=Plur";
        word.head = w == 1 ? 0 : 1;
        word.deprel = w == 1 ? "root" : relations[w % 8];
        token.words.push_back(std::move(word));
        sentence.tokens.push_back(std::move(token));
        c.text += form;
        c.text += ' ';
        offset += static_cast<std::int32_t>(form.size()) + 1;
      }
      c.sentences.push_back(std::move(sentence));
    }
    return c;
  }();
  return built;
}

void BM_BuildDocument(benchmark::State& state) {
  const Corpus& c = corpus();
  std::size_t heap_bytes = 0;
  double build_ns = 0;
  std::optional<corvane::Document> doc;
  for (auto _ : state) {
    state.PauseTiming();
    doc.reset();  // destruction is not part of the build
    // The text is copied before the clock starts but counted: the storage takes it over.
    const std::size_t before = heap_in_use();
    std::string text = c.text;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    doc.emplace(std::move(text), c.sentences);
    benchmark::DoNotOptimize(doc->num_words());
    build_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    heap_bytes = heap_in_use() - before;
    state.ResumeTiming();
  }
  state.counters["ns_per_word"] = build_ns / static_cast<double>(state.iterations()) / kWords;
  state.counters["storage_bytes_per_word"] = static_cast<double>(heap_bytes) / kWords;
}
BENCHMARK(BM_BuildDocument)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WriteConllU(benchmark::State& state) {
  const Corpus& c = corpus();
  const corvane::Document doc(c.text, c.sentences);
  std::size_t bytes = 0;
  double write_ns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string conllu = doc.to_conll();
    write_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    bytes = conllu.size();
    benchmark::DoNotOptimize(conllu.data());
  }
  state.counters["ns_per_word"] = write_ns / static_cast<double>(state.iterations()) / kWords;
  state.counters["output_bytes_per_word"] = static_cast<double>(bytes) / kWords;
}
BENCHMARK(BM_WriteConllU)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
