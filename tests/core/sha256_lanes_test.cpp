#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "util/sha256_lanes.h"

namespace zyr {

// Names the code in the cases' listing.
static void PrintTo(ESha256Code eCode, std::ostream* pStream) {
  *pStream << (eCode == ESha256Code::kPortable ? "portable" : "best");
}

namespace {

using Digest = std::vector<uint8_t>;

Digest SystemDigest(const uint8_t* p, size_t n) {
  Digest digest(platform::kSha256DigestSize);
  platform::Sha256(p, n, digest.data());
  return digest;
}

Digest FinishDigest(SSha256State& state, ESha256Code eCode) {
  uint8_t arrDigest[32];
  Sha256Finish(state, arrDigest, eCode);
  return Digest(arrDigest, arrDigest + 32);
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t nSeed) {
  std::vector<uint8_t> arrBytes(n);
  std::mt19937 random(nSeed);
  for (uint8_t& b : arrBytes) b = static_cast<uint8_t>(random());
  return arrBytes;
}

// Messages hashed side by side: each lane's message is a stretch of one shared buffer, fed in
// pieces, and each digest must be the system's for that stretch.
struct SMessage {
  const uint8_t* p;
  size_t nLength;
  size_t nFed = 0;
  SSha256State state;
};

// Feeds the messages whose indexes are in arrLanes their next nPiece[i] bytes in one call.
void Feed(std::vector<SMessage>& arrMessages, const std::vector<size_t>& arrLanes,
          const std::vector<size_t>& arrPieces, ESha256Code eCode) {
  SSha256State* ppStates[kSha256MaxLanes];
  const uint8_t* ppData[kSha256MaxLanes];
  size_t arrLengths[kSha256MaxLanes];
  for (size_t i = 0; i < arrLanes.size(); ++i) {
    SMessage& message = arrMessages[arrLanes[i]];
    ppStates[i] = &message.state;
    ppData[i] = message.p + message.nFed;
    arrLengths[i] = arrPieces[i];
    message.nFed += arrPieces[i];
  }
  Sha256UpdateLanes(ppStates, ppData, arrLengths, arrLanes.size(), eCode);
}

void ExpectSystemDigests(std::vector<SMessage>& arrMessages, ESha256Code eCode) {
  for (size_t i = 0; i < arrMessages.size(); ++i) {
    SMessage& message = arrMessages[i];
    ASSERT_EQ(message.nFed, message.nLength);
    EXPECT_EQ(FinishDigest(message.state, eCode), SystemDigest(message.p, message.nLength))
        << "message " << i << " of " << message.nLength << " bytes";
  }
}

class Sha256Lanes : public testing::TestWithParam<ESha256Code> {};

INSTANTIATE_TEST_SUITE_P(Code, Sha256Lanes,
                         testing::Values(ESha256Code::kPortable, ESha256Code::kBest),
                         [](const testing::TestParamInfo<ESha256Code>& info) {
                           return info.param == ESha256Code::kPortable ? "Portable" : "Best";
                         });

// The standard's vectors, as lanes of one call and then again through the same states, which
// Finish must have begun anew.
TEST_P(Sha256Lanes, StandardVectorsSideBySideAndInTurn) {
  const std::string arrVectors[] = {
      "", "abc", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
      "rsmnopqrstnopqrstu",
      std::string(1000000, 'a')};
  std::vector<SMessage> arrMessages;
  for (const std::string& s : arrVectors)
    arrMessages.push_back({reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0, {}});
  for (int nRound = 0; nRound < 2; ++nRound) {
    SCOPED_TRACE(nRound);
    for (SMessage& message : arrMessages) {
      if (nRound == 0) Sha256Begin(message.state);
      message.nFed = 0;
    }
    std::vector<size_t> arrLanes, arrPieces;
    for (size_t i = 0; i < arrMessages.size(); ++i) {
      arrLanes.push_back(i);
      arrPieces.push_back(arrMessages[i].nLength);
      if (arrLanes.size() == kSha256MaxLanes || i + 1 == arrMessages.size()) {
        Feed(arrMessages, arrLanes, arrPieces, GetParam());
        arrLanes.clear();
        arrPieces.clear();
      }
    }
    ExpectSystemDigests(arrMessages, GetParam());
  }
}

// Every length up to 300 and each side of every block boundary up to 40 blocks, at odd
// alignments, as every number of lanes whose lengths differ (the short lanes drop out of the
// kernel early), then equal, each whole in one call and then split in two at one point.
TEST_P(Sha256Lanes, EveryShortLengthAndBlockBoundaryInEveryLaneCount) {
  std::vector<size_t> arrLengths;
  for (size_t n = 0; n <= 300; ++n) arrLengths.push_back(n);
  for (size_t nBlocks = 5; nBlocks <= 40; ++nBlocks)
    for (size_t n : {nBlocks * 64 - 1, nBlocks * 64, nBlocks * 64 + 1}) arrLengths.push_back(n);
  const std::vector<uint8_t> arrBytes = RandomBytes(4096, 1);
  for (size_t nLanes = 1; nLanes <= kSha256MaxLanes; ++nLanes) {
    for (bool bEqual : {false, true}) {
      for (size_t nFirst = 0; nFirst < arrLengths.size(); ++nFirst) {
        SCOPED_TRACE(testing::Message() << nLanes << " lanes, equal " << bEqual << ", first "
                                        << arrLengths[nFirst]);
        std::vector<SMessage> arrMessages;
        std::vector<size_t> arrLanes;
        for (size_t l = 0; l < nLanes; ++l) {
          // Lengths far apart in the list: a short lane beside long ones.
          const size_t n = arrLengths[bEqual ? nFirst : (nFirst + l * 97) % arrLengths.size()];
          arrMessages.push_back({arrBytes.data() + 1 + 7 * l, n, 0, {}});
          Sha256Begin(arrMessages.back().state);
          arrLanes.push_back(l);
        }
        std::vector<size_t> arrFirst, arrSecond;
        for (const SMessage& message : arrMessages) {
          const size_t nSplit = nFirst % 2 == 0 ? message.nLength : message.nLength * 2 / 5;
          arrFirst.push_back(nSplit);
          arrSecond.push_back(message.nLength - nSplit);
        }
        Feed(arrMessages, arrLanes, arrFirst, GetParam());
        Feed(arrMessages, arrLanes, arrSecond, GetParam());
        ExpectSystemDigests(arrMessages, GetParam());
        if (HasFatalFailure() || HasNonfatalFailure()) return;
      }
    }
  }
}

// Messages of random lengths up to a few MiB (some of them short or empty), fed in pieces of
// random sizes split at random points, each call taking a random set of the unfinished messages
// as its lanes; and lanes of equal length fed in the same pieces.
TEST_P(Sha256Lanes, RandomLengthsPiecesAndGroupings) {
  const std::vector<uint8_t> arrBytes = RandomBytes(8 << 20, 2);
  for (uint32_t nSeed = 1; nSeed <= 6; ++nSeed) {
    SCOPED_TRACE(nSeed);
    std::mt19937 random(nSeed);
    const bool bEqual = nSeed == 6;
    std::vector<SMessage> arrMessages(1 + random() % 6);
    const size_t nEqualLength = random() % (3 << 20);
    for (SMessage& message : arrMessages) {
      switch (bEqual ? 0 : random() % 4) {
        case 0: message.nLength = bEqual ? nEqualLength : random() % (3 << 20); break;
        case 1: message.nLength = random() % 200; break;
        default: message.nLength = random() % (256 << 10); break;
      }
      message.p = arrBytes.data() + random() % (arrBytes.size() - message.nLength);
      Sha256Begin(message.state);
    }
    for (;;) {
      std::vector<size_t> arrOpen;
      for (size_t i = 0; i < arrMessages.size(); ++i)
        if (arrMessages[i].nFed < arrMessages[i].nLength || random() % 8 == 0) arrOpen.push_back(i);
      if (std::none_of(arrMessages.begin(), arrMessages.end(),
                       [](const SMessage& m) { return m.nFed < m.nLength; }))
        break;
      if (arrOpen.empty()) continue;
      std::shuffle(arrOpen.begin(), arrOpen.end(), random);
      const size_t nLanes = bEqual ? std::min(arrOpen.size(), kSha256MaxLanes)
                                   : 1 + random() % std::min(arrOpen.size(), kSha256MaxLanes);
      arrOpen.resize(nLanes);
      std::sort(arrOpen.begin(), arrOpen.end());
      // Small pieces that end inside a block, pieces of a few blocks, and large ones.
      const size_t arrLimits[] = {70, 1000, 300000};
      const size_t nLimit = arrLimits[random() % 3];
      const size_t nEqualPiece = random() % nLimit;
      std::vector<size_t> arrPieces;
      for (size_t i : arrOpen) {
        const size_t nLeft = arrMessages[i].nLength - arrMessages[i].nFed;
        arrPieces.push_back(std::min(nLeft, bEqual ? nEqualPiece : size_t(random() % nLimit)));
      }
      Feed(arrMessages, arrOpen, arrPieces, GetParam());
    }
    ExpectSystemDigests(arrMessages, GetParam());
  }
}

TEST(Sha256LanesDeathTest, NoLanesOrMoreThanTheKernelsTakeStopTheProcess) {
  SSha256State state;
  Sha256Begin(state);
  SSha256State* arrStates[kSha256MaxLanes + 1] = {&state, &state, &state, &state, &state};
  const uint8_t* arrData[kSha256MaxLanes + 1] = {};
  const size_t arrLengths[kSha256MaxLanes + 1] = {};
  EXPECT_DEATH(Sha256UpdateLanes(arrStates, arrData, arrLengths, 0), "nLanes >= 1");
  EXPECT_DEATH(Sha256UpdateLanes(arrStates, arrData, arrLengths, kSha256MaxLanes + 1),
               "nLanes <= kSha256MaxLanes");
}

#if defined(__linux__) && defined(__x86_64__)
// The kernels are chosen by what the processor reports; the system's own list of its features
// must agree, or the fast path would be lost (or taken where it faults) without a test noticing.
TEST(Sha256LanesDetection, AgreesWithTheProcessorsFeaturesAsTheSystemListsThem) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string sLine;
  while (std::getline(cpuinfo, sLine) && sLine.rfind("flags", 0) != 0) {
  }
  ASSERT_FALSE(sLine.empty()) << "no flags line in /proc/cpuinfo";
  sLine += ' ';
  const bool bListed = sLine.find(" sha_ni ") != std::string::npos &&
                       sLine.find(" sse4_1 ") != std::string::npos &&
                       sLine.find(" ssse3 ") != std::string::npos;
  EXPECT_EQ(Sha256HasLanes(), bListed) << sLine;
}
#endif

}  // namespace
}  // namespace zyr
