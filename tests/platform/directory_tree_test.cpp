// Files below a directory reached without following links, against links planted inside it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/scratch_volume.h"
#include "support/tree_snapshot.h"

namespace zyr {
namespace platform {
namespace {

using test::CTempDir;

void WriteText(const std::string& sPath, const std::string& sText) {
  std::ofstream(sPath, std::ios::binary) << sText;
}

enum class EEntry { kFile, kFolder, kLink, kMissing };

EEntry EntryAt(const std::string& sPath) {
  struct stat st;
  if (lstat(sPath.c_str(), &st) != 0) return EEntry::kMissing;
  if (S_ISLNK(st.st_mode)) return EEntry::kLink;
  return S_ISDIR(st.st_mode) ? EEntry::kFolder : EEntry::kFile;
}

// An installation folder "game" and beside it "outside", which nothing done below "game" may
// change; links in "game" point into "outside" or nowhere.
class CPlantedTree {
 public:
  CPlantedTree() {
    EXPECT_EQ(mkdir(Inside("").c_str(), 0755), 0);
    EXPECT_EQ(mkdir(Outside("").c_str(), 0755), 0);
    EXPECT_EQ(mkdir(Outside("sub").c_str(), 0755), 0);
    WriteText(Outside("keep.txt"), "outside, keep");
    WriteText(Outside("old.txt"), "outside, old");
    WriteText(Outside("sub/deep.txt"), "outside, deep");
  }
  std::string Inside(const std::string& sName) const { return m_dir.PathOf("game/" + sName); }
  std::string Outside(const std::string& sName) const {
    return m_dir.PathOf("outside/" + sName);
  }
  void Link(const std::string& sName, const std::string& sTarget) const {
    EXPECT_EQ(symlink(sTarget.c_str(), Inside(sName).c_str()), 0) << sName;
  }

