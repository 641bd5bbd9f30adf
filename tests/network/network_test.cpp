#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Network/network.h"

namespace zyr {
namespace {

const std::string kHash = "00AB" + std::string(60, 'F');

TEST(MakeObjectUrl, JoinsStoreHashAndSuffixWithOneSlash) {
  EXPECT_EQ(MakeObjectUrl("http://h/objects", kHash, "?sig=1"), "http://h/objects/" + kHash + "?sig=1");
  EXPECT_EQ(MakeObjectUrl("http://h/objects/", kHash, "?sig=1"),
            MakeObjectUrl("http://h/objects", kHash, "?sig=1"));
  EXPECT_EQ(MakeObjectUrl("", kHash, ""), "/" + kHash);
  EXPECT_EQ(MakeObjectUrl("http://h//", kHash, ""), "http://h//" + kHash) << "only one slash is added, none removed";
}

TEST(NetworkErrorTypeFromResult, ClassifiesHttpStatusesOnly) {
  struct {
    CURLcode eResult;
    const char* pszText;
    int32_t nExpected;
  } const cases[] = {
      {CURLE_HTTP_RETURNED_ERROR, "The requested URL returned error: 401", ERROR_NETWORK_401},
      {CURLE_HTTP_RETURNED_ERROR, "The requested URL returned error: 403", ERROR_NETWORK_403},
      {CURLE_HTTP_RETURNED_ERROR, "The requested URL returned error: 404", ERROR_NETWORK_404},
      {CURLE_HTTP_RETURNED_ERROR, "The requested URL returned error: 500", ERROR_NETWORK},
      // The first status in the table's order that the text contains wins.
      {CURLE_HTTP_RETURNED_ERROR, "error 404 after 401", ERROR_NETWORK_401},
      {CURLE_COULDNT_CONNECT, "Failed to connect: 401", ERROR_NETWORK},
      {CURLE_PARTIAL_FILE, "", ERROR_NETWORK},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetworkErrorTypeFromResult(c.eResult, c.pszText), c.nExpected) << c.pszText;
}

TEST(CountCacheStatusHeader, CountsExactHitAndMissLines) {
  struct {
    const char* pszLine;
    uint64_t nHits, nMisses;
  } const cases[] = {
      {"X-Cache-Status: HIT\r\n", 1, 0},
      {"X-Cache-Status: MISS\r\n", 0, 1},
      {"x-cache-status: HIT\r\n", 0, 0},
      {"X-Cache-Status: EXPIRED\r\n", 0, 0},
      {"Content-Length: 5\r\n", 0, 0},
      {"\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCacheCounters counters;
    std::string sLine = c.pszLine;
    EXPECT_EQ(CountCacheStatusHeader(&sLine[0], 1, sLine.size(), &counters), sLine.size());
    EXPECT_EQ(counters.nCacheHits, c.nHits) << c.pszLine;
    EXPECT_EQ(counters.nCacheMisses, c.nMisses) << c.pszLine;
  }
}

constexpr uint64_t kMs = 1000000;

TEST(ThrottleBandwidth, SleepsUntilTheAverageMeetsTheLimitThenRestartsTheWindow) {
  STransferControl control;
  const uint64_t nStart = 1000 * kMs;
  EXPECT_EQ(ThrottleBandwidth(control, 1000000, nStart), 0u) << "first use starts the window";
  EXPECT_EQ(control.nWindowStartNs, nStart);

  control.nBandwidthBytes = 5000000;
  EXPECT_EQ(ThrottleBandwidth(control, 1000000, nStart + 3000 * kMs), 2000u);
  EXPECT_EQ(control.nBandwidthBytes, 5000000u) << "the window is kept while over budget";

  EXPECT_EQ(ThrottleBandwidth(control, 1000000, nStart + 5000 * kMs), 0u);
  EXPECT_EQ(control.nBandwidthBytes, 0u) << "average back at the limit: new window";
  EXPECT_EQ(control.nWindowStartNs, nStart + 5000 * kMs);
}

TEST(ThrottleBandwidth, NoLimitSmallBudgetsAndFreshWindows) {
  STransferControl control;
  control.nBandwidthBytes = 1u << 30;
  EXPECT_EQ(ThrottleBandwidth(control, 0, 5 * kMs), 0u) << "0 means unlimited";
  EXPECT_EQ(control.nWindowStartNs, 0u);

  // 500 bytes per second acts as 1 byte per millisecond.
  control.nWindowStartNs = 1 * kMs;
  control.nBandwidthBytes = 3000;
  EXPECT_EQ(ThrottleBandwidth(control, 500, 1001 * kMs), 2000u);

  // Within the window's first millisecond nothing is decided.
  STransferControl fresh;
  fresh.nWindowStartNs = 7 * kMs;
  fresh.nBandwidthBytes = 1u << 20;
  EXPECT_EQ(ThrottleBandwidth(fresh, 1000000, 7 * kMs + kMs - 1), 0u);
  // Under budget: the window stays.
  fresh.nBandwidthBytes = 100;
  EXPECT_EQ(ThrottleBandwidth(fresh, 1000000, 9 * kMs), 0u);
  EXPECT_EQ(fresh.nWindowStartNs, 7 * kMs);
}

}  // namespace
}  // namespace zyr
