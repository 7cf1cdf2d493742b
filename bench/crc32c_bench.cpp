// CRC-32C throughput of both routines, ISA-L's (what crc32c uses when the build found libisal)
// and the portable slicing-by-8 table, over buffers of a chunk's pieces: 64 KiB (a read of the
// file), 1 MiB (the push's read size) and 16 MiB (a whole large chunk). Bytes per second.
// Single-threaded; run as bench/crc32c_bench [--benchmark_repetitions=N].
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/Crc32c.h"

namespace {

std::string buffer(std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::uint32_t x = 0x9E3779B9u;
  for (auto& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

template <std::uint32_t (*Crc)(std::string_view, std::uint32_t)>
void BM_Crc32c(benchmark::State& state) {
  const std::string bytes = buffer(state.range(0));
  std::uint32_t crc = 0;
  for (auto _ : state) {
    crc = Crc(bytes, crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// crc32c picks ISA-L when the build has it; the label says which it measured.
void BM_Crc32cDefault(benchmark::State& state) {
  BM_Crc32c<tvx::crc32c>(state);
  state.SetLabel(tvx::crc32cImplementation());
}
void BM_Crc32cPortable(benchmark::State& state) { BM_Crc32c<tvx::crc32cPortable>(state); }

BENCHMARK(BM_Crc32cDefault)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_Crc32cPortable)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
