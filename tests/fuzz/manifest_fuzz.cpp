// Arbitrary bytes as a downloaded build manifest, through the same dispatch as a download: the
// binary reader for "P4K-MANI", the JSON reader otherwise. A refused manifest must be refused
// with a manifest error; an accepted one must be a proper list, and must come back the same
// through the publisher's writers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "manifest_writer.h"
#include "support/recording_listener.h"
#include "zyr_assert.h"

namespace {

using namespace zyr;

bool IsTerminated(const char* psz, size_t nSize) { return std::memchr(psz, 0, nSize) != nullptr; }

bool SameRecord(const SFileHashEntry& a, const SFileHashEntry& b) {
  uint8_t bytesA[file_hash_entry::kSize], bytesB[file_hash_entry::kSize];
  EncodeFileHashEntry(a, bytesA, bytesA + sizeof bytesA);
  EncodeFileHashEntry(b, bytesB, bytesB + sizeof bytesB);
  return std::memcmp(bytesA, bytesB, sizeof bytesA) == 0;
}

void ExpectSameList(const CFileHashList& a, const CFileHashList& b) {
  ZYR_ASSERT(a.Size() == b.Size());
  for (size_t i = 0; i < a.Size(); ++i) {
    ZYR_ASSERT(a[i].key.nHandle == b[i].key.nHandle);
    ZYR_ASSERT(SameRecord(a[i].record, b[i].record));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  test::CRecordingListener listener;
  CFileHashList list;
  try {
    list.LoadManifestBytes(pData, nSize, "fuzz", listener);
  } catch (const SErrorEvent& error) {
    ZYR_ASSERT(error.nType == ERROR_CORRUPT_MANIFEST || error.nType == ERROR_JSON);
    ZYR_ASSERT(IsTerminated(error.szMessage, sizeof error.szMessage));
    ZYR_ASSERT(IsTerminated(error.szDetail, sizeof error.szDetail));
    return 0;
  }

  std::vector<publish::SManifestFile> arrFiles;
  bool bPackable = true, bJsonable = true;
  CLooseNameClashes looseNames(false);
  for (size_t i = 0; i < list.Size(); ++i) {
    const SFileName& key = list[i].key;
    // Sorted, one item per path, keys interned in the process-wide trie, loose files safe.
    ZYR_ASSERT(i == 0 || list[i - 1].key.nHandle < key.nHandle);
    ZYR_ASSERT(key.nHandle != INVALID_TRIE_HANDLE);
    ZYR_ASSERT(std::strcmp(GetFileNameTrie().GetKey(key.nHandle), key.pszPath) == 0);
    const std::string sPath = key.pszPath;
    // Every record can be installed: possible fields, archive names a local record holds, loose
    // names that no two spellings share.
    const SFileHashEntry& record = list[i].record;
    ZYR_ASSERT(RecordFieldProblem(record, sPath.size()).pszField == nullptr);
    if (record.loose_file == 0) {
      ZYR_ASSERT(ArchiveEntryNameProblem(sPath.size()) == nullptr);
    } else {
      size_t nEarlier = 0;
      ZYR_ASSERT(IsSafeLooseFileName(sPath.data(), sPath.size()));
      ZYR_ASSERT(looseNames.Add(sPath.data(), sPath.size(), i, nEarlier) == nullptr);
    }
    bPackable = bPackable && publish::PackedPathProblem(sPath) == nullptr;
    bJsonable = bJsonable && publish::IsValidUtf8(sPath);
    arrFiles.push_back({sPath, list[i].record});
  }

  if (bPackable) {
    const std::vector<uint8_t> arrPacked = publish::EncodePackedManifest(arrFiles);
    CFileHashList again;
    again.LoadManifestBytes(arrPacked.data(), arrPacked.size(), "fuzz", listener);
    ExpectSameList(list, again);
  }
  if (bJsonable) {
    const std::string sJson = publish::EncodeJsonManifest(arrFiles);
    CFileHashList again;
    again.LoadManifestBytes(reinterpret_cast<const uint8_t*>(sJson.data()), sJson.size(), "fuzz",
                            listener);
    ZYR_ASSERT(again.Size() == list.Size());
    for (size_t i = 0; i < list.Size(); ++i) {
      // What the JSON form cannot carry: the reserved field and the padding (0 after loading),
      // and a loose_file other than 0 or 1 (written as 1).
      SFileHashEntry expected = list[i].record;
      expected.reserved = 0;
      std::memset(expected.padding0, 0, sizeof expected.padding0);
      std::memset(expected.padding1, 0, sizeof expected.padding1);
      expected.loose_file = expected.loose_file != 0 ? 1 : 0;
      ZYR_ASSERT(again[i].key.nHandle == list[i].key.nHandle);
      ZYR_ASSERT(SameRecord(again[i].record, expected));
    }
  }
  return 0;
}
