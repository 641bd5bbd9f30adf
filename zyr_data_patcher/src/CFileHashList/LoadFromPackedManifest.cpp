// The binary form of the build manifest, and the choice between the two forms.
#include <algorithm>
#include <cstring>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "CFileHashList/PackedManifest.h"
#include "coding.h"

namespace zyr {
namespace {

using namespace packed_manifest;

[[noreturn]] void ThrowCorrupt(const char* pszWhat) {
  throw MakeErrorEvent(ERROR_CORRUPT_MANIFEST, "Corrupted manifest downloaded(%s)", pszWhat);
}

// Key texts are NUL-terminated, so a label holding a NUL byte would silently cut its paths short.
// Walks only the nodes reachable from the root; the pool has been checked, so the walk ends.
bool PoolSpellsNulByte(const ZYRInplaceTrie& trie) {
  const uint8_t* pPool = trie.GetNodePool();
  std::vector<uint32_t> arrStack{0};
  while (!arrStack.empty()) {
    const ZYRInplaceTrie::STrieNode node = trie.ReadNode(arrStack.back());
    const uint8_t* pLabel = pPool + arrStack.back() + ZYRInplaceTrie::kNodeHeaderSize;
    arrStack.pop_back();
    if (node.nLabelLength != 0 && std::memchr(pLabel, 0, node.nLabelLength) != nullptr)
      return true;
    if (node.nFirstChild != ZYRInplaceTrie::kNoNode) arrStack.push_back(node.nFirstChild);
    if (node.nNextSibling != ZYRInplaceTrie::kNoNode) arrStack.push_back(node.nNextSibling);
  }
  return false;
}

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

  ZYRInplaceTrie manifestTrie;
  if (!manifestTrie.LoadNodePool(pBytes + nPoolOffset, static_cast<size_t>(nPoolSize)))
    ThrowCorrupt("node pool is malformed");
  if (PoolSpellsNulByte(manifestTrie)) ThrowCorrupt("a path in the node pool holds a NUL byte");
  manifestTrie.RebuildEntries();

  // Every record is checked before the first path reaches the process-wide trie, so that a
  // refused manifest leaves neither the list nor the trie changed.
  const uint8_t* const pRecords = pBytes + nRecordsOffset;
  const size_t nRecords = static_cast<size_t>(nRecordCount);
  for (size_t j = 0; j < nRecords; ++j) {
    const uint8_t* pRecord = pRecords + j * kRecordSize;
    const uint32_t nHandle = LoadLE32(pRecord + kRecordHandleOffset);
    const char* pszPath = manifestTrie.GetKeyChecked(nHandle);
    if (pszPath == nullptr)
      throw MakeErrorEvent(ERROR_CORRUPT_MANIFEST,
                           "Corrupted manifest downloaded(record %zu names handle %u, which no path carries)",
                           j, nHandle);
    const bool bLoose =
        LoadLE16(pRecord + kRecordEntryOffset + file_hash_entry::kLooseFileOffset) != 0;
    // A loose file is written and deleted by its name; one that climbs out of the installation
    // directory is refused before anything is written.
    if (bLoose && !IsSafeLooseFileName(pszPath, std::strlen(pszPath)))
      throw MakeErrorEvent(ERROR_CORRUPT_MANIFEST,
                           "Corrupted manifest downloaded(loose file \"%s\" of record %zu leaves the installation directory)",
                           pszPath, j);
  }

  GetFileNameTrie().Reserve(static_cast<uint32_t>(nPoolSize), manifestTrie.GetEntryCount());
  const size_t nFirst = m_arrItems.size();
  // Sized once; items are appended rather than first zeroed by a resize and then overwritten,
  // which would write the whole array twice.
  Reserve(nFirst + nRecords);
  try {
    SFileHashEntry record;
    for (size_t j = 0; j < nRecords; ++j) {
      const uint8_t* pRecord = pRecords + j * kRecordSize;
      DecodeFileHashEntry(pRecord + kRecordEntryOffset, pRecords + nRecords * kRecordSize, record);
      Append(MakeFileName(manifestTrie.GetKeyChecked(LoadLE32(pRecord + kRecordHandleOffset))),
             record);
    }
  } catch (...) {
    Resize(nFirst);
    throw;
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
  if (std::memcmp(pBytes + kMagicOffset, kMagic, kMagicSize) == 0) {
    LoadFromPackedManifest(pBytes, nLength);
    return;
  }
  LoadFromJson(reinterpret_cast<const char*>(pBytes), nLength, pszUrl, listener);
}

}  // namespace zyr
