// Segment() on one 30-second 1920x1080 segment at about 4 Mbit/s, against a
// plain copy of the same access-unit bytes into a fresh buffer in the same run.
// run.sh turns the two throughputs into a ratio.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "media/fmp4_segmenter.h"
#include "media/h264.h"

namespace qb::media {
namespace {

constexpr int kFps = 30;
constexpr int kSeconds = 30;
constexpr size_t kIdrBytes = 120'000;   // one key frame per second
constexpr size_t kInterBytes = 13'200;  // ≈ 15 MB per 30 s in total

// Coded slice data: random bytes with emulation prevention applied, so that
// start-code-like patterns and 01 bytes turn up as often as in CABAC output.
void AppendPayload(std::mt19937& rng, size_t n, Bytes& out) {
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = uint8_t(rng());
    if (zeros >= 2 && b <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (out.back() == 0) out.push_back(0x80);  // rbsp stop bit: units never end in 00
}

std::vector<AU> MakeSegment() {
  std::mt19937 rng(42);
  // Delimiter, then SPS and PPS (x264, High, 1920x1080) ahead of IDR slices.
  const Bytes idr_head = {0,    0,    0,    1,    0x09, 0x10, 0,    0,    0,    1,    0x67, 0x64,
                          0x00, 0x28, 0xac, 0xb4, 0x03, 0xc0, 0x11, 0x3f, 0x2e, 0x02, 0x20, 0x00,
                          0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x07, 0x81, 0xe3, 0x06, 0x54, 0,
                          0,    0,    1,    0x68, 0xef, 0x3c, 0xb0, 0,    0,    0,    1,    0x65};
  const Bytes inter_head = {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41};
  std::vector<AU> aus;
  for (int i = 0; i < kFps * kSeconds; ++i) {
    const bool idr = i % kFps == 0;
    AU au{idr ? idr_head : inter_head, int64_t(i) * 1'000'000 / kFps, idr};
    AppendPayload(rng, idr ? kIdrBytes : kInterBytes, au.data);
    aus.push_back(std::move(au));
  }
  return aus;
}

const std::vector<AU>& Segment30s() {
  static const std::vector<AU> kAus = MakeSegment();
  return kAus;
}

int64_t TotalBytes(const std::vector<AU>& aus) {
  int64_t n = 0;
  for (const AU& au : aus) n += int64_t(au.data.size());
  return n;
}

void BenchSegment(benchmark::State& state) {
  const std::vector<AU>& aus = Segment30s();
  const int64_t next = aus.back().ts_us + 33'333;
  Segmenter seg;
  for (auto _ : state) {
    Result<Bytes> out = seg.Segment(aus, next);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(aus));
}

// The floor: every access unit copied once into a new buffer of the total size.
void BenchMemcpy(benchmark::State& state) {
  const std::vector<AU>& aus = Segment30s();
  const int64_t total = TotalBytes(aus);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(total)]);
    uint8_t* p = out.get();
    for (const AU& au : aus) {
      std::memcpy(p, au.data.data(), au.data.size());
      p += au.data.size();
    }
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * total);
}

BENCHMARK(BenchMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BenchSegment)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qb::media

BENCHMARK_MAIN();
