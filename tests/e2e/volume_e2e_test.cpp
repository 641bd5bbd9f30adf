// Installations on the FAT-family volumes games are often put on (external drives): FAT and exFAT
// images the test mounts, each run checked against its build with zipinfo, the files' own bytes
// and a deep verify.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/e2e_support.h"
#include "manifest_writer.h"
#include "platform/platform.h"
#include "publish.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace e2e {
namespace {

namespace fs = std::filesystem;
using test::CNginxServer;
using test::CScratchVolume;

struct SVolumeCase {
  CScratchVolume::EKind eKind;
  const char* pszName;
};

// Archive entries of many sizes (one spanning chunks), loose files in folders.
std::vector<SBuildFile> FirstBuild() {
  std::vector<SBuildFile> files = {
      {"Data/big.bin", MakeContent(5u << 20, 1)},
      {"Data/grows.bin", MakeContent(9000, 2)},
      {"Data/shrinks.txt", MakeContent(300000, 3, true)},
      {"Data/goes.bin", MakeContent(50000, 4)},
      {"Data/empty.bin", ""},
      {"Bin/tool.exe", MakeContent(70000, 5), true},
      {"Bin/Sub/conf.ini", MakeContent(900, 6, true), true},
      {"Docs/gone.txt", MakeContent(400, 7, true), true},
  };
  for (uint32_t i = 0; i < 10; ++i)
    files.push_back({"Data/s/f" + std::to_string(i), MakeContent(100 + 777 * i, 10 + i, i % 2 == 0)});
  return files;
}

std::vector<SBuildFile> SecondBuild() {
  std::vector<SBuildFile> files = FirstBuild();
  for (auto it = files.begin(); it != files.end();)
    it = it->sPath == "Data/goes.bin" || it->sPath == "Docs/gone.txt" ? files.erase(it) : it + 1;
  for (SBuildFile& f : files) {
    if (f.sPath == "Data/grows.bin") f.sContent = MakeContent(400000, 20);
    if (f.sPath == "Data/shrinks.txt") f.sContent = MakeContent(2000, 21, true);
    if (f.sPath == "Bin/tool.exe") f.sContent = MakeContent(90000, 22);
  }
  files.push_back({"Data/new.bin", MakeContent(3u << 20, 23)});
  files.push_back({"Docs/new.txt", MakeContent(1200, 24, true), true});
  return files;
}

class FatFamilyVolume : public EndToEndTest, public testing::WithParamInterface<SVolumeCase> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    CScratchVolume::SOptions volumeOptions;
    volumeOptions.nSizeBytes = 64ull << 20;
    m_pVolume = std::make_unique<CScratchVolume>(GetParam().eKind, volumeOptions);
    ZYR_SKIP_UNLESS_MOUNTED(*m_pVolume);
    if (!Unfit(*m_pVolume).empty()) GTEST_SKIP() << Unfit(*m_pVolume);
  }

  // Why the volume cannot take an installation here, or "".
  static std::string Unfit(const CScratchVolume& volume) {
    platform::SVolumeTraits traits;
    if (!platform::QueryVolumeTraits(volume.MountPoint().c_str(), traits))
      return "the volume cannot be queried";
    if (traits.bGrowsFilesSafely) return "";
    return "FAT here is " + traits.sFileSystem +
           ", whose driver damages growing files; the patcher refuses it (FatVolumeRefusals), "
           "the kernel's vfat runs this case";
  }

  // Deep verify of the installation: its findings, none when it is whole.
  std::set<std::string> DeepVerify(const SJobRunOptions& base) {
    SJobRunOptions options = base;
    options.sMode = "--verify-deep";
    std::vector<std::string> arrLines;
    const std::string sLast = RunJob(options, kRunTimeoutMs, &arrLines);
    EXPECT_EQ(sLast, "done");
    return VerifyFindings(arrLines);
  }

  // Checks the installation in sInstallation against the build: archive, loose files, verify.
  void ExpectInstalled(const SJobRunOptions& options, const std::vector<SBuildFile>& files) {
    EXPECT_EQ(CheckInstalledArchive(options.sInstallation + "/Data.p4k", files,
                                    publish::kMethodDeflate),
              "");
    EXPECT_EQ(CheckInstalledLooseFiles(options.sInstallation, files), "");
    EXPECT_EQ(DeepVerify(options), std::set<std::string>());
  }

  std::unique_ptr<CScratchVolume> m_pVolume;
};

