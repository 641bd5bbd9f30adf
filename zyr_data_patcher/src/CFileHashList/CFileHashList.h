// A list of files with their metadata, kept in one contiguous array sorted by path handle, so
// that lookup is a binary search and two lists compare in one merge pass over integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "CFileHashList/SFileHashEntry.h"
#include "ZYRInplaceTrie.h"
#include "stage_listener.h"

namespace zyr {

struct SFileHashListItem {
  SFileName key;
  SFileHashEntry record;
};

class CFileHashList {
 public:
  // What the local and the remote list reserve, so that builds of up to this many files fill
  // them without reallocating.
  static constexpr size_t kBulkListReserve = 500000;

  CFileHashList() = default;
  explicit CFileHashList(size_t nReserve) { m_arrItems.reserve(nReserve); }

  // The record of the item with key's handle, or nullptr.
  const SFileHashEntry* Find(const SFileName& key) const;
  SFileHashEntry* Find(const SFileName& key);

  // Inserts in order unless an item with key's handle exists, whose record is then kept.
  // Returns whether the item was inserted.
  bool InsertUnique(const SFileName& key, const SFileHashEntry& record);

  // Adds at the end without keeping the order; bulk loaders call Sort afterwards.
  void Append(const SFileName& key, const SFileHashEntry& record);

  // Orders the items ascending by handle; items with equal handles keep their order.
  void Sort();

  // Sets the number of items; new ones have the empty key (INVALID_TRIE_HANDLE) and a zero
  // record. Like Append, it leaves the order to a later Sort.
  void Resize(size_t nItems);
  void Reserve(size_t nItems) { m_arrItems.reserve(nItems); }

  size_t Size() const { return m_arrItems.size(); }
  bool Empty() const { return m_arrItems.empty(); }
  SFileHashListItem& operator[](size_t nIndex) { return m_arrItems[nIndex]; }
  const SFileHashListItem& operator[](size_t nIndex) const { return m_arrItems[nIndex]; }
  std::vector<SFileHashListItem>::const_iterator begin() const { return m_arrItems.begin(); }
  std::vector<SFileHashListItem>::const_iterator end() const { return m_arrItems.end(); }

  // Appends the files of a JSON build manifest (one array of objects), first occurrence of a
  // path winning, and sorts. Posts progress id 7 (word 1 = elements, word 2 = index) through
  // NotifyThrottled. Throws an ERROR_JSON SErrorEvent whose detail is pszUrl on malformed or
  // unusable metadata, records no installation can hold included (LooseFileNameProblem,
  // ArchiveEntryNameProblem, RecordFieldProblem, CLooseNameClashes without letter case); the
  // items appended before the failure stay, sorted.
  void LoadFromJson(const char* pBytes, size_t nLength, const char* pszUrl,
                    IStageListener& listener);

  // Appends the files of a binary build manifest ("P4K-MANI", a node pool, 204-byte records),
  // translating its private handles into the process-wide trie, and sorts. A path named twice
  // keeps its first record. Throws an ERROR_CORRUPT_MANIFEST SErrorEvent (empty detail) when the
  // bytes do not hold a well-formed manifest or hold a record no installation can hold (as
  // LoadFromJson refuses), and before appending anything; never reads outside
  // [pBytes, pBytes + nLength).
  void LoadFromPackedManifest(const uint8_t* pBytes, size_t nLength);

  // A downloaded manifest of either form: below 10 bytes it is corrupt ("Corrupted manifest
  // downloaded(file was too small)"), with the magic "P4K-MANI" it is binary, otherwise JSON
  // (whose errors carry pszUrl as detail). Keeps the SHA-256 of the bytes as ManifestDigest.
  void LoadManifestBytes(const uint8_t* pBytes, size_t nLength, const char* pszUrl,
                         IStageListener& listener);

  // Which build a list loaded by LoadManifestBytes describes: the SHA-256 of the manifest's bytes
  // (its URL can change with every signed suffix). All zero for any other list.
  const uint8_t* ManifestDigest() const { return m_arrManifestDigest; }

  // Fetches the build manifest at sDirectoryPart + "/" + sFilePart + sSuffix (one "/" only when
  // the directory part already ends with one) and loads it. Network failures are thrown as the
  // transfer engine reports them; the list then stays empty, as it does when a cancel stopped the
  // download.
  void DownloadManifest(const std::string& sDirectoryPart, const std::string& sFilePart,
                        const std::string& sSuffix, int64_t nStallSeconds,
                        IStageListener& listener);

 private:
  std::vector<SFileHashListItem>::iterator LowerBound(uint32_t nHandle);
  std::vector<SFileHashListItem>::const_iterator LowerBound(uint32_t nHandle) const;