 private:
  CTempDir m_dir;
};

struct SPlantedCase {
  const char* pszName;
  std::function<void(const CPlantedTree&)> fnPlant;
  std::function<bool(CDirectoryTree&)> fnAct;
  uint32_t nError;  // 0: the action succeeds
  const char* pszEntry;  // below "game", afterwards
  EEntry eEntry;
};

TEST(DirectoryTree, NothingOutsideChangesThroughALinkPlantedInside) {
  auto folderLink = [](const char* pszName) {
    return [pszName](const CPlantedTree& t) { t.Link(pszName, t.Outside("")); };
  };
  auto fileLink = [](const CPlantedTree& t) { t.Link("readme.txt", t.Outside("keep.txt")); };
  auto create = [](const char* pszName, EFileDisposition eDisposition) {
    return [pszName, eDisposition](CDirectoryTree& tree) {
      CFile file;
      return tree.MakeParentDirectories(pszName) &&
             tree.OpenFile(pszName, EFileAccess::kReadWrite, eDisposition, kFileBuffered, file) &&
             file.WriteAt("inside", 6, 0);
    };
  };
  auto open = [](const char* pszName, EFileDisposition eDisposition) {
    return [pszName, eDisposition](CDirectoryTree& tree) {
      CFile file;
      return tree.OpenFile(pszName, EFileAccess::kReadWrite, eDisposition, kFileBuffered, file);
    };
  };
  auto query = [](const char* pszName, bool bWantLink) {
    return [pszName, bWantLink](CDirectoryTree& tree) {
      CDirectoryTree::SEntry entry;
      return tree.QueryEntry(pszName, entry) && entry.bLink == bWantLink;
    };
  };
  const SPlantedCase cases[] = {
      {"a folder link is replaced by a folder", folderLink("Bin"),
       create("Bin/evil.txt", EFileDisposition::kOpenAlways), 0, "Bin/evil.txt", EEntry::kFile},
      {"a folder link deeper on the way is replaced",
       [](const CPlantedTree& t) {
         ASSERT_EQ(mkdir(t.Inside("a").c_str(), 0755), 0);
         t.Link("a/b", t.Outside("sub"));
       },
       create("a/b/c/f.txt", EFileDisposition::kOpenAlways), 0, "a/b/c/f.txt", EEntry::kFile},
      {"a file link is replaced by a new file", fileLink,
       create("readme.txt", EFileDisposition::kOpenAlways), 0, "readme.txt", EEntry::kFile},
      {"a dangling link is replaced by a new file",
       [](const CPlantedTree& t) { t.Link("readme.txt", t.Outside("none.txt")); },
       create("readme.txt", EFileDisposition::kCreateAlways), 0, "readme.txt", EEntry::kFile},
      {"a file link is not opened as an existing file", fileLink,
       open("readme.txt", EFileDisposition::kOpenExisting), kErrorFileNotFound, "readme.txt",
       EEntry::kLink},
      {"no file is opened through a folder link", folderLink("Bin"),
       open("Bin/keep.txt", EFileDisposition::kOpenAlways), kErrorPathNotFound, "Bin",
       EEntry::kLink},
      {"a rename replaces a file link itself",
       [](const CPlantedTree& t) {
         t.Link("readme.txt", t.Outside("keep.txt"));
         WriteText(t.Inside("readme.txt.part"), "new");
       },
       [](CDirectoryTree& tree) { return tree.ReplaceFile("readme.txt.part", "readme.txt"); }, 0,
       "readme.txt", EEntry::kFile},
      {"a removal removes a file link itself", fileLink,
       [](CDirectoryTree& tree) { return tree.RemoveFile("readme.txt"); }, 0, "readme.txt",
       EEntry::kMissing},
      {"no removal goes through a folder link", folderLink("Docs"),
       [](CDirectoryTree& tree) { return tree.RemoveFile("Docs/old.txt"); }, kErrorPathNotFound,
       "Docs", EEntry::kLink},
      {"an emptied folder is removed",
       [](const CPlantedTree& t) {
         ASSERT_EQ(mkdir(t.Inside("a").c_str(), 0755), 0);
         ASSERT_EQ(mkdir(t.Inside("a/b").c_str(), 0755), 0);
       },
       [](CDirectoryTree& tree) { return tree.RemoveEmptyDirectory("a/b/"); }, 0, "a/b",
       EEntry::kMissing},
      {"a folder link is not removed as an empty folder",
       [](const CPlantedTree& t) {
         ASSERT_EQ(mkdir(t.Outside("empty").c_str(), 0755), 0);
         t.Link("Docs", t.Outside("empty"));
       },
       [](CDirectoryTree& tree) { return tree.RemoveEmptyDirectory("Docs/"); },
       kErrorPathNotFound, "Docs", EEntry::kLink},
      {"no empty folder is removed through a folder link",
       [](const CPlantedTree& t) {
         ASSERT_EQ(mkdir(t.Outside("empty").c_str(), 0755), 0);
         t.Link("Docs", t.Outside(""));
       },
       [](CDirectoryTree& tree) { return tree.RemoveEmptyDirectory("Docs/empty"); },
       kErrorPathNotFound, "Docs", EEntry::kLink},
      {"a file link is not re-dated", fileLink,
       [](CDirectoryTree& tree) { return tree.SetModificationTime("readme.txt", 1000000000); },
       kErrorFileNotFound, "readme.txt", EEntry::kLink},
      {"nothing is re-dated through a folder link", folderLink("Bin"),
       [](CDirectoryTree& tree) { return tree.SetModificationTime("Bin/keep.txt", 1000000000); },
       kErrorPathNotFound, "Bin", EEntry::kLink},
      {"a look at a file link sees the link", fileLink, query("readme.txt", true), 0,
       "readme.txt", EEntry::kLink},
      {"no look goes through a folder link", folderLink("Bin"), query("Bin/keep.txt", false),
       kErrorPathNotFound, "Bin", EEntry::kLink},
      {"no listing goes through a folder link", folderLink("Bin"),
       [](CDirectoryTree& tree) {
         std::vector<std::string> arrNames;
         return tree.ListFiles("Bin", arrNames);
       },
       kErrorPathNotFound, "Bin", EEntry::kLink},
      {"no walk climbs above the directory", [](const CPlantedTree&) {},
       create("a/../../outside/new.txt", EFileDisposition::kOpenAlways), kErrorBadPathname, "a",
       EEntry::kFolder},
      {"a file where a folder must be stays",
       [](const CPlantedTree& t) { WriteText(t.Inside("Bin"), "a file"); },
       create("Bin/x.txt", EFileDisposition::kOpenAlways), kErrorPathNotFound, "Bin",
       EEntry::kFile},
  };
  for (const SPlantedCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CPlantedTree planted;
    c.fnPlant(planted);
    const auto before = test::SnapshotTree(planted.Outside(""));
    CDirectoryTree tree;
    ASSERT_TRUE(tree.Open(planted.Inside("").c_str()));
    SetLastErrorCode(0);
    const bool bDone = c.fnAct(tree);
    EXPECT_EQ(bDone, c.nError == 0);
    if (c.nError != 0) EXPECT_EQ(LastErrorCode(), c.nError);
    EXPECT_EQ(test::SnapshotTree(planted.Outside("")), before);
    EXPECT_EQ(EntryAt(planted.Inside(c.pszEntry)), c.eEntry) << c.pszEntry;
  }
}

TEST(DirectoryTree, NamesOfOneFolderKeepWorkingAfterTheFirstWalk) {
  CTempDir dir;
  CDirectoryTree tree;
  ASSERT_TRUE(tree.Open(dir.Path().c_str()));
  for (const char* pszName : {"a/b/one.txt", "a/b/two.txt", "a\\b\\three.txt", "a/four.txt"}) {
    SCOPED_TRACE(pszName);
    CFile file;
    ASSERT_TRUE(tree.MakeParentDirectories(pszName));
    ASSERT_TRUE(tree.OpenFile(pszName, EFileAccess::kReadWrite, EFileDisposition::kCreateNew,
                              kFileBuffered, file));
  }
  std::vector<std::string> arrNames;
  ASSERT_TRUE(tree.ListFiles("a/b/", arrNames));
  std::sort(arrNames.begin(), arrNames.end());
  EXPECT_EQ(arrNames, (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));
  ASSERT_TRUE(tree.RemoveFile("a/b/two.txt"));
  CDirectoryTree::SEntry entry;
  EXPECT_FALSE(tree.QueryEntry("a/b/two.txt", entry));
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
  EXPECT_TRUE(tree.QueryEntry("a/four.txt", entry));
}

TEST(QueryLinkTrust, FollowsOnlyLinksOfTheAdministratorTheUserOrTheFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link another owner needs root";
  constexpr uid_t kOther = 54321;
  struct SCase {
    const char* pszName;
    const char* pszTarget;  // nullptr: a plain file instead of a link
    uid_t nLinkOwner;
    uid_t nFolderOwner;
    ELinkTrust eTrust;
  };
  const SCase cases[] = {
      {"a plain file", nullptr, 0, 0, ELinkTrust::kNotALink},
      {"a link of root", "target", 0, 0, ELinkTrust::kTrusted},
      {"a link of another user", "target", kOther, 0, ELinkTrust::kForeign},
      {"a link of the folder's owner", "target", kOther, kOther, ELinkTrust::kTrusted},
      {"a dangling link of root", "none", 0, 0, ELinkTrust::kDangling},
      {"a dangling link of another user", "none", kOther, 0, ELinkTrust::kForeign},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    WriteText(dir.PathOf("target"), "t");
    const std::string sEntry = dir.PathOf("Data.p4k");
    if (c.pszTarget == nullptr) {
      WriteText(sEntry, "p");
    } else {
      ASSERT_EQ(symlink(dir.PathOf(c.pszTarget).c_str(), sEntry.c_str()), 0);
      ASSERT_EQ(lchown(sEntry.c_str(), c.nLinkOwner, c.nLinkOwner), 0);
    }
    ASSERT_EQ(chown(dir.Path().c_str(), c.nFolderOwner, c.nFolderOwner), 0);
    ELinkTrust eTrust = ELinkTrust::kTrusted;
    ASSERT_TRUE(QueryLinkTrust(sEntry.c_str(), dir.Path().c_str(), eTrust));
    EXPECT_EQ(eTrust, c.eTrust);
  }
  ELinkTrust eTrust = ELinkTrust::kTrusted;
  CTempDir dir;
  ASSERT_TRUE(QueryLinkTrust(dir.PathOf("missing").c_str(), dir.Path().c_str(), eTrust));
  EXPECT_EQ(eTrust, ELinkTrust::kNotALink);
}

}  // namespace
}  // namespace platform
}  // namespace zyr
