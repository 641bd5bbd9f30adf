/*
 * Publishes a small file tree, serves the result through a local nginx and downloads its manifest
 * back into a CFileHashList, once as JSON and once in packed form. The fixture fills the tree and
 * the store before each of its tests; the test then starts a server on the store directory and
 * hands its URL to DownloadManifest. Both forms have to give identical lists, while a too short or
 * absent manifest has to end in a thrown SErrorEvent. The URL joining rule is checked separately,
 * without a server.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CFileHashList/CFileHashList.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/recording_listener.h"
#include "transfer_settings.h"
#include "publish/publish_test_util.h"
#include "publish/publish.h"

namespace zyr {
namespace {

using test::CNginxServer;
using test::CRecordingListener;
using test::CTempDir;

// Exactly one slash ends up between directory and file, whether or not the directory already ends
// in one, and the suffix follows unchanged. An empty directory still gives the leading slash of
// "/m". In the last row "http:/" plus an empty name stays "http:/" before the "x" is added.
TEST(MakeManifestRequestUrl, JoinsTheSplitUrlAndCollapsesADoubledSlashBeforeTheName) {
  struct {
    const char *pszDirectory, *pszFile, *pszSuffix, *pszExpected;
  } const cases[] = {
      {"http://h/builds/42", "manifest.bin", "?sig=1", "http://h/builds/42/manifest.bin?sig=1"},
      {"http://h/builds/42/", "manifest.bin", "", "http://h/builds/42/manifest.bin"},
      {"", "m", "", "/m"},
      {"http:/", "", "x", "http:/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MakeManifestRequestUrl(c.pszDirectory, c.pszFile, c.pszSuffix), c.pszExpected)
        << c.pszDirectory << " + " << c.pszFile;
}

// Returns the thrown error so that the caller can compare it. The list must still be empty when
// the error arrives, and a download that succeeds is recorded as a test failure.
SErrorEvent DownloadFailure(const std::string& sDirectory, const std::string& sFile) {
  CRecordingListener listener;
  listener.bApproveRecoverable = false;
  CFileHashList list;
  try {
    list.DownloadManifest(sDirectory, sFile, "", kDefaultStallSeconds, listener);
  } catch (const SErrorEvent& error) {
    EXPECT_TRUE(list.Empty());
    return error;
  }
  ADD_FAILURE() << "downloaded " << sFile;
  return MakeErrorEvent(ERROR_NONE, "none");
}

class DownloadManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publish::WriteFile(tree.Path() + "/Data/Objects/ship.dds", std::string(70000, 's'));
    publish::WriteFile(tree.Path() + "/Data/Objects/empty.dds", "");
    publish::WriteFile(tree.Path() + "/Data/Deep/a/b/c/d/e.xml", "<e/>");
    publish::WriteFile(tree.Path() + "/Bin/launcher.exe", std::string(3000, 'x'));
    publish::SPublishOptions options;
    options.sInputDir = tree.Path();
    options.sOutputDir = store.Path() + "/build";
    options.arrLoosePatterns = {"Bin/*"};
    publish::Publish(options);
    // The two texts sit on either side of the size floor: this one has 9 bytes, the next has 10.
    // Both are valid empty arrays, so only their length can make the outcomes differ.
    ASSERT_TRUE(test::WriteWholeFile(store.Path() + "/build/nine.json", "  [    ] "));
    ASSERT_TRUE(test::WriteWholeFile(store.Path() + "/build/ten.json", "   []     "));
  }

  CTempDir tree{"zyr-tree-"};
  CTempDir store{"zyr-store-"};
};

TEST_F(DownloadManifestTest, BothPublishedFormsGiveTheSameRemoteList) {
  CNginxServer server(store.Path());
  ZYR_REQUIRE_SERVER(server);
  CRecordingListener listener;
  CFileHashList json, packed;
  // A doubled "/" before the file name must not reach the server as such.
  json.DownloadManifest(server.Url() + "/build/", "manifest.json", "?v=1", kDefaultStallSeconds,
                        listener);
  packed.DownloadManifest(server.Url() + "/build", "manifest.bin", "", kDefaultStallSeconds,
                          listener);

  ASSERT_EQ(json.Size(), 4u);
  ASSERT_EQ(packed.Size(), json.Size());
  // Comparing by index also requires both lists to hold the paths in the same order.
  for (size_t i = 0; i < json.Size(); ++i) {
    EXPECT_EQ(json[i].key, packed[i].key) << json[i].key.pszPath;
    EXPECT_EQ(memcmp(&json[i].record.sha256, &packed[i].record.sha256, 32), 0);
    EXPECT_EQ(json[i].record.loose_file, packed[i].record.loose_file);
    EXPECT_EQ(json[i].record.compressed_size, packed[i].record.compressed_size);
    EXPECT_EQ(json[i].record.last_mod_file_date, packed[i].record.last_mod_file_date);
  }
  const SFileHashEntry* pLauncher = json.Find(MakeFileName("Bin/launcher.exe"));
  ASSERT_NE(pLauncher, nullptr);
  EXPECT_EQ(pLauncher->loose_file, 1);
  EXPECT_EQ(pLauncher->uncompressed_size, 3000u);
}

TEST_F(DownloadManifestTest, TheTenByteFloorAndMissingManifests) {
  CNginxServer server(store.Path());
  ZYR_REQUIRE_SERVER(server);
  const SErrorEvent tooSmall = DownloadFailure(server.Url() + "/build", "nine.json");
  EXPECT_EQ(tooSmall.nType, ERROR_CORRUPT_MANIFEST);
  EXPECT_STREQ(tooSmall.szMessage, "Corrupted manifest downloaded(file was too small)");
  EXPECT_STREQ(tooSmall.szDetail, "");

  CRecordingListener listener;
  CFileHashList empty;
  empty.DownloadManifest(server.Url() + "/build", "ten.json", "", kDefaultStallSeconds, listener);
  EXPECT_TRUE(empty.Empty());

  EXPECT_EQ(DownloadFailure(server.Url() + "/build", "absent.json").nType, ERROR_NETWORK_404);
}

}  // namespace
}  // namespace zyr
