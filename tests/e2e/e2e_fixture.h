// What the end-to-end tests share: a folder with the builds (www/) and the installation (game/),
// the job's options for a server, and what the server's access log says was fetched.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "manifest_writer.h"
#include "object_encoder.h"
#include "platform/platform.h"
#include "support/nginx_server.h"
#include "support/child_process.h"

namespace zyr {
namespace e2e {

constexpr int kRunTimeoutMs = 120000;

inline std::string ObjectName(const std::string& sContent) {
  uint8_t digest[platform::kSha256DigestSize];
  platform::Sha256(sContent.data(), sContent.size(), digest);
  return publish::ToUpperHex(digest, sizeof digest);
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.Path().empty());
    std::filesystem::create_directories(Www());
    std::filesystem::create_directories(Installation());
  }
  std::string Www() const { return root.PathOf("www"); }
  std::string Installation() const { return root.PathOf("game"); }
  std::string Archive() const { return Installation() + "/Data.p4k"; }
  // An empty installation folder, for the next case of a table.
  void ClearInstallation() const {
    std::filesystem::remove_all(Installation());
    std::filesystem::create_directories(Installation());
  }

  // The build under www/<name>.
  void Publish(const std::string& sName, const std::vector<SBuildFile>& files,
               uint16_t nMethod = publish::kMethodDeflate) {
    WriteBuild(Www() + "/" + sName, files, nMethod);
  }

  SJobRunOptions Options(const test::CTestServer& server, const std::string& sBuild,
                         const char* pszManifest = "manifest.json") const {
    SJobRunOptions o;
    o.sInstallation = Installation();
    o.sManifestUrl = server.Url() + "/" + sBuild + "/" + pszManifest;
    o.sStoreUrl = server.Url() + "/" + sBuild + "/objects";
    return o;
  }

  // The objects fetched since the log held nFrom entries, with the ranges asked for.
  static std::multimap<std::string, test::SAccessLogEntry> Fetched(const test::CNginxServer& server,
                                                                   size_t nFrom) {
    std::multimap<std::string, test::SAccessLogEntry> fetched;
    const auto log = server.AccessLog();
    for (size_t i = nFrom; i < log.size(); ++i) {
      const size_t nSlash = log[i].sPath.rfind('/');
      if (log[i].sPath.find("/objects/") != std::string::npos)
        fetched.emplace(log[i].sPath.substr(nSlash + 1), log[i]);
    }
    return fetched;
  }

  std::string ArchiveBytes() const {
    std::string s;
    EXPECT_TRUE(test::ReadWholeFile(Archive(), &s));
    return s;
  }

  test::CTempDir root{"zyr-e2e-"};
};

}  // namespace e2e
}  // namespace zyr
