/*
 * Pins down the byte layout, handle numbering and loading rules of an in-place trie, then the
 * file-name interning built on it. Expected pools are assembled by PutNode and real ones read by
 * SpelledPaths, so the trie is checked against a second implementation of its format. A node is a
 * 16-byte little-endian header (handle, label length, two zero bytes, first child, next sibling)
 * followed by its label, and links are byte offsets into the pool. Loading takes two steps in
 * order: LoadNodePool checks and takes the bytes, then RebuildEntries makes the keys available by
 * handle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZYRInplaceTrie.h"

namespace zyr {
namespace {

using Bytes = std::vector<uint8_t>;
// Marks an absent child or sibling link in a node, and is also what Find answers when no node ends
// exactly at the path.
constexpr uint32_t kNone = ZYRInplaceTrie::kNoNode;

// Node bytes written out by hand, independent of the trie's own encoder.
void PutU32(Bytes& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}
// nLabelLength is written as given and not taken from sLabelBytes, so a node can state 2 while 3
// bytes follow, as a split leaves it. The next node starts at this node's offset + 16 +
// sLabelBytes.size().
void PutNode(Bytes& out, uint32_t nHandle, uint16_t nLabelLength, uint32_t nChild,
             uint32_t nSibling, const std::string& sLabelBytes) {
  PutU32(out, nHandle);
  out.push_back(static_cast<uint8_t>(nLabelLength));
  out.push_back(static_cast<uint8_t>(nLabelLength >> 8));
  out.push_back(0);
  out.push_back(0);
  PutU32(out, nChild);
  PutU32(out, nSibling);
  out.insert(out.end(), sLabelBytes.begin(), sLabelBytes.end());
}
// Each byte is widened before its shift; p[3] << 24 on a promoted int would overflow for bytes
// from 0x80 up.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A copy of the used bytes, so a snapshot stays comparable after the trie has changed. Spare
// capacity is left out.
Bytes PoolOf(const ZYRInplaceTrie& trie) {
  return Bytes(trie.GetNodePool(), trie.GetNodePool() + trie.GetUsedBytes());
}

uint32_t Insert(ZYRInplaceTrie& trie, const std::string& s) {
  return trie.Insert(s.data(), s.size(), "");
}
// Answers a handle where Find answers a node offset, and gives INVALID_TRIE_HANDLE even for a path
// that a branching node spells.
uint32_t FindHandle(const ZYRInplaceTrie& trie, const std::string& s) {
  return trie.FindHandle(s.data(), s.size());
}

// Every (path, handle) pair the pool spells, read from the raw bytes with the test's own decoder.
std::map<std::string, uint32_t> SpelledPaths(const Bytes& pool) {
  // Depth-first walk without bounds or cycle checks: the pool must hold at least a root and be
  // well formed. A node's path is its parent's path plus its label, so "ab" over "c" gives "abc".
  // Branching nodes carry INVALID_TRIE_HANDLE and add no pair, but their children are still
  // visited.
  std::map<std::string, uint32_t> paths;
  struct SAt {
    uint32_t nNode;
    std::string sPrefix;
  };
  std::vector<SAt> arrStack{{0, ""}};
  while (!arrStack.empty()) {
    SAt at = arrStack.back();
    arrStack.pop_back();
    const uint8_t* p = pool.data() + at.nNode;
    const uint16_t nLabel = uint16_t(p[4] | p[5] << 8);
    const std::string sPath = at.sPrefix + std::string(reinterpret_cast<const char*>(p + 16), nLabel);
    if (GetU32(p) != INVALID_TRIE_HANDLE) paths[sPath] = GetU32(p);
    // The field at +8 leads to the first child, and each child's field at +12 to the next one; all
    // of them extend the same sPath.
    for (uint32_t c = GetU32(p + 8); c != kNone; c = GetU32(pool.data() + c + 12))
      arrStack.push_back({c, sPath});
  }
  return paths;
}

TEST(ZYRInplaceTrie, FreshTrieIsARootOnlyPoolWithTheEmptyPathAsHandleZero) {
  ZYRInplaceTrie trie;
  Bytes expected;
  PutNode(expected, 0, 0, kNone, kNone, "");
  EXPECT_EQ(PoolOf(trie), expected);
  // The root's own entry, which is why the first real path gets handle 1 in the tests below.
  EXPECT_EQ(trie.GetEntryCount(), 1u);
  EXPECT_STREQ(trie.GetKey(0), "");
  EXPECT_EQ(Insert(trie, ""), 0u) << "the empty path already has handle 0";
  EXPECT_EQ(PoolOf(trie), expected);
  EXPECT_EQ(trie.GetEntryCount(), 1u);
}

TEST(ZYRInplaceTrie, KeyEndingInsideALabelSplitsItAndTheOldHandleMovesDown) {
  ZYRInplaceTrie trie;
  ASSERT_EQ(Insert(trie, "abc"), 1u);
  Bytes expected;
  // The root fills bytes 0 to 15, so the first node starts at 16; with its 3-byte label it ends at
  // 35.
  PutNode(expected, 0, 0, 16, kNone, "");
  PutNode(expected, 1, 3, kNone, kNone, "abc");
  EXPECT_EQ(PoolOf(trie), expected);

  ASSERT_EQ(Insert(trie, "ab"), 2u);
  expected.clear();
  PutNode(expected, 0, 0, 16, kNone, "");
  // The split keeps the front part at offset 16, so the root's link stays valid, and appends the
  // tail at 35. Handle 1 goes with the tail, since "abc" now ends there, and the new handle 2 goes
  // to the front. The label length drops to 2 but the third byte keeps its place in the pool.
  PutNode(expected, 2, 2, 35, kNone, std::string("ab\0", 3));  // the freed byte is zeroed
  PutNode(expected, 1, 1, kNone, kNone, "c");
  EXPECT_EQ(PoolOf(trie), expected);
  EXPECT_EQ(FindHandle(trie, "abc"), 1u);
  EXPECT_EQ(FindHandle(trie, "ab"), 2u);
  EXPECT_STREQ(trie.GetKey(1), "abc");
  EXPECT_STREQ(trie.GetKey(2), "ab");
}

TEST(ZYRInplaceTrie, DivergingKeyMakesABranchingNodeAndInterningItLaterAddsNoNode) {
  ZYRInplaceTrie trie;
  ASSERT_EQ(Insert(trie, "abc"), 1u);
  ASSERT_EQ(Insert(trie, "abd"), 2u);
  Bytes expected;
  PutNode(expected, 0, 0, 16, kNone, "");
  // No inserted path ends at "ab" yet, so the front node has no handle. The old tail "c" sits at
  // 35 and takes 17 bytes, which puts the new leaf "d" at 52, linked as the sibling of "c".
  PutNode(expected, INVALID_TRIE_HANDLE, 2, 35, kNone, std::string("ab\0", 3));
  PutNode(expected, 1, 1, kNone, 52, "c");
  PutNode(expected, 2, 1, kNone, kNone, "d");
  EXPECT_EQ(PoolOf(trie), expected);

  const uint32_t nBranch = trie.Find("ab", 2);
  ASSERT_EQ(nBranch, 16u) << "ab is spelled by the branching node";
  EXPECT_EQ(trie.ReadNode(nBranch).nHandle, INVALID_TRIE_HANDLE);
  EXPECT_EQ(FindHandle(trie, "ab"), INVALID_TRIE_HANDLE);
  // "a" stops inside the label "ab" and "abcd" runs on past the leaf "c", so no node ends at
  // either.
  EXPECT_EQ(trie.Find("a", 1), kNone);
  EXPECT_EQ(trie.Find("abcd", 4), kNone);

  ASSERT_EQ(Insert(trie, "ab"), 3u);
  // Bytes 16 to 19 are the handle of the node at offset 16, low byte first, so 3 becomes 03 00 00
  // 00.
  expected[16] = 3;
  expected[17] = expected[18] = expected[19] = 0;
  EXPECT_EQ(PoolOf(trie), expected) << "only the branching node's handle changes";
  EXPECT_EQ(Insert(trie, "ab"), 3u) << "a second insert answers the existing handle";
  EXPECT_EQ(trie.GetEntryCount(), 4u);
}

TEST(ZYRInplaceTrie, CaseAndSlashVariantsAreDifferentPaths) {
  ZYRInplaceTrie trie;
  const char* arrPaths[] = {"Data/a.dds", "data/a.dds", "Data\\a.dds", "DATA/A.DDS"};
  // Keys are told apart byte by byte, with no folding of case or separators, so the four spellings
  // get handles 1 to 4 in insertion order.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Insert(trie, arrPaths[i]), i + 1) << arrPaths[i];
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(FindHandle(trie, arrPaths[i]), i + 1);
    EXPECT_STREQ(trie.GetKey(i + 1), arrPaths[i]);
  }
  EXPECT_EQ(SpelledPaths(PoolOf(trie)).size(), 5u);
}

TEST(ZYRInplaceTrie, KeysUpTo65535BytesAreAcceptedAndLongerOnesRefusedWithoutChange) {
  ZYRInplaceTrie trie;
  // 65535 is the largest value a 16-bit label length can hold, and this key sits in a single label
  // under the root.
  const std::string sMax(ZYRInplaceTrie::kMaxKeyLength, 'x');
  const std::string sTooLong(ZYRInplaceTrie::kMaxKeyLength + 1, 'y');
  EXPECT_EQ(Insert(trie, sMax), 1u);
  const Bytes before = PoolOf(trie);
  EXPECT_EQ(Insert(trie, sTooLong), INVALID_TRIE_HANDLE);
  EXPECT_EQ(PoolOf(trie), before);
  EXPECT_EQ(trie.GetEntryCount(), 2u);
  EXPECT_EQ(FindHandle(trie, sMax), 1u);
}

TEST(ZYRInplaceTrie, ReserveGrowsCapacityOnlyAndKeepsContents) {
  ZYRInplaceTrie trie;
  Insert(trie, "Data/x");
  const Bytes before = PoolOf(trie);
  // The first argument counts pool bytes, the second entries.
  trie.Reserve(1 << 20, 5000);
  EXPECT_GE(trie.GetCapacityBytes(), 1u << 20);
  EXPECT_GE(trie.GetEntryCapacity(), 5000u);
  EXPECT_EQ(PoolOf(trie), before);
  trie.Reserve(16, 1);
  EXPECT_GE(trie.GetCapacityBytes(), 1u << 20) << "a smaller reserve shrinks nothing";
  EXPECT_EQ(FindHandle(trie, "Data/x"), 1u);
}

// Paths with many shared prefixes over a small alphabet, so that splits fall at every position,
// plus realistic deep game paths.
std::vector<std::string> MakeCorpus(std::mt19937& rng, size_t nCount) {
  // nCount is a floor, not an exact size: the word below adds 58 * 2 = 116 paths whatever nCount
  // is. 300 gives 150 random + 116 + 34 file paths, while 200 gives 100 + 116 = 216 and no file
  // paths. Short strings over four letters repeat, so callers must expect duplicates.
  std::vector<std::string> arrPaths;
  // letter stops at 3 to leave out the array's closing NUL, which would cut keys short where they
  // are compared as C strings. length starts at 1, so the empty path is not produced.
  std::uniform_int_distribution<int> length(1, 24), letter(0, 3);
  const char kAlphabet[] = "ab/\\";
  for (size_t i = 0; i < nCount / 2; ++i) {
    std::string s(length(rng), 'a');
    for (char& c : s) c = kAlphabet[letter(rng)];
    arrPaths.push_back(s);
  }
  // A long word, every prefix of it, and a branch off it at every position.
  const std::string sWord = "Data/Objects/Spaceships/Ships/AEGS/Interior/hull_plate.dds";
  for (size_t k = 1; k <= sWord.size(); ++k) {
    arrPaths.push_back(sWord.substr(0, k));
    arrPaths.push_back(sWord.substr(0, k) + "#");
  }
  std::uniform_int_distribution<int> folder(0, 40), file(0, 9999);
  while (arrPaths.size() < nCount) {
    char sz[128];
    snprintf(sz, sizeof sz, "Data/Objects/Ships/Ship_%02d/Interior/Part_%02d/file_%04d.dds",
             folder(rng), folder(rng), file(rng));
    arrPaths.push_back(sz);
  }
  return arrPaths;
}

TEST(ZYRInplaceTrie, RandomInsertionsKeepEveryHandleAndKeyAndSurviveAPoolReload) {
  std::mt19937 rng(20240611);
  std::vector<std::string> arrPaths = MakeCorpus(rng, 40000);
  std::shuffle(arrPaths.begin(), arrPaths.end(), rng);

  ZYRInplaceTrie trie;
  // Starts with the root's pair, as the trie does, so the two sizes can be compared.
  std::map<std::string, uint32_t> issued{{"", 0}};
  for (const std::string& s : arrPaths) {
    const auto it = issued.find(s);
    // Handles are dense, so a new path must get the entry count as it stood before the insert; a
    // repeated one must get its first handle again.
    const uint32_t nExpected = it == issued.end() ? trie.GetEntryCount() : it->second;
    ASSERT_EQ(Insert(trie, s), nExpected) << s;
    issued.emplace(s, nExpected);
  }
  ASSERT_EQ(trie.GetEntryCount(), issued.size());
  for (const auto& [sPath, nHandle] : issued) {
    ASSERT_EQ(FindHandle(trie, sPath), nHandle) << sPath;
    ASSERT_STREQ(trie.GetKey(nHandle), sPath.c_str());
  }
  const Bytes pool = PoolOf(trie);
  EXPECT_EQ(SpelledPaths(pool), issued) << "the pool bytes spell exactly the issued paths";

  ZYRInplaceTrie loaded;
  ASSERT_TRUE(loaded.LoadNodePool(pool.data(), pool.size()));
  // The pool holds a path in pieces, as labels along a branch, so whole keys are rebuilt before
  // GetKeyChecked is asked for them.
  loaded.RebuildEntries();
  ASSERT_EQ(loaded.GetEntryCount(), trie.GetEntryCount());
  for (const auto& [sPath, nHandle] : issued) {
    ASSERT_STREQ(loaded.GetKeyChecked(nHandle), sPath.c_str());
    ASSERT_EQ(FindHandle(loaded, sPath), nHandle);
  }
}

// A small valid pool: root -> "ab" (branching) -> {"c" = 1, "d" = 2}.
Bytes SmallPool() {
  // Nodes start at 0, 16, 34 and 51 and the pool ends at 68. The corruption cases below address
  // fields as node offset plus field offset (+0 handle, +4 label length, +8 child, +12 sibling),
  // so a changed label here shifts their targets.
  Bytes pool;
  PutNode(pool, 0, 0, 16, kNone, "");
  PutNode(pool, INVALID_TRIE_HANDLE, 2, 34, kNone, "ab");
  PutNode(pool, 1, 1, kNone, 51, "c");
  PutNode(pool, 2, 1, kNone, kNone, "d");
  return pool;
}

void SetU32(Bytes& pool, size_t nAt, uint32_t n) {
  for (int i = 0; i < 4; ++i) pool[nAt + i] = static_cast<uint8_t>(n >> (8 * i));
}

TEST(ZYRInplaceTrieLoad, AValidPoolLoadsAndRebuildsItsKeys) {
  ZYRInplaceTrie trie;
  const Bytes pool = SmallPool();
  ASSERT_TRUE(trie.LoadNodePool(pool.data(), pool.size()));
  trie.RebuildEntries();
  EXPECT_EQ(trie.GetEntryCount(), 3u);
  EXPECT_STREQ(trie.GetKeyChecked(0), "");
  EXPECT_STREQ(trie.GetKeyChecked(1), "abc");
  EXPECT_STREQ(trie.GetKeyChecked(2), "abd");
  // Handle 3 is one past the last entry and answers null, while INVALID_TRIE_HANDLE answers an
  // empty string.
  EXPECT_EQ(trie.GetKeyChecked(3), nullptr);
  EXPECT_STREQ(trie.GetKeyChecked(INVALID_TRIE_HANDLE), "");
}

TEST(ZYRInplaceTrieLoad, HandlesThatNoNodeCarriesHaveNoKey) {
  Bytes pool;
  PutNode(pool, INVALID_TRIE_HANDLE, 0, 16, kNone, "");
  PutNode(pool, 5, 1, 33, kNone, "x");
  PutNode(pool, 2, 1, kNone, kNone, "y");
  // Handles are bounded by the number of 16-byte headers the pool could hold. The three nodes take
  // 16 + 17 + 17 = 50 bytes, room for 3; with 64 more, 114 / 16 = 7, so a count of 6 fits.
  pool.resize(pool.size() + 64);  // unreferenced bytes, as splits leave them; room for handle 5
  ZYRInplaceTrie trie;
  ASSERT_TRUE(trie.LoadNodePool(pool.data(), pool.size()));
  trie.RebuildEntries();
  // The count is the highest handle plus one, gaps included, and not the number of keys.
  EXPECT_EQ(trie.GetEntryCount(), 6u);
  EXPECT_STREQ(trie.GetKeyChecked(5), "x");
  EXPECT_STREQ(trie.GetKeyChecked(2), "xy");
  for (uint32_t h : {0u, 1u, 3u, 4u, 6u}) EXPECT_EQ(trie.GetKeyChecked(h), nullptr) << h;
}

TEST(ZYRInplaceTrieLoad, MalformedPoolsAreRefusedAndLeaveTheTrieUnchanged) {
  struct SCase {
    const char* pszWhat;
    Bytes pool;
  };
  std::vector<SCase> cases;
  // Each case makes its change to a fresh SmallPool, so a wrong acceptance points at one rule.
  auto add = [&](const char* pszWhat, auto fnCorrupt) {
    Bytes pool = SmallPool();
    fnCorrupt(pool);
    cases.push_back({pszWhat, pool});
  };
  add("empty image", [](Bytes& p) { p.clear(); });
  add("shorter than a root", [](Bytes& p) { p.resize(15); });
  add("root with a label", [](Bytes& p) { p[4] = 1; });
  add("root with a sibling", [](Bytes& p) { SetU32(p, 12, 16); });
  add("child offset past the end", [](Bytes& p) { SetU32(p, 8, 1000); });
  // Offset 60 lies inside the 68-byte pool, but a 16-byte header there would end at 76.
  add("child header cut by the end", [](Bytes& p) { SetU32(p, 8, uint32_t(p.size() - 8)); });
  add("label past the end", [](Bytes& p) { p[51 + 4] = 0xFF; p[51 + 5] = 0x7F; });
  add("child links back to the root", [](Bytes& p) { SetU32(p, 34 + 8, 0); });
  add("node is its own child", [](Bytes& p) { SetU32(p, 34 + 8, 34); });
  add("sibling chain loops", [](Bytes& p) { SetU32(p, 51 + 12, 34); });
  // "d" is then both the sibling and the child of "c". No loop arises, so a check for cycles alone
  // would accept it.
  add("node with two parents", [](Bytes& p) { SetU32(p, 34 + 8, 51); });
  // Dropping the last byte keeps the node ending exactly at the end of the pool, which leaves the
  // empty label as the reason to refuse.
  add("empty label below the root", [](Bytes& p) { p[51 + 4] = 0; p.pop_back(); });
  // With two children starting with 'c', a lookup by the next byte would have no single branch to
  // follow.
  add("siblings starting with one byte", [](Bytes& p) { p.back() = 'c'; });
  // 68 / 16 = 4 headers at most, so 3 is the highest handle that fits.
  add("handle beyond what the pool can hold", [](Bytes& p) { SetU32(p, 51, 4); });
  add("handle carried twice", [](Bytes& p) { SetU32(p, 51, 1); });
  add("root handle carried again", [](Bytes& p) { SetU32(p, 51, 0); });

  for (const SCase& c : cases) {
    ZYRInplaceTrie trie;
    // Content of its own makes a half-finished load visible: both the pool bytes and the key by
    // handle must still be the old ones.
    Insert(trie, "kept");
    const Bytes before = PoolOf(trie);
    EXPECT_FALSE(trie.LoadNodePool(c.pool.data(), c.pool.size())) << c.pszWhat;
    EXPECT_EQ(PoolOf(trie), before) << c.pszWhat;
    EXPECT_STREQ(trie.GetKeyChecked(1), "kept") << c.pszWhat;
  }
}

TEST(ZYRInplaceTrieLoad, SharedNodesAreRefusedBeforeTheWalkExplodes) {
  // Each level has siblings "a" and "b" that both lead to the next level: a walk that does not
  // notice shared nodes would visit 2^40 paths.
  constexpr uint32_t kLevels = 40, kNodeSize = 16 + 1;
  Bytes pool;
  PutNode(pool, 0, 0, 16, kNone, "");
  for (uint32_t k = 0; k < kLevels; ++k) {
    // A level takes two 17-byte nodes. For k = 0 the siblings sit at 16 and 33 and the next level
    // starts at 50; the last level has no children.
    const uint32_t nA = 16 + 2 * k * kNodeSize, nNext = nA + 2 * kNodeSize;
    const uint32_t nChild = k + 1 < kLevels ? nNext : kNone;
    PutNode(pool, INVALID_TRIE_HANDLE, 1, nChild, nA + kNodeSize, "a");
    PutNode(pool, INVALID_TRIE_HANDLE, 1, nChild, kNone, "b");
  }
  ZYRInplaceTrie trie;
  EXPECT_FALSE(trie.LoadNodePool(pool.data(), pool.size()));
}

TEST(ZYRInplaceTrieLoad, EveryTruncationOfARealPoolIsRefused) {
  std::mt19937 rng(7);
  ZYRInplaceTrie trie;
  for (const std::string& s : MakeCorpus(rng, 300)) Insert(trie, s);
  const Bytes pool = PoolOf(trie);
  // The node appended last ends at the end of the pool and still has its full label, since
  // splitting it would have appended another node. A cut of even one byte therefore reaches into a
  // node in use.
  for (size_t n = 0; n < pool.size(); ++n) {
    ZYRInplaceTrie loaded;
    ASSERT_FALSE(loaded.LoadNodePool(pool.data(), n)) << n;
  }
}

TEST(ZYRInplaceTrieLoad, PathsOfUpTo2047BytesLoadAndLongerOnesAreRefused) {
  // Root -> 2047 'p' bytes in one label -> one more byte.
  for (const bool bTooLong : {false, true}) {
    Bytes pool;
    PutNode(pool, 0, 0, 16, kNone, "");
    // The label ends at 16 + 16 + 2046 = 2078, where the next node begins. The path is 2046 + 1 =
    // 2047 bytes with "q" and 2048 with "qq". This limit is lower than the 65535 bytes Insert
    // accepts, so a trie holding a longer key gives a pool that does not load.
    PutNode(pool, 1, 2046, 16 + 16 + 2046, kNone, std::string(2046, 'p'));
    PutNode(pool, 2, bTooLong ? 2 : 1, kNone, kNone, bTooLong ? "qq" : "q");
    ZYRInplaceTrie trie;
    EXPECT_EQ(trie.LoadNodePool(pool.data(), pool.size()), !bTooLong);
    if (bTooLong) continue;
    trie.RebuildEntries();
    EXPECT_EQ(std::string(trie.GetKeyChecked(2)), std::string(2046, 'p') + "q");
  }
}

TEST(ZYRInplaceTrieLoad, CorruptedPoolsNeverLeadOutsideTheImage) {
  // Whatever a flipped byte does, a load either fails or gives a trie whose walk stays inside
  // the image (the sanitizer build checks the reads) and spells paths of at most 2047 bytes.
  std::mt19937 rng(99);
  ZYRInplaceTrie source;
  for (const std::string& s : MakeCorpus(rng, 200)) Insert(source, s);
  const Bytes pool = PoolOf(source);
  std::uniform_int_distribution<size_t> at(0, pool.size() - 1);
  std::uniform_int_distribution<int> value(0, 255);
  int nAccepted = 0;
  for (int nRound = 0; nRound < 3000; ++nRound) {
    Bytes corrupt = pool;
    // One, two or three writes per round. A drawn value may equal the byte already there, so an
    // image can also stay unchanged.
    for (int k = 0; k < 1 + nRound % 3; ++k) corrupt[at(rng)] = static_cast<uint8_t>(value(rng));
    ZYRInplaceTrie trie;
    if (!trie.LoadNodePool(corrupt.data(), corrupt.size())) continue;
    ++nAccepted;
    trie.RebuildEntries();
    // Without this bound a single corrupted handle could demand a huge key table.
    ASSERT_LE(trie.GetEntryCount(), corrupt.size() / 16);
    for (uint32_t h = 0; h < trie.GetEntryCount(); ++h) {
      const char* pszKey = trie.GetKeyChecked(h);
      // Null is a valid answer here, as a changed handle can leave gaps in the numbering.
      if (pszKey) {
        ASSERT_LE(strlen(pszKey), ZYRInplaceTrie::kMaxLoadedPathLength);
      }
    }
  }
  EXPECT_GT(nAccepted, 0) << "some corruptions (of label bytes) leave a well-formed pool";
}

TEST(FileNameTrie, MakeFileNameInternsOnceAndCarriesTheTexts) {
  CFileNameTrie names;
  const SFileName empty = names.MakeFileName("", 0);
  EXPECT_EQ(empty.nHandle, 0u);
  EXPECT_STREQ(empty.pszPath, "");
  EXPECT_EQ(names.GetEntryCount(), 1u);

  const SFileName first = names.MakeFileName("Data/a.dds", 10);
  const SFileName again = names.MakeFileName("Data/a.dds", 10);
  EXPECT_EQ(first.nHandle, 1u);
  EXPECT_EQ(again.nHandle, 1u);
  // EXPECT_EQ on two char pointers compares addresses, while EXPECT_STREQ below compares
  // characters.
  EXPECT_EQ(again.pszPath, first.pszPath) << "the same text, not a copy";
  EXPECT_STREQ(first.pszPath, "Data/a.dds");
  EXPECT_STREQ(first.pszValue, "");
  EXPECT_EQ(first.GetKeyLength(), 10u);
  EXPECT_EQ(names.FindHandle("Data/a.dds", 10), 1u);
  EXPECT_EQ(names.FindHandle("Data/a", 6), INVALID_TRIE_HANDLE);
}

TEST(FileNameTrie, APathThatCannotBeInternedFailsTheInvariantCheck) {
  CFileNameTrie names;
  const std::string sTooLong(ZYRInplaceTrie::kMaxKeyLength + 1, 'z');
  try {
    // Insert answers INVALID_TRIE_HANDLE for such a key; MakeFileName throws instead, so its
    // callers have no failed handle to test for.
    names.MakeFileName(sTooLong.data(), sTooLong.size());
    FAIL() << "no failure";
  } catch (const SErrorEvent& error) {
    EXPECT_EQ(error.nType, ERROR_INVARIANT);
    EXPECT_NE(std::string(error.szMessage).find("path is too long to intern"), std::string::npos);
  }
  EXPECT_EQ(names.GetEntryCount(), 1u);
}

TEST(FileNameTrie, ProcessWideInstanceIsOneAndSharedByMakeFileName) {
  // Sized before the threads start: each writes its own element, and the joins come before the
  // elements are read.
  std::vector<CFileNameTrie*> arrSeen(4);
  std::vector<std::thread> arrThreads;
  for (int i = 0; i < 4; ++i) arrThreads.emplace_back([&, i] { arrSeen[i] = &GetFileNameTrie(); });
  for (auto& t : arrThreads) t.join();
  for (CFileNameTrie* p : arrSeen) EXPECT_EQ(p, &GetFileNameTrie());

  EXPECT_EQ(MakeFileName("").nHandle, 0u);
  // This table is shared by the whole process and its handles depend on what was interned earlier,
  // so a.nHandle is compared with later answers and not with a fixed number.
  const SFileName a = MakeFileName("ProcessWide/one.txt");
  EXPECT_EQ(MakeFileName(std::string("ProcessWide/one.txt")).nHandle, a.nHandle);
  EXPECT_EQ(GetFileNameTrie().FindHandle("ProcessWide/one.txt", 19), a.nHandle);
  EXPECT_STREQ(GetFileNameTrie().GetKey(a.nHandle), "ProcessWide/one.txt");
  EXPECT_LT(a.nHandle, GetFileNameTrie().GetEntryCount());
}

TEST(FileNameTrie, FileNamesCompareByHandleAlone) {
  const SFileName a{3, "x", ""}, sameHandle{3, "other text", ""}, b{4, "a", ""},
      invalid{INVALID_TRIE_HANDLE, "", ""};
  EXPECT_TRUE(a == sameHandle);
  EXPECT_FALSE(a != sameHandle);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a < b) << "handle order, not text order";
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(b < invalid) << "handles compare unsigned";
  EXPECT_STREQ(SFileName{}.pszPath, "");
  EXPECT_EQ(SFileName{}.nHandle, INVALID_TRIE_HANDLE);
}

TEST(FileNameTrie, ConcurrentJobsGetOneHandlePerPath) {
  std::mt19937 rng(4242);
  const std::vector<std::string> arrCorpus = MakeCorpus(rng, 20000);
  CFileNameTrie names;
  constexpr int kThreads = 4;
  // One map per thread, so the results need no lock; nBadReads is shared and therefore atomic.
  std::vector<std::map<std::string, uint32_t>> arrResults(kThreads);
  std::atomic<int> nBadReads{0};
  std::vector<std::thread> arrThreads;
  for (int t = 0; t < kThreads; ++t) {
    arrThreads.emplace_back([&, t] {
      std::vector<std::string> arrOrder = arrCorpus;
      // The same paths in a different order per thread, so the threads compete to be the first to
      // intern a path.
      std::shuffle(arrOrder.begin(), arrOrder.end(), std::mt19937(t));
      for (const std::string& s : arrOrder) {
        const SFileName name = names.MakeFileName(s.data(), s.size());
        arrResults[t][s] = name.nHandle;
        // Reads racing with the other threads' insertions.
        if (s != name.pszPath || names.FindHandle(s.data(), s.size()) != name.nHandle ||
            s != names.GetKey(name.nHandle))
          ++nBadReads;
      }
    });
  }
  for (auto& th : arrThreads) th.join();
  EXPECT_EQ(nBadReads.load(), 0);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(arrResults[t], arrResults[0]) << "thread " << t;

  std::set<uint32_t> handles;
  for (const auto& [sPath, nHandle] : arrResults[0]) handles.insert(nHandle);
  EXPECT_EQ(handles.size(), arrResults[0].size()) << "no two paths share a handle";
  // The extra one is the root's entry.
  EXPECT_EQ(names.GetEntryCount(), handles.size() + 1) << "handles are dense";
  names.Read([&](const ZYRInplaceTrie& trie) {
    const Bytes pool(trie.GetNodePool(), trie.GetNodePool() + trie.GetUsedBytes());
    std::map<std::string, uint32_t> expected(arrResults[0].begin(), arrResults[0].end());
    // The corpus holds no empty path, so the root's pair is added by hand.
    expected[""] = 0;
    EXPECT_EQ(SpelledPaths(pool), expected);
  });
}

}  // namespace
}  // namespace zyr
