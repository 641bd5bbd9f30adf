// SHA-256 as the publisher and the download stages use it: 1 GiB in 2 MiB pieces (the I/O chunk
// size) through one hasher, against copying the same pieces as the machine's own yardstick; the
// same gigabyte split among 1 to 4 messages hashed side by side in one thread; and short messages
// (a game path each) through a reused hasher and through the one-shot call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/platform.h"
#include "util/sha256_lanes.h"

namespace zyr {
namespace {

constexpr size_t kPieceSize = 2 * 1024 * 1024;
constexpr size_t kPieces = 512;  // 1 GiB
constexpr size_t kShortMessageSize = 100;

// A piece of its own for each lane, so that lanes do not share the bytes they read.
const std::vector<uint8_t>& Piece(size_t nLane = 0) {
  static const std::vector<std::vector<uint8_t>> s_arrPieces = [] {
    std::vector<std::vector<uint8_t>> arrPieces(kSha256MaxLanes, std::vector<uint8_t>(kPieceSize));
    std::mt19937 random(1);
    for (std::vector<uint8_t>& arrPiece : arrPieces)
      for (uint8_t& n : arrPiece) n = static_cast<uint8_t>(random());
    return arrPieces;
  }();
  return s_arrPieces[nLane];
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

// range(0) messages of 1 GiB / range(0) each (whole pieces), each call feeding every lane its
// next piece.
void BM_Sha256Lanes_1GiB(benchmark::State& state) {
  const size_t nLanes = size_t(state.range(0));
  const size_t nPiecesPerLane = kPieces / nLanes;
  SSha256State arrStates[kSha256MaxLanes];
  SSha256State* ppStates[kSha256MaxLanes];
  const uint8_t* ppData[kSha256MaxLanes];
  size_t arrLengths[kSha256MaxLanes];
  for (size_t l = 0; l < nLanes; ++l) {
    ppStates[l] = &arrStates[l];
    ppData[l] = Piece(l).data();
    arrLengths[l] = kPieceSize;
  }
  uint8_t arrDigest[32];
  double dTotal = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t l = 0; l < nLanes; ++l) Sha256Begin(arrStates[l]);
    for (size_t i = 0; i < nPiecesPerLane; ++i) Sha256UpdateLanes(ppStates, ppData, arrLengths, nLanes);
    for (size_t l = 0; l < nLanes; ++l) {
      Sha256Finish(arrStates[l], arrDigest);
      benchmark::DoNotOptimize(arrDigest);
    }
    dTotal += Seconds(start);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * nLanes * nPiecesPerLane * kPieceSize));
  if (g_dCopySeconds > 0) {
    state.counters["x_copy_time"] = dTotal / double(state.iterations()) / g_dCopySeconds *
                                    double(kPieces) / double(nLanes * nPiecesPerLane);
  }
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

// Registered in this order: the hashes report their time as a multiple of the copy's.
BENCHMARK(BM_CopyPieces_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256Lanes_1GiB)->DenseRange(1, int(kSha256MaxLanes))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256ShortMessages);
BENCHMARK(BM_Sha256OneShotShortMessages);

}  // namespace
}  // namespace zyr

BENCHMARK_MAIN();
