// The archive download: the compressed data of new and changed entries, fetched from the object
// store by many transfers at once and placed into the archive by the chunk writer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AsyncChunkWriter/CAsyncChunkWriter.h"
#include "CFileHashList/CFileHashList.h"
#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "stage_listener.h"
#include "transfer_settings.h"

namespace zyr {

// Whether the first block of an entry's answer opens like an HTML page: after white space, with a
// document type or an html tag in any case. It only names the failure of an answer whose content
// does not check out (a stored entry may well begin so).
bool LooksLikeHtmlPage(const char* pData, size_t n);

// How many bytes of an n-byte block belong to an entry of nCompressedSize bytes of which
// nBytesReceived have arrived; the rest is more than the entry has. Requires nBytesReceived <=
// nCompressedSize.
uint64_t EntryBytesInBlock(size_t n, uint64_t nBytesReceived, uint64_t nCompressedSize);

// The entries of changedFiles, then of newFiles, that have data to fetch, sorted by the offset
// of their local records (the chunk writer batches neighbours). Entries of compressed size 0 are
// left out: the structure update has written their local records. So are entries whose counter
// already covers their data (copied from an extra store). Counts each listed entry in
// stats (nFilesTotal, nBytesTotal). Fails the invariant check when a record names no entry.
std::vector<SPakDownloadItem> BuildPakDownloadList(CZyrPakFile& pak, const CFileHashList& newFiles,
                                                   const CFileHashList& changedFiles,
                                                   STransferStats& stats);

// Fetches every listed entry from where its written-bytes counter stands and writes it into the
// archive, with concurrency, bandwidth cap, retries with byte ranges, pause and cancel as the
// settings and the listener's commands say. Returns when every entry is written and credited, or
// when a cancel has stopped the run (the listener knows); throws the failure that ended the run.
// Runs on one thread: the writer's completions run in its alertable waits.
void CopyFilesFromObjectStoreIntoPak(CZyrPakFile& pak, const std::string& sStoreUrl,
                                     const std::string& sStoreSuffix,
                                     const CFileHashList& newFiles,
                                     const CFileHashList& changedFiles,
                                     const STransferSettings& settings, IStageListener& listener);

// The update_files_inside_p4k stage: starts the download on a task and returns at once.
void UpdateFilesInsidePak(const std::string& sStoreUrl, const std::string& sStoreSuffix,
                          const std::shared_ptr<CZyrPakFile>& pPak,
                          const std::shared_ptr<SFileChangeSet>& pChanges,
                          const STransferSettings& settings, IStageListener& listener);

}  // namespace zyr
