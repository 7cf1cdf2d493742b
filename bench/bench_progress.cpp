// Cost of one progress update, the call every chunk of a transfer makes.
#include <benchmark/benchmark.h>

#include "core/Progress.h"
#include "core/Utils.h"

namespace {

constexpr std::uint64_t CHUNK = 65535;  // the HTTP download's read size

void BM_ProgressUpdateLogMode(benchmark::State& state) {
  std::size_t lines = 0;
  tvx::Progress progress(
      1ULL << 50, {}, [&](const std::string&) { ++lines; }, 1.0, false);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    sent += CHUNK;
    progress.update(sent);
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_ProgressUpdateLogMode);

// Standard output is redirected by the benchmark runner, so the bar counts without drawing;
// this is the per-chunk cost plus the throttled rate sampling.
void BM_ProgressUpdateBarMode(benchmark::State& state) {
  tvx::Progress progress(
      1ULL << 50, {}, [](const std::string&) {}, 1.0, true);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    sent += CHUNK;
    progress.update(sent, false, "P2P direct");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_ProgressUpdateBarMode);

void BM_BarRender(benchmark::State& state) {
  tvx::SizeFormattedBar bar(1ULL << 40, "Progress", {}, 100);
  bar.update(1ULL << 39);
  for (auto _ : state) benchmark::DoNotOptimize(bar.render());
}
BENCHMARK(BM_BarRender);

void BM_FormatSize(benchmark::State& state) {
  double size = 123456789.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tvx::formatSize(size));
    size += 4096;
  }
}
BENCHMARK(BM_FormatSize);

}  // namespace

BENCHMARK_MAIN();
