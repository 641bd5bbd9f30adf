/*
 * Builds packed manifests byte by byte and checks what the loader makes of them: the paths and
 * records it stores, or the exact error it throws. AppendNode writes pool nodes, and Manifest puts
 * a 40-byte header before the pool and 204-byte records after it. LoadBytes then feeds the result
 * either straight to LoadFromPackedManifest or through LoadManifestBytes, which chooses between
 * the binary and the JSON reader. Failure wraps that load for the cases that must throw and hands
 * the caught event back for comparison. Child and sibling links are byte offsets into the pool, so
 * a changed label length moves the offsets of the nodes behind it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "coding.h"
#include "support/recording_listener.h"

namespace zyr {
namespace {

constexpr const char* kUrl = "https://cdn.test/builds/7/manifest.bin";
// Stands for "no child", "no sibling" and, as a node's handle, "no path ends here". As a record's
// handle it names the empty path.
constexpr uint32_t kNone = 0xFFFFFFFFu;
using Bytes = std::vector<uint8_t>;

// A pool node in the wire layout, written out field by field so that the reader is checked
// against the layout and not against the writer's code.
void AppendNode(Bytes& pool, uint32_t nHandle, const std::string& sLabel, uint32_t nFirstChild,
                uint32_t nNextSibling) {
  // A node is this 16-byte header followed directly by its label, with neither a terminator nor
  // padding. The next node may therefore start at an odd offset.
  uint8_t header[16];
  StoreLE32(header + 0, nHandle);
  StoreLE16(header + 4, static_cast<uint16_t>(sLabel.size()));
  StoreLE16(header + 6, 0);
  StoreLE32(header + 8, nFirstChild);
  StoreLE32(header + 12, nNextSibling);
  pool.insert(pool.end(), header, header + 16);
  pool.insert(pool.end(), sLabel.begin(), sLabel.end());
}

// Paths "Packed/b.dds" (1) and "Packed/c.dds" (2) below a branching node.
Bytes TwoPathPool(const std::string& sFolder = "Packed/") {
  Bytes pool;
  // The offsets follow from the sizes of the nodes before them. With "Packed/" (7 bytes) the root
  // fills 0 to 15, the folder starts at 16, nB is 16 + 16 + 7 = 39, nC is 39 + 16 + 5 = 60, and
  // the pool ends at 81.
  const uint32_t nFolder = 16, nB = nFolder + 16 + uint32_t(sFolder.size()), nC = nB + 16 + 5;
  AppendNode(pool, 0, "", nFolder, kNone);
  // The folder node carries no handle, since "Packed/" is only the shared prefix of the two files.
  AppendNode(pool, kNone, sFolder, nB, kNone);
  AppendNode(pool, 1, "b.dds", kNone, nC);
  AppendNode(pool, 2, "c.dds", kNone, kNone);
  return pool;
}

// Derives the fields from the seed so that a record stored under the wrong path or decoded at a
// shifted offset shows up. Seed 2 gives crc32 0x02040608, compression method 100 and an
// uncompressed size of 2^34 + 5, which is lost if only 32 bits are read.
SFileHashEntry Record(uint8_t nSeed, uint16_t nLoose = 0) {
  SFileHashEntry e{};
  e.reserved = 9;
  e.loose_file = nLoose;
  e.crc32 = 0x01020304u * nSeed;
  for (int i = 0; i < 32; ++i) e.sha256[i] = uint8_t(nSeed + i);
  e.compression_method = nSeed % 2 ? 8 : 100;
  e.compressed_size = 1000u + nSeed;
  e.uncompressed_size = (uint64_t(nSeed) << 33) + 5;
  e.last_mod_file_time = 0x6000 + nSeed;
  e.last_mod_file_date = 0x5800 + nSeed;
  for (int i = 0; i < 128; ++i) e.signature[i] = uint8_t(nSeed * 3 + i);
  e.encryption = nSeed;
  return e;
}

// The handle is the one used inside the manifest's pool, not the process-wide trie handle. It is
// written unchecked, so a test can name a handle that no node carries.
struct SRecordPlan {
  uint32_t nHandle;
  SFileHashEntry entry;
};

// Header at literal offsets: magic, 8 reserved bytes, pool offset (16), pool size (24), record
// count (32); nGap bytes between the header and the pool.
Bytes Manifest(const Bytes& pool, const std::vector<SRecordPlan>& arrRecords, size_t nGap = 0) {
  // The filler 0xEE stays in the reserved bytes 8 to 15 and in the gap, so a successful load also
  // shows that the reader does not insist on zeros there.
  Bytes out(40 + nGap, 0xEE);
  std::memcpy(out.data(), "P4K-MANI", 8);
  StoreLE64(out.data() + 16, 40 + nGap);
  StoreLE64(out.data() + 24, pool.size());
  StoreLE64(out.data() + 32, arrRecords.size());
  out.insert(out.end(), pool.begin(), pool.end());
  for (const SRecordPlan& r : arrRecords) {
    uint8_t record[204];
    StoreLE32(record, r.nHandle);
    // Four bytes of handle and 200 of encoded entry make up the 204. EXPECT is needed here because
    // ASSERT macros return without a value and do not compile in a function that returns one.
    EXPECT_TRUE(EncodeFileHashEntry(r.entry, record + 4, record + 204));
    out.insert(out.end(), record, record + 204);
  }
  return out;
}

// The records stand in the opposite order to the nodes, so pairing them by position instead of by
// handle would fail. The size is 40 + 81 + 2 * 204 = 529 bytes.
Bytes ValidManifest() { return Manifest(TwoPathPool(), {{2, Record(2)}, {1, Record(1, 1)}}); }

// Loads from an exactly sized heap copy, so that a read past the end is a sanitizer report.
void LoadBytes(CFileHashList& list, const Bytes& bytes, size_t nLength, bool bThroughDispatch) {
  std::unique_ptr<uint8_t[]> pExact(new uint8_t[nLength ? nLength : 1]);
  // The copy is skipped for length 0 because an empty vector may return a null data(). The buffer
  // is freed when this function returns, so tests that look at the list afterwards also prove that
  // it does not point into the manifest bytes.
  if (nLength) std::memcpy(pExact.get(), bytes.data(), nLength);
  test::CRecordingListener listener;
  if (bThroughDispatch)
    list.LoadManifestBytes(pExact.get(), nLength, kUrl, listener);
  else
    list.LoadFromPackedManifest(pExact.get(), nLength);
}

// Returns the thrown event. If nothing is thrown, it records a test failure and returns an
// ERROR_NONE event, so the caller's comparisons can still run. Pass pList to inspect the list
// after the refused load.
SErrorEvent Failure(const Bytes& bytes, size_t nLength, bool bThroughDispatch = false,
                    CFileHashList* pList = nullptr) {
  CFileHashList own;
  try {
    LoadBytes(pList ? *pList : own, bytes, nLength, bThroughDispatch);
  } catch (const SErrorEvent& error) {
    return error;
  }
  ADD_FAILURE() << "loaded without error, " << nLength << " bytes";
  return MakeErrorEvent(ERROR_NONE, "none");
}

SErrorEvent Failure(const Bytes& bytes) { return Failure(bytes, bytes.size()); }

std::string Corrupt(const std::string& sWhat) {
  return "Corrupted manifest downloaded(" + sWhat + ")";
}

// Takes the manifest by value, so the patch stays in the returned copy.
Bytes WithField64(Bytes bytes, size_t nOffset, uint64_t nValue) {
  StoreLE64(bytes.data() + nOffset, nValue);
  return bytes;
}

TEST(LoadFromPackedManifest, ReadsPathsAndRecordsByteForByte) {
  CFileHashList list;
  LoadBytes(list, ValidManifest(), ValidManifest().size(), false);
  ASSERT_EQ(list.Size(), 2u);
  const SFileName b = MakeFileName("Packed/b.dds"), c = MakeFileName("Packed/c.dds");
  const SFileHashEntry* pB = list.Find(b);
  const SFileHashEntry* pC = list.Find(c);
  ASSERT_TRUE(pB && pC);
  // Comparing the encoded forms covers the encoded fields with one memcmp and keeps struct padding
  // out of the comparison.
  uint8_t expected[200], actual[200];
  for (const auto& [pEntry, nSeed, nLoose] : {std::tuple{pB, 1, 1}, std::tuple{pC, 2, 0}}) {
    ASSERT_TRUE(EncodeFileHashEntry(Record(uint8_t(nSeed), uint16_t(nLoose)), expected, expected + 200));
    ASSERT_TRUE(EncodeFileHashEntry(*pEntry, actual, actual + 200));
    EXPECT_EQ(0, std::memcmp(expected, actual, 200)) << "record " << nSeed;
  }
  EXPECT_LT(list[0].key.nHandle, list[1].key.nHandle);
  // The list is ordered by trie handle, and which of the two paths has the lower one depends on
  // what was added to the trie before. The expected first path is therefore worked out here and
  // not fixed.
  EXPECT_STREQ(list[0].key.pszPath, b.nHandle < c.nHandle ? "Packed/b.dds" : "Packed/c.dds");
}

TEST(LoadFromPackedManifest, AcceptsWhatTheLayoutAllows) {
  // Bytes between header and pool, high pool-size bits (only the low 32 count), a 2047-byte path.
  const std::string sLongFolder(2047 - 5, 'L');
  const struct {
    const char* pszCase;
    Bytes bytes;
    size_t nItems;
  } cases[] = {
      {"gap after header", Manifest(TwoPathPool(), {{1, Record(1)}}, 24), 1},
      {"high pool size bits", WithField64(ValidManifest(), 24, (7ull << 32) | TwoPathPool().size()), 2},
      {"no records", Manifest(TwoPathPool(), {}), 0},
      {"2047-byte path", Manifest(TwoPathPool(sLongFolder), {{2, Record(3)}}), 1},
      {"trailing bytes", [] { Bytes b = ValidManifest(); b.resize(b.size() + 203, 1); return b; }(), 2},
  };
  for (const auto& c : cases) {
    CFileHashList list;
    // Catching inside the loop lets the remaining cases run after one fails.
    try {
      LoadBytes(list, c.bytes, c.bytes.size(), false);
    } catch (const SErrorEvent& error) {
      ADD_FAILURE() << c.pszCase << ": " << error.szMessage;
    }
    EXPECT_EQ(list.Size(), c.nItems) << c.pszCase;
  }
}

TEST(LoadFromPackedManifest, RejectsEveryCorruptionWithItsMessage) {
  const Bytes pool = TwoPathPool();
  const size_t nValid = ValidManifest().size();
  auto poolWith = [](auto fnBuild) {
    Bytes p;
    fnBuild(p);
    return p;
  };
  // The wrapping cases are chosen so that careless arithmetic would accept them. A pool offset of
  // 2^64 - 9 plus the pool's 81 bytes wraps to 72, well inside the 529-byte file. A count of 2^62
  // + 1 times 204 wraps to 204, the size of a single record. Bounds must be tested by subtracting
  // or dividing, not by adding or multiplying first.
  const struct {
    const char* pszCase;
    Bytes bytes;
    std::string sMessage;
  } cases[] = {
      {"wrong magic", [] { Bytes b = ValidManifest(); b[3] = 'X'; return b; }(),
       Corrupt("magic is not P4K-MANI")},
      {"pool offset past the end", WithField64(ValidManifest(), 16, nValid + 1),
       Corrupt("node pool lies outside the file")},
      {"pool offset wraps", WithField64(ValidManifest(), 16, ~0ull - 8),
       Corrupt("node pool lies outside the file")},
      {"pool size past the end", WithField64(ValidManifest(), 24, 0xFFFFFFFFull),
       Corrupt("node pool lies outside the file")},
      {"records past the end", WithField64(ValidManifest(), 32, 3),
       Corrupt("file records lie outside the file")},
      {"record count wraps when multiplied", WithField64(ValidManifest(), 32, (1ull << 62) + 1),
       Corrupt("file records lie outside the file")},
      {"record count is all ones", WithField64(ValidManifest(), 32, ~0ull),
       Corrupt("file records lie outside the file")},
      {"empty pool", Manifest({}, {}), Corrupt("node pool is malformed")},
      {"child outside the pool",
       Manifest(poolWith([](Bytes& p) { AppendNode(p, 0, "", 4096, kNone); }), {}),
       Corrupt("node pool is malformed")},
      {"sibling outside the pool",
       Manifest(poolWith([](Bytes& p) {
                  AppendNode(p, 0, "", 16, kNone);
                  // The node starts at 16 and takes 17 bytes, so 33 is exactly the pool's end: the
                  // smallest sibling offset that is out of range.
                  AppendNode(p, 1, "a", kNone, 17 + 16);
                }), {}),
       Corrupt("node pool is malformed")},
      {"label runs past the pool",
       Manifest(poolWith([](Bytes& p) {
                  AppendNode(p, 0, "", 16, kNone);
                  AppendNode(p, 1, "abc", kNone, kNone);
                  // The header still promises three label bytes, but only two are left.
                  p.pop_back();
                }), {}),
       Corrupt("node pool is malformed")},
      {"cycle", Manifest(poolWith([](Bytes& p) {
                           AppendNode(p, 0, "", 16, kNone);
                           // The node at offset 16 names itself as its first child, so a walk
                           // without a limit would never end.
                           AppendNode(p, 1, "a", 16, kNone);
                         }), {}),
       Corrupt("node pool is malformed")},
      {"2048-byte path", Manifest(TwoPathPool(std::string(2048 - 5, 'L')), {}),
       Corrupt("node pool is malformed")},
      {"NUL inside a label", Manifest(TwoPathPool(std::string("Pa\0ked/", 7)), {{1, Record(1)}}),
       Corrupt("a path in the node pool holds a NUL byte")},
      {"handle at the entry count", Manifest(pool, {{1, Record(1)}, {3, Record(2)}}),
       Corrupt("record 1 names handle 3, which no path carries")},
      {"handle far above", Manifest(pool, {{0x7FFFFFFF, Record(1)}}),
       Corrupt("record 0 names handle 2147483647, which no path carries")},
      {"handle carried by no node",
       Manifest(poolWith([](Bytes& p) {
                  // Four nodes, so that handle 3 stays below the pool's handle limit.
                  AppendNode(p, 0, "", 16, kNone);
                  // Each node with a one-byte label takes 17 bytes, which puts the siblings at 33
                  // and 50.
                  AppendNode(p, 3, "x", kNone, 33);
                  AppendNode(p, kNone, "y", kNone, 50);
                  AppendNode(p, kNone, "z", kNone, kNone);
                }), {{3, Record(1)}, {2, Record(2)}}),
       Corrupt("record 1 names handle 2, which no path carries")},
  };
  for (const auto& c : cases) {
    const SErrorEvent error = Failure(c.bytes);
    EXPECT_EQ(error.nType, ERROR_CORRUPT_MANIFEST) << c.pszCase;
    EXPECT_EQ(std::string(error.szMessage), c.sMessage) << c.pszCase;
    // The direct loader is given no URL, so its errors have no detail to carry.
    EXPECT_STREQ(error.szDetail, "") << c.pszCase;
  }
}

TEST(LoadFromPackedManifest, RefusesLooseFilesThatLeaveTheInstallationButNotArchiveEntries) {
  for (const std::string sName : {"../Packed/", "/Packed/", "\\Packed/", "C:/", "z:", "a/../../",
                                  "a\\..\\"}) {
    Bytes pool;
    AppendNode(pool, 0, "", 16, kNone);
    AppendNode(pool, 1, sName + "x.dll", kNone, kNone);
    // Both records name the same path, but only the second is marked loose. The message must blame
    // record 1, which shows that the archive entry before it passed.
    const SErrorEvent error = Failure(Manifest(pool, {{1, Record(4)}, {1, Record(5, 1)}}));
    EXPECT_EQ(error.nType, ERROR_CORRUPT_MANIFEST);
    EXPECT_EQ(std::string(error.szMessage),
              Corrupt("loose file \"" + sName + "x.dll\" of record 1 leaves the installation directory"));

    CFileHashList list;
    const Bytes archiveOnly = Manifest(pool, {{1, Record(4)}});
    LoadBytes(list, archiveOnly, archiveOnly.size(), false);
    EXPECT_EQ(list.Size(), 1u) << sName;
  }
  // The first failing record decides, whichever check fails.
  Bytes unsafe;
  AppendNode(unsafe, 0, "", 16, kNone);
  AppendNode(unsafe, 1, "../x.dll", kNone, kNone);
  // Record 0 is an archive entry and passes, record 1 has an unknown handle, and record 2 is an
  // unsafe loose file. Checking all handles first would also give this message, so the next case
  // puts the unsafe file ahead of the bad handle.
  EXPECT_EQ(std::string(Failure(Manifest(unsafe, {{1, Record(1)}, {3, Record(2)}, {1, Record(3, 1)}})).szMessage),
            Corrupt("record 1 names handle 3, which no path carries"));
  EXPECT_EQ(std::string(Failure(Manifest(unsafe, {{1, Record(1, 1)}, {3, Record(2)}})).szMessage),
            Corrupt("loose file \"../x.dll\" of record 0 leaves the installation directory"));
  // The empty path cannot be a loose file either.
  const SErrorEvent error = Failure(Manifest(TwoPathPool(), {{kNone, Record(6, 1)}}));
  EXPECT_EQ(std::string(error.szMessage),
            Corrupt("loose file \"\" of record 0 leaves the installation directory"));
}

TEST(LoadFromPackedManifest, RefusedManifestChangesNeitherTheListNorTheTrie) {
  // The first record's path is new to the process; the second record is bad.
  const Bytes bytes = Manifest(TwoPathPool("Refused/"), {{1, Record(1)}, {9, Record(2)}});
  CFileHashList list;
  list.InsertUnique(MakeFileName("Refused/kept.dds"), Record(7));
  // Counted after the list is filled, so that the kept path is already included and only the load
  // can change the number.
  const uint32_t nEntriesBefore = GetFileNameTrie().GetEntryCount();
  Failure(bytes, bytes.size(), false, &list);
  EXPECT_EQ(GetFileNameTrie().GetEntryCount(), nEntriesBefore);
  EXPECT_EQ(GetFileNameTrie().FindHandle("Refused/b.dds", 13), INVALID_TRIE_HANDLE);
  ASSERT_EQ(list.Size(), 1u);
  EXPECT_STREQ(list[0].key.pszPath, "Refused/kept.dds");
}

TEST(LoadFromPackedManifest, EveryTruncatedLengthIsRejectedCleanly) {
  const Bytes bytes = ValidManifest();
  for (size_t n = 0; n < bytes.size(); ++n) {
    const SErrorEvent direct = Failure(bytes, n, false);
    EXPECT_EQ(direct.nType, ERROR_CORRUPT_MANIFEST) << n;
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(std::string(direct.szMessage).rfind("Corrupted manifest downloaded(", 0), 0u) << n;
    // Through the dispatch, every prefix of ten bytes or more still starts with the magic.
    const SErrorEvent dispatched = Failure(bytes, n, true);
    EXPECT_EQ(dispatched.nType, ERROR_CORRUPT_MANIFEST) << n;
    // Two checks share this message: the dispatch's ten-byte floor for lengths 0 to 9, and the
    // 40-byte header for 10 to 39.
    if (n < 40) {
      EXPECT_STREQ(dispatched.szMessage, "Corrupted manifest downloaded(file was too small)") << n;
    }
  }
}

TEST(LoadFromPackedManifest, InvalidHandleIsTheEmptyPathAndRepeatedPathsKeepTheFirstRecord) {
  CFileHashList list;
  const Bytes bytes =
      Manifest(TwoPathPool(), {{1, Record(11)}, {kNone, Record(12)}, {1, Record(13)}, {0, Record(14)}});
  LoadBytes(list, bytes, bytes.size(), false);
  // Four records shrink to two paths. kNone and handle 0 both mean the empty path, so record 12
  // stays and 14 is dropped; handle 1 keeps 11 and drops 13.
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list[0].key.nHandle, 0u);
  EXPECT_STREQ(list[0].key.pszPath, "");
  EXPECT_EQ(list[0].record.crc32, Record(12).crc32) << "the empty path's first record";
  EXPECT_STREQ(list[1].key.pszPath, "Packed/b.dds");
  EXPECT_EQ(list[1].record.crc32, Record(11).crc32);
}

TEST(LoadManifestBytes, TenByteFloorThenMagicThenJson) {
  // These nine bytes are a valid JSON array, so only the length floor can refuse them.
  const SErrorEvent small = Failure(Bytes{'[', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ']'}, 9, true);
  EXPECT_EQ(small.nType, ERROR_CORRUPT_MANIFEST);
  EXPECT_STREQ(small.szMessage, "Corrupted manifest downloaded(file was too small)");
  EXPECT_STREQ(small.szDetail, "");
  EXPECT_EQ(Failure(Bytes{'[', ']'}, 2, true).nType, ERROR_CORRUPT_MANIFEST);

  CFileHashList empty;
  // Exactly ten characters, the shortest input that gets past the floor.
  const std::string sBlankArray = "   []     ";
  LoadBytes(empty, Bytes(sBlankArray.begin(), sBlankArray.end()), 10, true);
  EXPECT_TRUE(empty.Empty());

  // Ten bytes or more without the magic go to the JSON reader, whose errors carry the URL.
  const std::string sNearMagic = "P4K-MANX  []";
  const SErrorEvent json = Failure(Bytes(sNearMagic.begin(), sNearMagic.end()), sNearMagic.size(), true);
  EXPECT_EQ(json.nType, ERROR_JSON);
  EXPECT_STREQ(json.szDetail, kUrl);

  CFileHashList packed;
  LoadBytes(packed, ValidManifest(), ValidManifest().size(), true);
  EXPECT_EQ(packed.Size(), 2u);
}

}  // namespace
}  // namespace zyr
