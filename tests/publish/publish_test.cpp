/*
 * Publishes small trees from temporary folders and checks the result against values worked out
 * independently from the source content with zlib, zstd, SHA-256 and gmtime_r. SampleTree,
 * WriteTree and Options prepare a run, Publish writes manifests and an object store, and
 * LoadManifestFile, ReadTree and Decompress read them back. A table of bad inputs checks that a
 * refusal comes before the output folder exists. The last tests call the helpers for DOS times,
 * loose-file patterns and signature files directly.
 */
#include "publish.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "platform/platform.h"
#include "publish_test_util.h"
#include "support/recording_listener.h"

namespace zyr {
namespace publish {
namespace {

namespace fs = std::filesystem;

// ASSERT needs a void function, so a failed read is recorded with EXPECT and the caller carries on
// with whatever text was read.
std::string ReadFile(const fs::path& path) {
  std::string sText;
  EXPECT_TRUE(test::ReadWholeFile(path.string(), &sText)) << path;
  return sText;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run and
// platform. Such bytes hardly compress, which makes the compressors handle content that does not
// shrink.
std::string RandomBytes(size_t nLength, unsigned nSeed) {
  std::mt19937 random(nSeed);
  std::string s(nLength, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// The pointer is good only while the string lives and stays unchanged.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The installer's decoders, reproduced with the libraries directly: raw inflate (window bits
// -15), and a zstd frame whose header declares the content size.
std::string Decompress(uint16_t nMethod, const std::string& sStored, uint64_t nSize) {
  std::string sOut(nSize, '\0');
  if (nMethod == kMethodZstd) {
    // A frame without a declared size makes this call return a special value that equals no real
    // size, so the check fails for it too.
    EXPECT_EQ(ZSTD_getFrameContentSize(sStored.data(), sStored.size()), nSize);
    // ZSTD_decompress would decode several frames in a row without complaint, so only this
    // comparison shows that the first frame fills the whole object.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(sStored.data(), sStored.size()), sStored.size()) << "one frame";
    const size_t nResult = ZSTD_decompress(sOut.data(), sOut.size(), sStored.data(), sStored.size());
    EXPECT_FALSE(ZSTD_isError(nResult)) << ZSTD_getErrorName(nResult);
    EXPECT_EQ(nResult, nSize);
    return sOut;
  }
  // Zeroing the struct matters: inflateInit2 reads the allocator pointers and the input fields,
  // and null allocators select zlib's own.
  z_stream stream{};
  // A raw stream has no zlib header and no checksum, so damaged content could still inflate; the
  // caller's comparison with the source is what proves it right.
  EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
  stream.next_in = const_cast<Bytef*>(Bytes(sStored));
  stream.avail_in = static_cast<uInt>(sStored.size());
  stream.next_out = reinterpret_cast<Bytef*>(sOut.data());
  stream.avail_out = static_cast<uInt>(sOut.size());
  // One call suffices because all input and room for all output are there; Z_STREAM_END means the
  // final block was reached. For empty content avail_out is 0, yet data() is still non-null, as
  // inflate requires of next_out.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(stream.total_out, nSize);
  EXPECT_EQ(stream.avail_in, 0u) << "nothing after the stream";
  inflateEnd(&stream);
  return sOut;
}

CFileHashList LoadManifestFile(const fs::path& path) {
  const std::string sBytes = ReadFile(path);
  CFileHashList list;
  test::CRecordingListener listener;
  list.LoadManifestBytes(Bytes(sBytes), sBytes.size(), path.c_str(), listener);
  return list;
}

// Maps each regular file's path relative to root to its content, so two trees at different places
// compare equal. Folders leave no entry, not even empty ones.
std::map<std::string, std::string> ReadTree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = ReadFile(entry.path());
  return files;
}

// bLoose is the outcome expected from the patterns in Options, not something that WriteTree passes
// on. The two have to be changed together.
struct STreeFile {
  std::string sPath;
  std::string sContent;
  int64_t nMtime;
  bool bLoose;
};

// Deep folders, empty files, loose and archive files, equal contents (one of them larger than
// what the publisher keeps in memory), names that sort differently by byte and by letter.
std::vector<STreeFile> SampleTree() {
  const std::string sModel = "model data\n";
  const std::string sBig = RandomBytes(5 * 1024 * 1024 + 3, 1);
  std::string sText;
  while (sText.size() < 1536 * 1024) sText += "A line of text that compresses well, line " + std::to_string(sText.size()) + "\n";
  // The entries must stay in bytewise path order, since the test compares them with the published
  // list by index: "Data/Z" (0x5A) comes before "Data/a b" (0x61), and the name starting with 0xC3
  // comes after "Data/z". The literal of that name is split because "\xB6de" would be read as one
  // long hex escape.
  return {
      {"Bin64/Game.exe", RandomBytes(70000, 2), 1700000001, true},
      {"Bin64/empty.dll", "", 1700000002, true},
      {"Bin64/sub/tool.dll", "tool", 1600000000, true},
      {"Data/Objects/Ships/Deep/Deeper/Deepest/model.cgf", sModel, 1500000000, false},
      {"Data/Objects/Ships/Deep/Deeper/Deepest/model_copy.cgf", sModel, 1500000003, false},
      {"Data/Textures/big.dds", sBig, 1400000000, false},
      {"Data/Textures/big_again.dds", sBig, 1400000000, false},
      {"Data/Z", "upper", 1300000000, false},
      {"Data/a b", "space", 100, false},  // before 1980: the earliest DOS time
      {"Data/empty.txt", "", 1700000000, false},
      {"Data/z", "lower", 1300000000, false},
      {"Data/\xC3\xBCnic\xC3\xB6" "de.txt", "unicode", 1300000000, false},
      {"readme.txt", sText, 1234567891, true},
  };
}

void WriteTree(const fs::path& root, const std::vector<STreeFile>& arrFiles) {
  for (const STreeFile& file : arrFiles) WriteFile(root / file.sPath, file.sContent, file.nMtime);
}

SPublishOptions Options(const fs::path& input, const fs::path& output, uint16_t nMethod) {
  SPublishOptions options;
  options.sInputDir = input.string();
  options.sOutputDir = output.string();
  options.nCompressionMethod = nMethod;
  options.arrLoosePatterns = {"Bin64/*", "readme.txt"};
  return options;
}

// The parameter is the compression method, so each TEST_P below runs once with deflate and once
// with zstd.
class PublishTree : public ::testing::TestWithParam<uint16_t> {};

TEST_P(PublishTree, ManifestsAgreeAndObjectsHoldTheContent) {
  const uint16_t nMethod = GetParam();
  const test::CTempDir tempDir;
  const fs::path temp(tempDir.Path());
  const std::vector<STreeFile> arrTree = SampleTree();
  WriteTree(temp / "in", arrTree);
  const fs::path out = temp / "out";
  SPublishOptions options = Options(temp / "in", out, nMethod);
  // The signature file lies beside the input folder, otherwise it would be published itself. Its
  // lines cover a path with a space, a CR LF ending, a blank line and an order that differs from
  // the tree's. 256 times "A" gives 128 bytes of 0xAA; 254 zeros and "7f" give 127 zero bytes and
  // a last byte 0x7F.
  WriteFile(temp / "signatures", "Data/a b " + std::string(256, 'A') + "\r\n\nBin64/Game.exe " +
                                            std::string(254, '0') + "7f\n");
  options.sSignatureFile = (temp / "signatures").string();
  std::vector<SManifestFile> arrPublished;
  const SPublishSummary summary = Publish(options, &arrPublished);

  // Files in bytewise order of their paths.
  ASSERT_EQ(arrPublished.size(), arrTree.size());
  for (size_t i = 0; i < arrTree.size(); ++i) EXPECT_EQ(arrPublished[i].sPath, arrTree[i].sPath);

  const CFileHashList fromJson = LoadManifestFile(out / kJsonManifestName);
  const CFileHashList fromPacked = LoadManifestFile(out / kPackedManifestName);
  ASSERT_EQ(fromJson.Size(), arrTree.size());
  ASSERT_EQ(fromPacked.Size(), arrTree.size());
  // Pairing by index requires both manifests to load in the same order, and the handles show that
  // each pair stands for the same path.
  for (size_t i = 0; i < fromJson.Size(); ++i) {
    EXPECT_EQ(fromJson[i].key.nHandle, fromPacked[i].key.nHandle);
    uint8_t json[200], packed[200];
    ASSERT_TRUE(EncodeFileHashEntry(fromJson[i].record, json, json + 200));
    ASSERT_TRUE(EncodeFileHashEntry(fromPacked[i].record, packed, packed + 200));
    EXPECT_EQ(0, std::memcmp(json, packed, 200)) << fromJson[i].key.pszPath;
  }

  // The 13 files hold 10 distinct contents, because the empty, model and big contents each occur
  // twice.
  std::set<std::string> distinctContents;
  for (const STreeFile& file : arrTree) {
    SCOPED_TRACE(file.sPath);
    distinctContents.insert(file.sContent);
    const SFileHashEntry* pRecord = fromPacked.Find(MakeFileName(file.sPath));
    ASSERT_NE(pRecord, nullptr);
    uint8_t digest[32];
    // The digest is taken over the uncompressed content. It serves as the expected hash here and,
    // in upper-case hex, as the object's name below, which is why equal files share one object.
    platform::Sha256(file.sContent.data(), file.sContent.size(), digest);
    EXPECT_EQ(0, std::memcmp(pRecord->sha256, digest, 32));
    EXPECT_EQ(pRecord->crc32, crc32_z(0, Bytes(file.sContent), file.sContent.size()));
    EXPECT_EQ(pRecord->uncompressed_size, file.sContent.size());
    EXPECT_EQ(pRecord->compression_method, nMethod);
    EXPECT_EQ(pRecord->loose_file, file.bLoose ? 1 : 0);
    EXPECT_EQ(pRecord->encryption, 0);
    EXPECT_EQ(pRecord->reserved, 0);
    // 315532800 is 1980-01-01 00:00 UTC, the earliest DOS time, so the file with time 100 is
    // expected to get that date.
    const time_t nTime = std::max<time_t>(file.nMtime, 315532800);
    tm utc{};
    gmtime_r(&nTime, &utc);
    // tm_year counts from 1900 and tm_mon from 0, hence the 80 and the 1. For readme.txt,
    // 1234567891 is 2009-02-13 23:31:31: the date is 29 << 9 | 2 << 5 | 13 = 0x3A4D, and the time
    // is 23 << 11 | 31 << 5 | 15 = 0xBBEF, where halving loses the odd second.
    EXPECT_EQ(pRecord->last_mod_file_date, ((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
    EXPECT_EQ(pRecord->last_mod_file_time, (utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));

    const std::string sStored = ReadFile(out / kObjectFolderName / ToUpperHex(digest, 32));
    EXPECT_EQ(sStored.size(), pRecord->compressed_size);
    EXPECT_EQ(Decompress(nMethod, sStored, file.sContent.size()), file.sContent);

    // A file without a line in the signature file is expected to carry 128 zero bytes.
    uint8_t expectedSignature[128] = {};
    if (file.sPath == "Data/a b") std::memset(expectedSignature, 0xAA, 128);
    if (file.sPath == "Bin64/Game.exe") expectedSignature[127] = 0x7F;
    EXPECT_EQ(0, std::memcmp(pRecord->signature, expectedSignature, 128));
  }
  // One object per distinct content and nothing else in the store.
  size_t nObjects = 0;
  for (const auto& entry : fs::directory_iterator(out / kObjectFolderName)) {
    // The digest of 32 bytes makes 64 hex digits, so a leftover working file with a name of
    // another length is caught here, and any extra entry by the count.
    EXPECT_EQ(entry.path().filename().string().size(), 64u) << entry.path();
    ++nObjects;
  }
  EXPECT_EQ(nObjects, distinctContents.size());
  EXPECT_EQ(summary.nObjects, distinctContents.size());
  EXPECT_EQ(summary.nFiles, arrTree.size());
  EXPECT_EQ(summary.nLooseFiles, 4u);
}

// Two runs over one input must agree in file names and in every byte, so nothing such as the clock
// or the output path may leak into the manifests or objects.
TEST_P(PublishTree, SameTreeGivesTheSameBytes) {
  const test::CTempDir tempDir;
  const fs::path temp(tempDir.Path());
  WriteTree(temp / "in", SampleTree());
  Publish(Options(temp / "in", temp / "first", GetParam()));
  Publish(Options(temp / "in", temp / "second", GetParam()));
  const auto first = ReadTree(temp / "first");
  const auto second = ReadTree(temp / "second");
  EXPECT_EQ(first.size(), second.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of file content.
  EXPECT_TRUE(first == second);
}

INSTANTIATE_TEST_SUITE_P(Methods, PublishTree, ::testing::Values(kMethodDeflate, kMethodZstd),
                         [](const auto& info) { return info.param == kMethodZstd ? "Zstd" : "Deflate"; });

// Folders are no entries of their own, so a tree of folders alone counts zero files. Both
// manifests must still be written, because ReadFile reports a missing one.
TEST(Publish, EmptyTreeGivesEmptyManifests) {
  const test::CTempDir tempDir;
  const fs::path temp(tempDir.Path());
  fs::create_directories(temp / "in/only/folders");
  EXPECT_EQ(Publish(Options(temp / "in", temp / "out", kMethodDeflate)).nFiles, 0u);
  EXPECT_TRUE(LoadManifestFile(temp / "out" / kJsonManifestName).Empty());
  EXPECT_TRUE(LoadManifestFile(temp / "out" / kPackedManifestName).Empty());
}

// Each case starts from a tree and options that would publish, and fnSetUp then spoils one thing.
// Rules that concern loose files only also need a pattern that makes the file loose, or the case
// would not reach them.
TEST(Publish, RefusesWhatItCannotPublishBeforeWritingAnything) {
  const struct {
    const char* pszCase;
    std::function<void(const fs::path& in, SPublishOptions&)> fnSetUp;
    std::string sMessage;
    std::string sDetail;  // relative to the temporary folder
  } cases[] = {
      {"symbolic link", [](const fs::path& in, SPublishOptions&) { fs::create_symlink("a.txt", in / "link"); },
       "symbolic links are not published; replace the link by its target", "in/link"},
      {"link to a folder", [](const fs::path& in, SPublishOptions&) { fs::create_directory_symlink("/etc", in / "sub/etc"); },
       "symbolic links are not published; replace the link by its target", "in/sub/etc"},
      {"named pipe", [](const fs::path& in, SPublishOptions&) { ASSERT_EQ(mkfifo((in / "pipe").c_str(), 0644), 0); },
       "not a regular file or folder", "in/pipe"},
      {"backslash in a name", [](const fs::path& in, SPublishOptions&) { WriteFile(in / "sub/a\\b", "x"); },
       "the name holds a backslash, which installations read as a folder separator", "in/sub/a\\b"},
      {"name not UTF-8", [](const fs::path& in, SPublishOptions&) { WriteFile(in / "sub/\xFF", "x"); },
       "the name is not valid UTF-8, which the JSON manifest needs", "in/sub/\xFF"},
      {"loose file with a drive prefix", [](const fs::path& in, SPublishOptions& o) {
         // On a POSIX system this creates an ordinary folder called "C:"; the name is a drive
         // prefix only where an installation runs on Windows.
         WriteFile(in / "C:/x", "x");
         o.arrLoosePatterns = {"C*"};
       }, "installations refuse a loose file whose name leaves the installation directory", "in/C:/x"},
      {"loose file named like the archive", [](const fs::path& in, SPublishOptions& o) {
         WriteFile(in / "Data.p4k", "x");
         o.arrLoosePatterns = {"Data*"};
       }, "installations refuse a loose file whose name names the archive or a loose-file list", "in/Data.p4k"},
      {"loose file with a line feed in its name", [](const fs::path& in, SPublishOptions& o) {
         WriteFile(in / "sub/a\nb", "x");
         o.arrLoosePatterns = {"sub/*"};
       }, "installations refuse a loose file whose name holds a NUL byte or a line break", "in/sub/a\nb"},
      {"loose file below a folder named like the archive", [](const fs::path& in, SPublishOptions& o) {
         WriteFile(in / "Data.p4k/x.txt", "x");
         o.arrLoosePatterns = {"Data*"};
       }, "installations refuse a loose file whose name lies below the archive or a loose-file list", "in/Data.p4k/x.txt"},
      {"loose file whose name is too long with the partial ending", [](const fs::path& in, SPublishOptions& o) {
         // Linux takes names of up to 255 bytes, so this file can be created; it is the added
         // partial ending that makes the name too long.
         WriteFile(in / ("sub/" + std::string(250, 'n')), "x");
         o.arrLoosePatterns = {"sub/*"};
       }, "installations refuse a loose file whose name has a folder or file name longer than the system takes",
       "in/sub/" + std::string(250, 'n')},
      // Trees come from volumes where case counts; most installations are on ones where it does not.
      {"loose files that differ in case only", [](const fs::path& in, SPublishOptions& o) {
         // The test needs a temporary folder on a volume where case counts. "B" sorts before "b",
         // so the message names Bin/A.txt as the other file and the detail holds bin/a.txt, the
         // later one.
         WriteFile(in / "Bin/A.txt", "x");
         WriteFile(in / "bin/a.txt", "y");
         o.arrLoosePatterns = {"?in/*"};
       }, "installations that ignore letter case refuse a loose file that names the same file as \"Bin/A.txt\", "
          "another loose file", "in/bin/a.txt"},
      {"loose file below a case variant of another", [](const fs::path& in, SPublishOptions& o) {
         // "Docs" is a file and "docs" a folder, which cannot both exist where case is ignored.
         // The pattern takes the file and, as its star crosses "/", what lies in the folder.
         WriteFile(in / "Docs", "x");
         WriteFile(in / "docs/readme.txt", "y");
         o.arrLoosePatterns = {"?ocs*"};
       }, "installations that ignore letter case refuse a loose file that lies below \"Docs\", another loose file",
       "in/docs/readme.txt"},
      {"missing input", [](const fs::path&, SPublishOptions& o) { o.sInputDir += "/missing"; },
       "the input is not a readable folder", "in/missing"},
      {"input is a file", [](const fs::path&, SPublishOptions& o) { o.sInputDir += "/a.txt"; },
       "the input is not a readable folder", "in/a.txt"},
      {"missing signature file", [](const fs::path& in, SPublishOptions& o) { o.sSignatureFile = (in / "missing").string(); },
       "cannot open for reading: No such file or directory", "in/missing"},
      {"malformed signature line", [](const fs::path& in, SPublishOptions& o) {
         WriteFile(in.parent_path() / "sig", "a.txt " + std::string(256, '0') + "\na.txt " + std::string(255, '0') + "\n");
         o.sSignatureFile = (in.parent_path() / "sig").string();
       }, "line 2: expected \"<relative path> <256 hex digits>\"", "sig"},
      {"signature for an unknown file", [](const fs::path& in, SPublishOptions& o) {
         // The tree has sub/b.txt but no b.txt at the top: a signature's path must be the full
         // relative path, not just the file name.
         WriteFile(in.parent_path() / "sig", "b.txt " + std::string(256, '0') + "\n");
         o.sSignatureFile = (in.parent_path() / "sig").string();
       }, "a signature for \"b.txt\", which is not a file of the input", "sig"},
      {"output is a file", [](const fs::path& in, SPublishOptions& o) { o.sOutputDir = (in / "a.txt").string(); },
       "the output is not a folder", "in/a.txt"},
      {"output is not empty", [](const fs::path& in, SPublishOptions& o) { o.sOutputDir = (in / "sub").string(); },
       "the output folder is not empty; publish into a new or empty folder", "in/sub"},
      {"output below a file", [](const fs::path& in, SPublishOptions& o) { o.sOutputDir = (in / "a.txt/out").string(); },
       "cannot create the output folder: Not a directory", "in/a.txt/out"},
      {"level out of range", [](const fs::path&, SPublishOptions& o) {
         // The zstd library itself goes beyond level 20, so this limit is the publisher's own
         // check and not a library error.
         o.nCompressionMethod = kMethodZstd;
         o.nLevel = 20;
       }, "compression method 100 has no level 20", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszCase);
    // A fresh folder for each case keeps one case's links, pipes and odd names out of the next.
    const test::CTempDir tempDir;
    const fs::path temp(tempDir.Path());
    const fs::path in = temp / "in";
    WriteFile(in / "a.txt", "a");
    WriteFile(in / "sub/b.txt", "b");
    SPublishOptions options = Options(in, temp / "out", kMethodDeflate);
    c.fnSetUp(in, options);
    try {
      Publish(options);
      ADD_FAILURE() << "published";
    } catch (const SErrorEvent& error) {
      EXPECT_EQ(error.nType, ERROR_IO);
      EXPECT_EQ(std::string(error.szMessage), c.sMessage);
      // The empty detail is handled apart because joining a path with "" would add a trailing
      // slash instead of giving an empty string.
      EXPECT_EQ(std::string(error.szDetail), c.sDetail.empty() ? "" : (temp / c.sDetail).string());
    }
    // Publish must finish its checks on the tree, patterns, signatures and options before it
    // creates the output folder.
    EXPECT_FALSE(fs::exists(temp / "out")) << "nothing written";
  }
}

// These are the same two paths that are refused as loose files above. The patterns in Options
// match neither, so both go into the archive, where names that differ in case stay distinct.
TEST(Publish, ArchiveFilesMayDifferInCaseOnly) {
  const test::CTempDir tempDir;
  const fs::path temp(tempDir.Path());
  WriteFile(temp / "in/Bin/A.txt", "x");
  WriteFile(temp / "in/bin/a.txt", "y");
  EXPECT_EQ(Publish(Options(temp / "in", temp / "out", kMethodDeflate)).nFiles, 2u);
}

TEST(DosTimeDate, MatchesTheCalendarInUtcAndClampsToTheFormatsRange) {
  std::mt19937_64 random(3);
  // The two dated values test the century rule from both sides: 2000 has a 29 February, while in
  // 2100 the day after 28 February is 1 March.
  std::vector<int64_t> arrTimes = {315532800, 315532801, 951782400 /* 2000-02-29 */, 4107542400 /* 2100-03-01 */,
                                   4354819198, 1700000000};
  // The remainder is at most the span minus one, so the largest random time is 4354819198,
  // 2107-12-31 23:59:58.
  for (int i = 0; i < 2000; ++i) arrTimes.push_back(315532800 + int64_t(random() % (4354819199ull - 315532800)));
  for (const int64_t nTime : arrTimes) {
    const time_t t = nTime;
    tm utc{};
    ASSERT_NE(gmtime_r(&t, &utc), nullptr);
    uint16_t nDosTime, nDosDate;
    DosTimeDateFromUnixTime(nTime, nDosTime, nDosDate);
    ASSERT_EQ(nDosDate, ((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday) << nTime;
    ASSERT_EQ(nDosTime, (utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2)) << nTime;
  }
  // The low clamp is 1980-01-01: year 0, month 1 << 5 and day 1 give 0x21, with time 0. The high
  // one is 2107-12-31 23:59:58: 127 << 9 | 12 << 5 | 31 = 0xFF9F and 23 << 11 | 59 << 5 | 29 =
  // 0xBF7D. With INT64_MIN, subtracting the 1980 offset before checking the range would overflow.
  const struct {
    int64_t nTime;
    uint16_t nDosTime, nDosDate;
  } clamps[] = {{0, 0, 0x21},            {-1, 0, 0x21},          {315532799, 0, 0x21},
                {4354819199, 0xBF7D, 0xFF9F}, {int64_t(1) << 40, 0xBF7D, 0xFF9F}, {INT64_MIN, 0, 0x21}};
  for (const auto& c : clamps) {
    uint16_t nDosTime, nDosDate;
    DosTimeDateFromUnixTime(c.nTime, nDosTime, nDosDate);
    EXPECT_EQ(nDosTime, c.nDosTime) << c.nTime;
    EXPECT_EQ(nDosDate, c.nDosDate) << c.nTime;
  }
}

TEST(LoosePatterns, GlobOnTheRelativePathWhereStarCrossesFolders) {
  // Some rows are easy to misread. A "]" right after "[" or "[!" is a member, so "[]a]" is one
  // set. A reversed range such as "[z-a]" holds nothing. An unknown class spoils its whole set, so
  // even the complement "[![:nonesuch:]]" matches no byte.
  const struct {
    const char* pszPattern;
    const char* pszPath;
    bool bMatch;
  } cases[] = {
      {"*.dll", "a.dll", true},          {"*.dll", "Bin64/sub/a.dll", true}, {"Bin64/*", "Bin64/x/y", true},
      {"Bin64/*", "bin64/x", false},     {"Bin64/*", "Data/Bin64/x", false}, {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},        {"[ab].txt", "b.txt", true},        {"readme.txt", "readme.txt", true},
      {"readme.txt", "Docs/readme.txt", false},
      // "*" and "?" take "/" and a leading "."; several stars backtrack.
      {"a?b", "a/b", true},              {"*", ".hidden/x", true},           {"*a*b*c", "xaxbxbxc", true},
      {"*a*b*c", "xaxbxbx", false},      {"**", "", true},                   {"a*", "a", true},
      // Sets: ranges, complements, "]" and "-" as members, escapes, classes, bytes beyond ASCII.
      {"[a-c]x", "bx", true},            {"[a-c]x", "dx", false},            {"[!a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},          {"[]a]", "]", true},                {"[!]a]", "]", false},
      {"[a-]", "-", true},               {"[z-a]", "m", false},              {"[\\]]", "]", true},
      {"[[:digit:]]*", "7z", true},      {"[[:digit:]]*", "z7", false},      {"[![:upper:]]", "a", true},
      {"[[:nonesuch:]]", "a", false},    {"[![:nonesuch:]]", "a", false},    {"[[.a.]-c]", "b", true},
      {"[[=a=]]", "a", true},            {"[[.].]]", "]", true},             {"[[.]", ".", false},
      {"[![..]]", "x", false},           {"[[=]", "=", true},                {"[[:]", ":", true},    {"[\xC3]*", "\xC3\xBC", true},
      {"[\x80-\xFF]", "\xFE", true},      {"[/]", "/", true},
      // A "[" without its "]" is ordinary; "\\" makes the next byte ordinary, alone at the end nothing.
      {"[ab", "[ab", true},              {"[", "[", true},                   {"a[", "a[", true},
      {"\\*", "*", true},              {"\\*", "x", false},              {"a\\", "a\\", false},
      {"\\[a]", "[a]", true},          {"*\\", "x", false},              {"[\\", "[", false},
  };
  for (const auto& c : cases) {
    // The pattern "nothing" comes first and matches none of the paths, so a true result also shows
    // that the search goes on to later patterns. In the reference call below, flags of 0 let "*"
    // and "?" take "/" and a leading ".", and keep the backslash as an escape.
    EXPECT_EQ(MatchesAnyPattern({"nothing", c.pszPattern}, c.pszPath), c.bMatch) << c.pszPattern << " " << c.pszPath;
    // The C library's matcher, which the publisher used before, is the reference.
    EXPECT_EQ(fnmatch(c.pszPattern, c.pszPath, 0) == 0, c.bMatch) << c.pszPattern << " " << c.pszPath;
  }
  EXPECT_FALSE(MatchesAnyPattern({}, "a"));
}

TEST(LoosePatterns, AgreeWithTheCLibrarysMatcherOnRandomPatterns) {
  // Few distinct bytes, so that sets, ranges and stars meet paths they can match.
  const std::string sPatternBytes = "ab/.*?[]!^-\\:=";
  const std::string sPathBytes = "ab/.[]-!\\";
  std::mt19937 random(5);
  // Lengths run from 0 to nMaxLength inclusive, so empty patterns and empty paths occur as well.
  // The fixed seed makes a failing pair come up again on the next run.
  auto randomText = [&](const std::string& sBytes, size_t nMaxLength) {
    std::string s(random() % (nMaxLength + 1), '\0');
    for (char& c : s) c = sBytes[random() % sBytes.size()];
    return s;
  };
  // Counts the expected matches, because a matcher that always said no would agree with the
  // reference if random pairs hardly ever matched.
  size_t nMatches = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string sPattern = randomText(sPatternBytes, 7);
    // Malformed collating forms fnmatch judges member by member, left to right: the table has
    // the well-formed ones.
    if (sPattern.find("[.") != std::string::npos || sPattern.find("[=") != std::string::npos ||
        sPattern.find("[:") != std::string::npos)
      continue;
    const std::string sPath = randomText(sPathBytes, 6);
    // Neither alphabet contains a NUL, so c_str() hands fnmatch the whole text.
    const bool bExpected = fnmatch(sPattern.c_str(), sPath.c_str(), 0) == 0;
    ASSERT_EQ(MatchesGlob(sPattern, sPath), bExpected) << "pattern " << sPattern << ", path " << sPath;
    nMatches += bExpected ? 1 : 0;
  }
  EXPECT_GT(nMatches, 1000u) << "the cases must include matches";
}

TEST(ParseSignatures, PathRunsToTheLastSpace) {
  // Digits of both cases, 256 in all, which decode to 127 bytes of 0xFF and a last byte 0x0A.
  const std::string sHex = std::string(254, 'f') + "0A";
  const SignatureMap signatures =
      ParseSignatures("dir/with space/a.txt " + sHex + "\r\n\n\r\nb " + std::string(256, '1'), "sig");
  // Blank lines, with or without a carriage return, add no entry, and the last line counts
  // although it has no line feed.
  ASSERT_EQ(signatures.size(), 2u);
  const SignatureBlock& block = signatures.at("dir/with space/a.txt");
  EXPECT_EQ(block[0], 0xFF);
  EXPECT_EQ(block[127], 0x0A);
  EXPECT_EQ(signatures.at("b")[5], 0x11);

  // In turn: no space at all, an empty path, 257 digits, 256 characters of which the last is no
  // hex digit, and a tab in place of the space. The fourth has the right length, so only a check
  // of each digit refuses it.
  for (const std::string& sBad : std::vector<std::string>{"a.txt", " " + sHex, "a.txt " + sHex + "0", "a.txt " + sHex.substr(1) + "g",
                                 "a.txt\t" + sHex}) {
    try {
      // A valid line goes first, so the error must carry the number of the bad line and not merely
      // 1.
      ParseSignatures("ok " + sHex + "\n" + sBad + "\n", "sig");
      ADD_FAILURE() << sBad;
    } catch (const SErrorEvent& error) {
      EXPECT_STREQ(error.szMessage, "line 2: expected \"<relative path> <256 hex digits>\"") << sBad;
      EXPECT_STREQ(error.szDetail, "sig");
    }
  }
  // A repeated path is refused even when both signatures are the same.
  try {
    ParseSignatures("a " + sHex + "\na " + sHex + "\n", "sig");
    ADD_FAILURE() << "repeated";
  } catch (const SErrorEvent& error) {
    EXPECT_STREQ(error.szMessage, "line 2: a second signature for \"a\"");
  }
}

}  // namespace
}  // namespace publish
}  // namespace zyr