  std::vector<SFileHashListItem> m_arrItems;
  uint8_t m_arrManifestDigest[sizeof(SFileHashEntry::sha256)] = {};
};

// The request URL of a build manifest: directory part, "/" unless it already ends with one,
// file part, suffix.
std::string MakeManifestRequestUrl(const std::string& sDirectoryPart, const std::string& sFilePart,
                                   const std::string& sSuffix);

// The stage-3 entry operation: starts the manifest download on a task and returns the list that
// the task fills.
std::shared_ptr<CFileHashList> RetrieveRemoteFileList(const std::string& sDirectoryPart,
                                                      const std::string& sFilePart,
                                                      const std::string& sSuffix,
                                                      int64_t nStallSeconds,
                                                      IStageListener& listener);

// The loose-file list beside the archive, and the one an earlier build of the module kept.
constexpr const char* kLooseFileListName = ".LooseFiles.txt";
constexpr const char* kEarlierLooseFileListName = "LooseFiles.txt";
// The update record beside the archive (CZyrPakFile/update_state.h).
constexpr const char* kUpdateStateName = ".UpdateState";
// A loose file is written under its name with this ending and renamed into place once whole.
constexpr const char* kPartialFileSuffix = ".zyr-partial";

// A file's name as the manifest's failure texts show it: one over kShownNameLength bytes is cut
// there (back to the start of a UTF-8 sequence) and ends in "...", so that the text still says
// what is wrong with it.
constexpr size_t kShownNameLength = 256;
std::string ShownName(const char* pName, size_t nLength);
inline std::string ShownName(const std::string& sName) { return ShownName(sName.data(), sName.size()); }

// Why a loose file cannot have this name, or nullptr when it can. A loose file is written and
// deleted by its name and recorded in a list of lines, so its name must stay inside the
// installation directory once "\" counts as a separator (not empty, not absolute, no drive
// prefix, no ".." component), must hold no NUL, carriage return or line feed, must name a file
// rather than the installation directory itself or a folder (a last component that is empty or
// "."), must name neither the archive "Data.p4k", a loose-file list or the update record nor lie
// below one, must not end in kPartialFileSuffix, in any letter case (whether the volume ignores
// case is not known here), and must be short enough for the system with kPartialFileSuffix
// added (platform::CheckPathLength, the installation directory not counted). The texts complete
// a sentence that begins with the name: "leaves the installation directory", "holds a NUL byte
// or a line break", "names the installation directory itself", "names a folder, not a file",
// "names the archive or a loose-file list" (the update record included), "lies below the
// archive or a loose-file list", "ends like a loose file being written (".zyr-partial")", "has a
// folder or file name longer than the system takes", "is longer than the system takes for a
// path".
const char* LooseFileNameProblem(const char* pName, size_t nLength);
inline bool IsSafeLooseFileName(const char* pName, size_t nLength) {
  return LooseFileNameProblem(pName, nLength) == nullptr;
}

// Why no archive entry can have a name of nLength bytes ("has a length no archive record can
// hold": p4k::LocalRecordTakesName), or nullptr.
const char* ArchiveEntryNameProblem(size_t nLength);

// A field of a file record that no installation can hold: its key and a text that completes a
// sentence beginning with it. pszField is nullptr when the record is possible.
struct SRecordFieldProblem {
  const char* pszField = nullptr;
  const char* pszText = nullptr;
};

// The first impossible field of a record whose name is nNameLength bytes long: sizes the stored
// data of an archive entry or a file cannot have (p4k::EntryFitsAnArchive, since any path may
// be an archive entry; "is too large for any file"), and a record that stores nothing
// (compressed_size 0) but does not describe empty content: its "uncompressed_size" not 0, its
// "crc32" not 0 or its "sha256" not that of no bytes ("is not that of the empty content a
// "compressed_size" of 0 stands for"). Later stages round and add these sizes without checks, and
// take a record that stores nothing for complete.
SRecordFieldProblem RecordFieldProblem(uint64_t nCompressedSize, uint64_t nUncompressedSize,
                                       uint32_t nCrc32, const uint8_t* pSha256,
                                       size_t nNameLength);
inline SRecordFieldProblem RecordFieldProblem(const SFileHashEntry& record, size_t nNameLength) {
  return RecordFieldProblem(record.compressed_size, record.uncompressed_size, record.crc32,
                            record.sha256, nNameLength);
}

// Loose-file names that cannot all be installed at once, added one by one: two that the
// platform reads as one file (platform::RelativePathKey under the letter-case rule given), or
// one that names a folder another lies in. Every name added must pass LooseFileNameProblem.
class CLooseNameClashes {
 public:
  explicit CLooseNameClashes(bool bIgnoreCase) : m_bIgnoreCase(bIgnoreCase) {}

  // Adds the name of item nItem. When it clashes with a name added before, adds nothing, sets
  // nEarlierItem to that name's item and returns how, in a text that completes "<this name> ...
  // <the earlier name>": "names the same file as", "lies below", "names a folder of";
  // otherwise returns nullptr.
  const char* Add(const char* pName, size_t nLength, size_t nItem, size_t& nEarlierItem);

 private:
  bool m_bIgnoreCase;
  std::unordered_map<std::string, size_t> m_files;    // by key: the item that named it
  std::unordered_map<std::string, size_t> m_folders;  // by key: the first item lying in it
};

// What only the installation tells of a manifest's loose files: which of them one file of its
// volume would have to hold (bIgnoreCase: whether the volume ignores letter case) and which are
// too long below sDirectory (platform::CheckPathLength). Throws an ERROR_CORRUPT_MANIFEST
// SErrorEvent naming the file (both, for a clash), before the comparison writes anything.
void CheckLooseFilesForInstallation(const CFileHashList& remote, const std::string& sDirectory,
                                    bool bIgnoreCase);

}  // namespace zyr
