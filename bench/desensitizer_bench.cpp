// Throughput of Desensitizer masking, and in the same run Hyperscan (block mode,
// case-insensitive) scanning the same texts for the same keywords: the sensitive words,
// lower-cased and de-duplicated, plus the one-byte injection symbols, exactly the list the
// desensitizer's matcher is built from.
//
// Texts of 200, 2,000 and 20,000 bytes, without keywords ("plain") and with a keyword and a
// value every 100 bytes ("keywords"). A masking iteration copies the text into a buffer
// (masking changes it) and masks it in place; bytes/second counts the whole message, also
// beyond the 2,000 bytes the desensitizer searches. The counter allocs_per_msg counts calls
// of operator new during masking, per message. After the runs a table gives the ratio of
// masking to Hyperscan throughput (medians when run with --benchmark_repetitions).
//
// Build time: "build/matcher/10000_words" compiles a keyword matcher from 10,000 random
// words of 8 to 32 bytes (lower-case letters, digits, '_' and '-'), and
// "build/desensitizer/10000_words" initialises a desensitizer with those words added to
// the default list (matcher plus masking tables). "build/matcher/wide_children" compiles
// 60,000 short words under 20,000 four-letter prefixes, each prefix with two close
// children and one far away, which crowds the free cells that a first-fit base search
// walks. All should grow linearly with the total size of the list.
#include <hs/hs.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "security/log/desensitizer.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using arkvale::security::Desensitizer;

const std::vector<std::size_t> kSizes = {200, 2000, 20000};

// "engine/size/kind", the name of one benchmark.
std::string name(const char* engine, std::size_t size, const char* kind) {
  return fmt::format("{}/{}/{}", engine, size, kind);
}

// Log-like text of `size` bytes from words that contain no keyword; with `keywords`, a
// keyword and its value begin every 100 bytes.
std::string makeText(std::size_t size, bool keywords) {
  static const char* const words[] = {"controller", "synced",  "objects", "in",     "namespace", "default",
                                      "after",      "retry",   "ready",   "of",     "replicas",  "watch",
                                      "list",       "started", "queue",   "worker", "42",        "1337"};
  std::string text;
  std::size_t k = 0;
  while (text.size() < size) {
    if (keywords && text.size() % 100 == 0) {
      text += "password=s3cr3t ";
      continue;
    }
    std::string next = std::string(words[k++ % std::size(words)]) + " ";
    if (keywords) {  // stop at the next multiple of 100
      std::size_t room = 100 - text.size() % 100;
      if (next.size() > room) next = std::string(room, '.');
    }
    text += next;
  }
  text.resize(size);
  return text;
}

// The keywords the desensitizer's matcher is built from.
std::vector<std::string> keywordList() {
  auto d = arkvale::security::DefaultDesensitizer();
  std::set<std::string> words;
  for (std::string w : d->SensitiveWords) {
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    words.insert(w);
  }
  std::vector<std::string> list(words.begin(), words.end());
  for (char c : d->InjectionSymbols) list.emplace_back(1, c);
  return list;
}

// `count` random identifier-like words of 8 to 32 bytes.
std::vector<std::string> randomWords(std::size_t count) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_-";
  std::mt19937 rng(7);
  std::vector<std::string> words(count);
  for (std::string& w : words) {
    w.resize(8 + rng() % 25);
    for (char& c : w) c = kAlphabet[rng() % kAlphabet.size()];
  }
  return words;
}

// Under each of `count` prefixes: two children next to each other and one far off.
std::vector<std::string> wideChildren(int count) {
  std::vector<std::string> words;
  for (int k = 0; k < count; ++k) {
    const std::string p = {static_cast<char>('a' + k % 26), static_cast<char>('a' + k / 26 % 26),
                           static_cast<char>('a' + k / 676 % 26), static_cast<char>('a' + k / 17576 % 26)};
    words.push_back(p + "\x01");
    words.push_back(p + "\x02");
    words.push_back(p + static_cast<char>(3 + k % 200) + "xyz");
  }
  return words;
}

void matcherBuildBench(benchmark::State& state, const std::vector<std::string>& words) {
  for (auto _ : state) {
    arkvale::security::Matcher m = arkvale::security::Matcher::CompileStrings(words);
    benchmark::DoNotOptimize(m.size());
  }
}

