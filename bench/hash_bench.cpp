// SHA-256 as the publisher and the download stages use it: 1 GiB in 2 MiB pieces (the I/O chunk
// size) through one hasher, against copying the same pieces as the machine's own yardstick; and
// short messages (a game path each) through a reused hasher and through the one-shot call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/platform.h"

namespace zyr {
namespace {

constexpr size_t kPieceSize = 2 * 1024 * 1024;
constexpr size_t kPieces = 512;  // 1 GiB
constexpr size_t kShortMessageSize = 100;

const std::vector<uint8_t>& Piece() {
  static const std::vector<uint8_t> s_arrPiece = [] {
    std::vector<uint8_t> arrPiece(kPieceSize);
    std::mt19937 random(1);
    for (uint8_t& n : arrPiece) n = static_cast<uint8_t>(random());
    return arrPiece;
  }();
  return s_arrPiece;
}

double g_dCopySeconds = 0;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CopyPieces_1GiB(benchmark::State& state) {
  const std::vector<uint8_t>& arrPiece = Piece();
  std::vector<uint8_t> arrTarget(kPieceSize);
  double dTotal = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kPieces; ++i) {
      std::memcpy(arrTarget.data(), arrPiece.data(), kPieceSize);
      benchmark::ClobberMemory();
    }
    dTotal += Seconds(start);
  }
  g_dCopySeconds = dTotal / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * kPieces * kPieceSize));
}

void BM_Sha256_1GiB(benchmark::State& state) {
  const std::vector<uint8_t>& arrPiece = Piece();
  platform::CSha256 hash;
  uint8_t arrDigest[platform::kSha256DigestSize];
  double dTotal = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kPieces; ++i) hash.Update(arrPiece.data(), kPieceSize);
    hash.Final(arrDigest);
    benchmark::DoNotOptimize(arrDigest);
    dTotal += Seconds(start);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPieces * kPieceSize));
  if (g_dCopySeconds > 0)
    state.counters["x_copy_time"] = dTotal / double(state.iterations()) / g_dCopySeconds;
}

void BM_Sha256ShortMessages(benchmark::State& state) {
  const uint8_t* p = Piece().data();
  platform::CSha256 hash;
  uint8_t arrDigest[platform::kSha256DigestSize];
  for (auto _ : state) {
    hash.Update(p, kShortMessageSize);
    hash.Final(arrDigest);
    benchmark::DoNotOptimize(arrDigest);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Sets up a hasher per call: what a caller pays for not keeping one.
void BM_Sha256OneShotShortMessages(benchmark::State& state) {
  const uint8_t* p = Piece().data();
  uint8_t arrDigest[platform::kSha256DigestSize];
  for (auto _ : state) {
    platform::Sha256(p, kShortMessageSize, arrDigest);
    benchmark::DoNotOptimize(arrDigest);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Registered in this order: the hash reports its time as a multiple of the copy's.
BENCHMARK(BM_CopyPieces_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256ShortMessages);
BENCHMARK(BM_Sha256OneShotShortMessages);

}  // namespace
}  // namespace zyr

BENCHMARK_MAIN();
