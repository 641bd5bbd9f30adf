// The binary form of the build manifest, and the choice between the two forms.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "CFileHashList/PackedManifest.h"
#include "CZyrPakFile/p4k_format.h"
#include "coding.h"
#include "platform/platform.h"

namespace zyr {
namespace {

using namespace packed_manifest;

[[noreturn]] void ThrowCorrupt(const char* pszWhat) {
  throw MakeErrorEvent(ERROR_CORRUPT_MANIFEST, "Corrupted manifest downloaded(%s)", pszWhat);
}

// Calls fnVisit(nHandle, sPath) for every node that carries a handle, depth first in sibling
// order, with the node's full path. Returns false, at once, when a label holds a NUL byte: key
// texts are NUL-terminated, so such a path would be cut short. Requires a pool accepted by
// LoadNodePool, so that the walk ends and paths stay within kMaxLoadedPathLength.
template <typename Fn>
bool ForEachPath(const ZYRInplaceTrie& trie, Fn&& fnVisit) {
  struct SPending {
    uint32_t nNode;
    uint32_t nParentPathLength;
  };
  const char* const pPool = reinterpret_cast<const char*>(trie.GetNodePool());
  std::string sPath;
  sPath.reserve(ZYRInplaceTrie::kMaxLoadedPathLength + 1);
  std::vector<SPending> arrStack{{0, 0}};
  while (!arrStack.empty()) {
    const SPending pending = arrStack.back();
    arrStack.pop_back();
    const ZYRInplaceTrie::STrieNode node = trie.ReadNode(pending.nNode);
    const char* pLabel = pPool + pending.nNode + ZYRInplaceTrie::kNodeHeaderSize;
    if (node.nLabelLength != 0 && std::memchr(pLabel, 0, node.nLabelLength) != nullptr) return false;
    sPath.resize(pending.nParentPathLength);
    sPath.append(pLabel, node.nLabelLength);
    if (node.nHandle != INVALID_TRIE_HANDLE) fnVisit(node.nHandle, sPath);
    // The sibling goes below the child, so the child's whole subtree comes first.
    if (node.nNextSibling != ZYRInplaceTrie::kNoNode)
      arrStack.push_back({node.nNextSibling, pending.nParentPathLength});
    if (node.nFirstChild != ZYRInplaceTrie::kNoNode)
      arrStack.push_back({node.nFirstChild, static_cast<uint32_t>(sPath.size())});
  }
  return true;
}

// What the records ask of each handle of the manifest's trie.
enum EHandleUse : uint8_t {
  kHandleNamed = 1,       // some record names it
  kHandleNamedLoose = 2,  // some loose record names it
  kHandleCarried = 4,     // a node carries it
  kHandleUnsafe = 8,      // its path cannot be a loose file's
  kHandleRecorded = 16,   // its first record has been checked: that one is the path's
};

// The path that carries nHandle in the manifest's trie, "" for INVALID_TRIE_HANDLE. For messages
// only: it walks the whole pool.
std::string PathOfHandle(const ZYRInplaceTrie& trie, uint32_t nHandle) {
  std::string sFound;
  if (nHandle != INVALID_TRIE_HANDLE)
    ForEachPath(trie, [&](uint32_t nCarried, const std::string& sPath) {
      if (nCarried == nHandle) sFound = sPath;
    });
  return sFound;
}

// The failures of record j, whose handle is nHandle; the first failing record decides.
[[noreturn]] void ThrowUncarriedHandle(size_t j, uint32_t nHandle) {
  throw MakeErrorEvent(ERROR_CORRUPT_MANIFEST,
                       "Corrupted manifest downloaded(record %zu names handle %u, which no path carries)",
                       j, nHandle);
}

[[noreturn]] void ThrowUnsafeLooseFile(const ZYRInplaceTrie& trie, size_t j, uint32_t nHandle) {
  const std::string sPath = PathOfHandle(trie, nHandle);
  throw MakeErrorEvent(ERROR_CORRUPT_MANIFEST,
                       "Corrupted manifest downloaded(loose file \"%s\" of record %zu %s)",
                       ShownName(sPath).c_str(), j, LooseFileNameProblem(sPath.data(), sPath.size()));
}

[[noreturn]] void ThrowImpossibleField(const ZYRInplaceTrie& trie, size_t j, uint32_t nHandle,
                                       const SRecordFieldProblem& problem) {
  throw MakeErrorEvent(ERROR_CORRUPT_MANIFEST, "Corrupted manifest downloaded(%s of record %zu (\"%s\") %s)",
                       problem.pszField, j, ShownName(PathOfHandle(trie, nHandle)).c_str(), problem.pszText);
}

[[noreturn]] void ThrowLooseNameClash(size_t j, const std::string& sPath, const char* pszHow,
                                      size_t nEarlier, const std::string& sEarlierPath) {
  throw MakeErrorEvent(ERROR_CORRUPT_MANIFEST,
                       "Corrupted manifest downloaded(loose file \"%s\" of record %zu %s record %zu (\"%s\"))",
                       ShownName(sPath).c_str(), j, pszHow, nEarlier, ShownName(sEarlierPath).c_str());
}

// Every path a pool can carry takes a one-sector local record, so the longest stands for all
// in the size test.
static_assert(p4k::EntryUsedSize(0, 0) ==
                  p4k::EntryUsedSize(ZYRInplaceTrie::kMaxLoadedPathLength, 0),
              "local record size independent of the path");
static_assert(ZYRInplaceTrie::kMaxLoadedPathLength < 4031,
              "every path a pool can carry fits a local record (p4k::LocalRecordTakesName)");

}  // namespace

void CFileHashList::LoadFromPackedManifest(const uint8_t* pBytes, size_t nLength) {
  if (nLength < kHeaderSize) ThrowCorrupt("file was too small");
  if (std::memcmp(pBytes + kMagicOffset, kMagic, kMagicSize) != 0)
    ThrowCorrupt("magic is not P4K-MANI");
  const uint64_t nPoolOffset = LoadLE64(pBytes + kPoolOffsetOffset);
  const uint64_t nPoolSize = LoadLE64(pBytes + kPoolSizeOffset) & 0xFFFFFFFFu;
  const uint64_t nRecordCount = LoadLE64(pBytes + kRecordCountOffset);
  // Compared by subtraction, so that no sum of untrusted sizes can wrap.
  if (nPoolOffset > nLength || nPoolSize > nLength - nPoolOffset)
    ThrowCorrupt("node pool lies outside the file");
  const size_t nRecordsOffset = static_cast<size_t>(nPoolOffset + nPoolSize);
  if (nRecordCount > (nLength - nRecordsOffset) / kRecordSize)
    ThrowCorrupt("file records lie outside the file");
  const uint8_t* const pRecords = pBytes + nRecordsOffset;
  const uint8_t* const pRecordsEnd = pRecords + nRecordCount * kRecordSize;
  const size_t nRecords = static_cast<size_t>(nRecordCount);
  auto recordAt = [pRecords](size_t j) { return pRecords + j * kRecordSize; };
  auto isLoose = [](const uint8_t* pRecord) {
    return LoadLE16(pRecord + kRecordEntryOffset + file_hash_entry::kLooseFileOffset) != 0;
  };

  ZYRInplaceTrie manifestTrie;
  if (!manifestTrie.LoadNodePool(pBytes + nPoolOffset, static_cast<size_t>(nPoolSize)))
    ThrowCorrupt("node pool is malformed");

  // Everything is checked before the first path reaches the process-wide trie, so that a
  // refused manifest leaves neither the list nor the trie changed. A checked pool carries only
  // handles below one per node header, which bounds this table by the pool's size.
  std::vector<uint8_t> arrUse(static_cast<size_t>(nPoolSize) / ZYRInplaceTrie::kNodeHeaderSize);
  for (size_t j = 0; j < nRecords; ++j) {
    const uint32_t nHandle = LoadLE32(recordAt(j) + kRecordHandleOffset);
    if (nHandle != INVALID_TRIE_HANDLE && nHandle < arrUse.size())
      arrUse[nHandle] |= kHandleNamed | (isLoose(recordAt(j)) ? kHandleNamedLoose : 0);
  }
  uint32_t nEntryCount = 0;
  // The paths of loose files, few beside the archive's entries, for the clash test.
  std::unordered_map<uint32_t, std::string> loosePaths;
  const bool bNoNul = ForEachPath(manifestTrie, [&](uint32_t nHandle, const std::string& sPath) {
    uint8_t& nUse = arrUse[nHandle];
    nUse |= kHandleCarried;
    // A loose file is written, recorded and deleted by its name; one that would reach outside
    // the installation directory, forge list lines, hit the archive or not fit the system is
    // refused before anything is written.
    if (nUse & kHandleNamedLoose) {
      if (!IsSafeLooseFileName(sPath.data(), sPath.size())) nUse |= kHandleUnsafe;
      loosePaths.emplace(nHandle, sPath);
    }
    nEntryCount = std::max(nEntryCount, nHandle + 1);
  });
  if (!bNoNul) ThrowCorrupt("a path in the node pool holds a NUL byte");
  // The volume's letter case is not known here: CheckLooseFilesForInstallation asks again.
  CLooseNameClashes looseNames(false);
  for (size_t j = 0; j < nRecords; ++j) {
    const uint8_t* pRecord = recordAt(j);
    const uint32_t nHandle = LoadLE32(pRecord + kRecordHandleOffset);
    bool bFirstOfPath = false;
    if (nHandle == INVALID_TRIE_HANDLE) {
      // The empty path, which no loose file can have.
      if (isLoose(pRecord)) ThrowUnsafeLooseFile(manifestTrie, j, nHandle);
    } else {
      uint8_t* pUse = nHandle < arrUse.size() ? &arrUse[nHandle] : nullptr;
      if (pUse == nullptr || !(*pUse & kHandleCarried)) ThrowUncarriedHandle(j, nHandle);
      if ((*pUse & kHandleUnsafe) && isLoose(pRecord))
        ThrowUnsafeLooseFile(manifestTrie, j, nHandle);
      bFirstOfPath = !(*pUse & kHandleRecorded);
      *pUse |= kHandleRecorded;
    }
    const uint8_t* pEntry = pRecord + kRecordEntryOffset;
    const SRecordFieldProblem problem =
        RecordFieldProblem(LoadLE64(pEntry + file_hash_entry::kCompressedSizeOffset),
                           LoadLE64(pEntry + file_hash_entry::kUncompressedSizeOffset),
                           LoadLE32(pEntry + file_hash_entry::kCrc32Offset),
                           pEntry + file_hash_entry::kSha256Offset,
                           ZYRInplaceTrie::kMaxLoadedPathLength);
    if (problem.pszField != nullptr) ThrowImpossibleField(manifestTrie, j, nHandle, problem);
    // Only the first record of a path counts, as the list keeps only that one.
    if (bFirstOfPath && isLoose(pRecord)) {
      const std::string& sPath = loosePaths[nHandle];
      size_t nEarlier = 0;
      if (const char* pszHow = looseNames.Add(sPath.data(), sPath.size(), j, nEarlier))
        ThrowLooseNameClash(j, sPath, pszHow, nEarlier,
                            loosePaths[LoadLE32(recordAt(nEarlier) + kRecordHandleOffset)]);
    }
  }

  // The manifest's handles become handles of the process-wide trie. The paths come straight
  // from the walk: per-handle copies in the manifest's trie would only be copied again.
  GetFileNameTrie().Reserve(static_cast<uint32_t>(nPoolSize), nEntryCount);
  const SFileName emptyPath = MakeFileName("", 0);
  std::vector<SFileName> arrFileNames(nEntryCount);
  ForEachPath(manifestTrie, [&](uint32_t nHandle, const std::string& sPath) {
    if (arrUse[nHandle] & kHandleNamed) arrFileNames[nHandle] = MakeFileName(sPath);
  });

  const size_t nFirst = m_arrItems.size();
  // Sized once; items are appended rather than first zeroed by a resize and then overwritten,
  // which would write the whole array twice.
  Reserve(nFirst + nRecords);
  SFileHashEntry record;
  for (size_t j = 0; j < nRecords; ++j) {
    const uint32_t nHandle = LoadLE32(recordAt(j) + kRecordHandleOffset);
    DecodeFileHashEntry(recordAt(j) + kRecordEntryOffset, pRecordsEnd, record);
    Append(nHandle == INVALID_TRIE_HANDLE ? emptyPath : arrFileNames[nHandle], record);
  }
  Sort();
  // The sort keeps equal handles in their order, so the first record of a path stays, as in the
  // JSON form; lists hold a path at most once.
  m_arrItems.erase(std::unique(m_arrItems.begin(), m_arrItems.end(),
                               [](const SFileHashListItem& a, const SFileHashListItem& b) {
                                 return a.key.nHandle == b.key.nHandle;
                               }),
                   m_arrItems.end());
}

void CFileHashList::LoadManifestBytes(const uint8_t* pBytes, size_t nLength, const char* pszUrl,
                                      IStageListener& listener) {
  if (nLength < kMinimumDownloadSize) ThrowCorrupt("file was too small");
  platform::Sha256(pBytes, nLength, m_arrManifestDigest);
  if (std::memcmp(pBytes + kMagicOffset, kMagic, kMagicSize) == 0) {
    LoadFromPackedManifest(pBytes, nLength);
    return;
  }
  LoadFromJson(reinterpret_cast<const char*>(pBytes), nLength, pszUrl, listener);
}

}  // namespace zyr