TEST_P(FatFamilyVolume, AFreshInstallAndAPatchCheckOutAgainstTheirBuilds) {
  Publish("b1", FirstBuild());
  Publish("b2", SecondBuild());
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);

  SJobRunOptions options = Options(server, "b1");
  options.sInstallation = m_pVolume->PathOf("game");
  ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
  ExpectInstalled(options, FirstBuild());

  SJobRunOptions patch = Options(server, "b2", "manifest.bin");
  patch.sInstallation = options.sInstallation;
  ASSERT_EQ(RunJob(patch, kRunTimeoutMs), "done");
  ExpectInstalled(patch, SecondBuild());
}

TEST_P(FatFamilyVolume, ADownloadCutHalfWayKeepsWhatIsOnDiskAndTheNextRunCompletesIt) {
  std::vector<SBuildFile> files;
  for (uint32_t i = 0; i < 4; ++i)
    files.push_back({"Data/r" + std::to_string(i) + ".bin", MakeContent(3u << 20, 600 + i)});
  files.push_back({"Bin/r.dll", MakeContent(200000, 610), true});
  Publish("r", files);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  SJobRunOptions options = Options(server, "r", "manifest.bin");
  options.sInstallation = m_pVolume->PathOf("game");
  options.nBandwidth = 2u << 20;
  options.nConcurrentTransfers = 2;
  {
    CJobRun run;
    std::string sError, sLine;
    ASSERT_TRUE(run.Start(options, &sError)) << sError;
    ASSERT_TRUE(run.WaitFor("installer@update-files-inside-p4k-start", &sLine, kRunTimeoutMs));
    // Past the counters' first flush, well before the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    run.Kill();
    run.Finish(kRunTimeoutMs);
  }
  const std::string sArchive = options.sInstallation + "/Data.p4k";
  EXPECT_EQ(CheckCountersAgainstDisk(sArchive, files, publish::kMethodDeflate), "");
  const std::map<std::string, uint64_t> kept = ReadCounters(options.sInstallation);
  uint64_t nKept = 0;
  for (const auto& [sPath, nCount] : kept) nKept += nCount;
  EXPECT_GT(nKept, 0u) << "the cut run left bytes on record";

  const size_t nLogged = server.AccessLog().size();
  options.nBandwidth = 0;
  ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
  // What is on record is not fetched again: a whole entry not at all, a begun one from its end.
  const auto fetched = Fetched(server, nLogged);
  for (const SBuildFile& f : files) {
    if (f.bLoose) continue;
    const std::string sObject = Www() + "/r/objects/" + ObjectName(f.sContent);
    const uint64_t nStored = std::filesystem::file_size(sObject);
    const uint64_t nCount = kept.count(f.sPath) ? kept.at(f.sPath) : 0;
    const auto it = fetched.find(ObjectName(f.sContent));
    if (nCount == nStored) {
      EXPECT_TRUE(it == fetched.end()) << f.sPath << " was whole";
    } else if (nCount > 0) {
      ASSERT_TRUE(it != fetched.end()) << f.sPath;
      EXPECT_EQ(it->second.sRange, "bytes=" + std::to_string(nCount) + "-") << f.sPath;
    }
  }
  ExpectInstalled(options, files);
}

// A manifest that only declares sizes: its objects are never fetched.
void WriteSizeOnlyManifest(const std::string& sDir,
                           const std::vector<std::pair<std::string, uint64_t>>& arrArchiveFiles,
                           const std::vector<std::pair<std::string, uint64_t>>& arrLooseFiles) {
  std::vector<publish::SManifestFile> arrManifest;
  auto add = [&](const std::string& sPath, uint64_t nSize, bool bLoose) {
    publish::SManifestFile entry{};
    entry.sPath = sPath;
    platform::Sha256(sPath.data(), sPath.size(), entry.record.sha256);
    entry.record.compression_method = publish::kMethodDeflate;
    entry.record.loose_file = bLoose ? 1 : 0;
    entry.record.compressed_size = nSize;
    entry.record.uncompressed_size = nSize;
    publish::DosTimeDateFromUnixTime(kBuildFileTime, entry.record.last_mod_file_time,
                                     entry.record.last_mod_file_date);
    arrManifest.push_back(entry);
  };
  for (const auto& [sPath, nSize] : arrArchiveFiles) add(sPath, nSize, false);
  for (const auto& [sPath, nSize] : arrLooseFiles) add(sPath, nSize, true);
  fs::create_directories(sDir);
  ASSERT_TRUE(test::WriteWholeFile(sDir + "/" + publish::kJsonManifestName,
                                   publish::EncodeJsonManifest(arrManifest)));
}

