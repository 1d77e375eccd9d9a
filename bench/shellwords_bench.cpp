// The word splitter on typical command lines of the installer.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/core/env.h"
#include "internal/shell/words.h"

namespace {

// Times SplitWords on three command lines, beside a hand-written blank splitter. The three share
// this loop, where DoNotOptimize keeps the unused result from being optimised away and the item
// count adds a lines-per-second figure. The blank splitter sets no item count, so compare it by
// time per iteration.
void splitLine(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto words = fenwarde::shell::SplitWords(line);
    benchmark::DoNotOptimize(words);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SplitPlain(benchmark::State& state) { splitLine(state, "apt install -y ca-certificates"); }
void BM_SplitAgentRun(benchmark::State& state) {
  splitLine(state,
            "/opt/puppetlabs/bin/puppet agent --test --noop --detailed-exitcodes --server puppet.kestova.example "
            "--certname node01.example.com");
}
void BM_SplitQuotedAndExpanded(benchmark::State& state) {
  // Must outlive the splitLine call, whose text refers to the variable. In shell syntax %%.* cuts
  // from the first dot, so 9.3 becomes 9 and the name reads el9.
  fenwarde::env::Scoped v("BENCH_VERSION_ID", "9.3");
  splitLine(state, "rpm -Uvh \"/tmp/openvox-agent-8.11.0-1.el${BENCH_VERSION_ID%%.*}.x86_64.rpm\" --nodeps");
}

// What a plain tokenizer costs: the floor for any splitter.
void BM_BaselineBlankSplit(benchmark::State& state) {
  const std::string line = "apt install -y ca-certificates";
  for (auto _ : state) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t s = i;
      while (i < line.size() && line[i] != ' ') ++i;
      // Trailing blanks leave i equal to s, and no empty word is added.
      if (i > s) words.emplace_back(line, s, i - s);
    }
    benchmark::DoNotOptimize(words);
  }
}

BENCHMARK(BM_SplitPlain);
BENCHMARK(BM_SplitAgentRun);
BENCHMARK(BM_SplitQuotedAndExpanded);
BENCHMARK(BM_BaselineBlankSplit);

}  // namespace

BENCHMARK_MAIN();