void desensitizerBuildBench(benchmark::State& state, const std::vector<std::string>& words) {
  for (auto _ : state) {
    std::unique_ptr<Desensitizer> d = arkvale::security::DefaultDesensitizer();
    d->SensitiveWords.insert(d->SensitiveWords.end(), words.begin(), words.end());
    d->Initialize();
    benchmark::DoNotOptimize(d.get());
  }
}

struct Hyperscan {
  hs_database_t* db = nullptr;
  hs_scratch_t* scratch = nullptr;
  explicit Hyperscan(const std::vector<std::string>& keywords) {
    std::vector<const char*> expressions;
    std::vector<std::size_t> lengths;
    std::vector<unsigned> flags, ids;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      expressions.push_back(keywords[i].data());
      lengths.push_back(keywords[i].size());
      flags.push_back(HS_FLAG_CASELESS);
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(keywords.size()), HS_MODE_BLOCK, nullptr, &db,
                             &error) != HS_SUCCESS) {
      std::fprintf(stderr, "hyperscan: %s\n", error->message);
      std::exit(1);
    }
    if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) std::exit(1);
  }
  ~Hyperscan() {
    hs_free_scratch(scratch);
    hs_free_database(db);
  }
};

int countMatch(unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
  ++*static_cast<std::size_t*>(ctx);
  return 0;
}

void maskBench(benchmark::State& state, const Desensitizer* d, std::string text) {
  std::string buffer = text;
  std::uint64_t before = allocations.load();
  for (auto _ : state) {
    std::memcpy(buffer.data(), text.data(), text.size());
    d->Desensitize(std::span<char>(buffer.data(), buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  std::uint64_t allocs = allocations.load() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["allocs_per_msg"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void hyperscanBench(benchmark::State& state, const Hyperscan* hs, std::string text) {
  std::size_t matches = 0;
  for (auto _ : state) {
    hs_scan(hs->db, text.data(), static_cast<unsigned>(text.size()), 0, hs->scratch, countMatch, &matches);
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Console output plus, at the end, masking throughput as a share of Hyperscan's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the benchmark.
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (run.error_occurred || it == run.counters.end()) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      rates_[run.run_name.str()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fprintf(out, "\n%-20s %14s %14s %8s\n", "text", "mask MB/s", "hyperscan MB/s", "ratio");
    for (std::size_t size : kSizes) {
      for (const char* kind : {"plain", "keywords"}) {
        std::string suffix = name("", size, kind);
        auto m = rates_.find(name("mask", size, kind));
        auto h = rates_.find(name("hyperscan", size, kind));
        if (m == rates_.end() || h == rates_.end()) continue;
        std::fprintf(out, "%-20s %14.1f %14.1f %7.1f%%\n", suffix.c_str() + 1, m->second / 1e6, h->second / 1e6,
                     100 * m->second / h->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  std::shared_ptr<Desensitizer> d = arkvale::security::NewDesensitizer();
  std::vector<std::string> keywords = keywordList();
  Hyperscan hs(keywords);

  for (std::size_t size : kSizes) {
    for (bool with_keywords : {false, true}) {
      std::string text = makeText(size, with_keywords);
      // The plain texts must really be free of keywords, or the comparison means nothing.
      std::string masked = d->DesensitizeString(text);
      if (!with_keywords && masked != text) {
        std::fprintf(stderr, "plain text of %zu bytes contains a keyword\n", size);
        return 1;
      }
      if (with_keywords && masked.find("s3cr3t") != std::string::npos && size <= 2000) {
        std::fprintf(stderr, "keyword text of %zu bytes not masked\n", size);
        return 1;
      }
      const char* kind = with_keywords ? "keywords" : "plain";
      benchmark::RegisterBenchmark(name("mask", size, kind).c_str(), maskBench, d.get(), text);
      benchmark::RegisterBenchmark(name("hyperscan", size, kind).c_str(), hyperscanBench, &hs, text);
    }
  }
  std::vector<std::string> words = randomWords(10000);
  benchmark::RegisterBenchmark("build/matcher/10000_words", matcherBuildBench, words)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("build/matcher/wide_children", matcherBuildBench, wideChildren(20000))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("build/desensitizer/10000_words", desensitizerBuildBench, words)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