// What the FAT volume can keep is checked before anything of a build is written: a file larger
// than FAT's largest (the archive counted at least as its entries' sectors), and every build on
// a driver that damages growing files (fusefat), end the run at once with a text naming the file.
TEST(FatVolumeRefusals, ABuildTheVolumeCannotKeepEndsBeforeAnyOfItIsWritten) {
  test::CTempDir root("zyr-limit-");
  const std::string sWww = root.PathOf("www");
  constexpr uint64_t kGiB = 1ull << 30;
  // Each entry alone would fit; together they do not.
  WriteSizeOnlyManifest(sWww + "/archive", {{"Data/a.bin", 3 * kGiB}, {"Data/b.bin", 2 * kGiB}},
                        {{"Bin/small.txt", 10}});
  WriteSizeOnlyManifest(sWww + "/loose", {{"Data/a.bin", 10}}, {{"Bin/huge.pak", 4 * kGiB}});
  WriteBuild(sWww + "/small", FirstBuild(), publish::kMethodDeflate);
  CNginxServer server(sWww);
  ZYR_REQUIRE_SERVER(server);
  const struct {
    const char* pszBuild;
    const char* pszFile;
    const char* pszText;
  } cases[] = {
      {"archive", "Data.p4k",
       "The archive needs at least 5368721408 bytes, more than the 4294967295 bytes a file can "
       "have on this "},
      {"loose", "Bin/huge.pak",
       "The loose file needs 4294967296 bytes, more than the 4294967295 bytes a file can have "
       "on this "},
      // A build FAT keeps: refused only by a driver that damages growing files, else installed.
      {"small", "Data.p4k",
       "The driver of this fuse.fusefat volume cannot lengthen a file without damaging it: mount "
       "the volume with the system's own driver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszBuild);
    CScratchVolume volume(CScratchVolume::EKind::kVfat);
    ZYR_SKIP_UNLESS_MOUNTED(volume);
    platform::SVolumeTraits traits;
    ASSERT_TRUE(platform::QueryVolumeTraits(volume.MountPoint().c_str(), traits));
    const bool bRefused = std::string(c.pszBuild) != "small" || !traits.bGrowsFilesSafely;
    SJobRunOptions options;
    options.sInstallation = volume.PathOf("game");
    options.sManifestUrl = server.Url() + "/" + c.pszBuild + "/manifest.json";
    options.sStoreUrl = server.Url() + "/" + c.pszBuild + "/objects";
    const size_t nLogged = server.AccessLog().size();
    const std::string sOutcome = RunJob(options, kRunTimeoutMs);
    if (!bRefused) {
      EXPECT_EQ(sOutcome, "done");
      continue;
    }
    EXPECT_EQ(sOutcome.rfind("failed IO ERROR [" + options.sInstallation + "/" + c.pszFile +
                                 "]: " + c.pszText,
                             0),
              0u)
        << sOutcome;
    // Only what opening an installation makes: the empty archive.
    std::vector<std::string> arrLeft;
    for (const auto& entry : fs::recursive_directory_iterator(options.sInstallation))
      arrLeft.push_back(entry.path().lexically_relative(options.sInstallation).string());
    EXPECT_EQ(arrLeft, std::vector<std::string>{"Data.p4k"});
    EXPECT_EQ(fs::file_size(options.sInstallation + "/Data.p4k"), 4096u);
    const auto log = server.AccessLog();
    for (size_t i = nLogged; i < log.size(); ++i)
      EXPECT_EQ(log[i].sPath.find("/objects/"), std::string::npos) << "fetched " << log[i].sPath;
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatFamilyVolume,
                         testing::Values(SVolumeCase{CScratchVolume::EKind::kVfat, "Fat"},
                                         SVolumeCase{CScratchVolume::EKind::kExfat, "Exfat"}),
                         [](const testing::TestParamInfo<SVolumeCase>& info) {
                           return std::string(info.param.pszName);
                         });

}  // namespace
}  // namespace e2e
}  // namespace zyr
