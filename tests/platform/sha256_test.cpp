/*
 * Checks the one-shot Sha256 and the incremental CSha256 against known digests, against each other
 * and against the system's sha256sum. Digests are compared as upper-case hex text, which makes a
 * mismatch readable. Final both delivers a digest and returns the hasher to its starting state, so
 * several tests run many messages through one object.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/platform.h"

namespace zyr {
namespace platform {
namespace {

// Taking the array by reference fixes its size at compile time. The high half of a byte comes
// first, so 0xBA gives "BA".
std::string HexOf(const uint8_t (&arrDigest)[kSha256DigestSize]) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t n : arrDigest) {
    s += kDigits[n >> 4];
    s += kDigits[n & 0xF];
  }
  return s;
}

std::string OneShotHex(const std::string& sMessage) {
  uint8_t arrDigest[kSha256DigestSize];
  Sha256(sMessage.data(), sMessage.size(), arrDigest);
  return HexOf(arrDigest);
}

// Not a const reference, because Final changes the hasher: the caller gets it back ready for a new
// message.
std::string FinalHex(CSha256& hash) {
  uint8_t arrDigest[kSha256DigestSize];
  hash.Final(arrDigest);
  return HexOf(arrDigest);
}

const char kEmptyDigest[] = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
const char kAbcDigest[] = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

TEST(Sha256, MatchesTheStandardsTestVectors) {
  const struct {
    std::string sMessage;
    const char* pszDigest;
  } cases[] = {
      {"", kEmptyDigest},
      {"abc", kAbcDigest},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "CF5B16A778AF8380036CE59E7B0492370B249B11E8F07A51AFAC45037AFEE9D1"},
      {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  // A failure prints the length instead of the message, one of which is a million bytes long.
  for (const auto& c : cases) EXPECT_EQ(OneShotHex(c.sMessage), c.pszDigest) << c.sMessage.size();
}

// One hasher for every split: each Final must also start the next message.
TEST(Sha256, AnySplitIntoUpdatesGivesTheOneShotDigest) {
  std::string sMessage(200, '\0');
  // The fixed seed gives the same bytes on every run, so a failing split can be repeated. 200
  // bytes make three full 64-byte blocks and 8 bytes over.
  std::mt19937 random(7);
  for (char& c : sMessage) c = static_cast<char>(random());
  const std::string sWhole = OneShotHex(sMessage);
  const char* p = sMessage.data();
  CSha256 hash;
  for (size_t nFirst = 0; nFirst <= sMessage.size(); ++nFirst) {
    for (size_t nSecond : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(65)}) {
      // Clipped to what is left: with nFirst at 190, a second part of 65 becomes 10 and the third
      // is empty.
      nSecond = std::min(nSecond, sMessage.size() - nFirst);
      hash.Update(p, nFirst);
      hash.Update(p + nFirst, nSecond);
      hash.Update(p + nFirst + nSecond, sMessage.size() - nFirst - nSecond);
      ASSERT_EQ(FinalHex(hash), sWhole) << nFirst << "+" << nSecond;
    }
  }
}

TEST(Sha256, ResetDropsWhatWasAddedAndAFinalWithNothingAddedIsTheEmptyDigest) {
  CSha256 hash;
  EXPECT_EQ(FinalHex(hash), kEmptyDigest);
  EXPECT_EQ(FinalHex(hash), kEmptyDigest);
  // These bytes are still waiting for a full block when Reset comes, so the digest of "abc" shows
  // that they were dropped.
  hash.Update("xyz", 3);
  hash.Reset();
  hash.Update("abc", 3);
  EXPECT_EQ(FinalHex(hash), kAbcDigest);
  hash.Update("xyz", 3);
  hash.Reset();
  EXPECT_EQ(FinalHex(hash), kEmptyDigest);
  // A null pointer is accepted with length zero and adds nothing to the message.
  hash.Update(nullptr, 0);
  EXPECT_EQ(FinalHex(hash), kEmptyDigest);
}

// Lengths around the padding boundaries (55/56 bytes leave no room for the length field) and a
// multi-block one, against the system's sha256sum.
TEST(Sha256, AgreesWithSha256sum) {
  if (system("command -v sha256sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "sha256sum is not installed";
  char szPath[] = "/tmp/zyr-sha256-XXXXXX";
  // mkstemp writes the final name into szPath, which is why that is a writable array. The
  // descriptor is closed at once because each round reopens the file by name.
  const int nFd = mkstemp(szPath);
  ASSERT_GE(nFd, 0);
  close(nFd);
  std::mt19937 random(11);
  // Padding adds at least one byte and an 8-byte length: 55 + 9 fills a block of 64 exactly, while
  // 56 needs a second block. 119 and 120 do the same at 128.
  for (size_t nLength : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1048583}) {
    std::string sData(nLength, '\0');
    for (char& c : sData) c = static_cast<char>(random());
    FILE* pFile = fopen(szPath, "wb");
    ASSERT_NE(pFile, nullptr);
    ASSERT_EQ(fwrite(sData.data(), 1, sData.size(), pFile), sData.size());
    // Closing flushes the buffered bytes, which sha256sum must find in the file.
    fclose(pFile);
    FILE* pPipe = popen(("sha256sum " + std::string(szPath)).c_str(), "r");
    ASSERT_NE(pPipe, nullptr);
    char szLine[128] = {};
    ASSERT_NE(fgets(szLine, sizeof szLine, pPipe), nullptr);
    pclose(pPipe);
    // The line begins with 64 lower-case hex digits, followed by the file name; only the digits
    // are kept, then raised to match HexOf.
    std::string sExpected(szLine, 64);
    for (char& c : sExpected) c = static_cast<char>(toupper(c));
    EXPECT_EQ(OneShotHex(sData), sExpected) << nLength;
  }
  unlink(szPath);
}

}  // namespace
}  // namespace platform
}  // namespace zyr
