/*
 * Fetches the build manifest over the network into memory and parses it into a file list, as a
 * task started on the listener. The request URL is joined first, then the whole body is
 * downloaded, and only a complete download reaches the parser.
 */
#include <memory>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "Network/network.h"

namespace zyr {

// The manifest URL was split at its last "/"; joining keeps a doubled "/" before the file name
// from surviving, since the directory part then already ends with one.
std::string MakeManifestRequestUrl(const std::string& sDirectoryPart, const std::string& sFilePart,
                                   const std::string& sSuffix) {
  std::string sUrl = sDirectoryPart;
  // "a/" and "m" give "a/m", as do "a" and "m"; an empty directory part gives "/m".
  if (sUrl.empty() || sUrl.back() != '/') sUrl += '/';
  sUrl += sFilePart;
  sUrl += sSuffix;
  return sUrl;
}

void CFileHashList::DownloadManifest(const std::string& sDirectoryPart,
                                     const std::string& sFilePart, const std::string& sSuffix,
                                     int64_t nStallSeconds, IStageListener& listener) {
  const std::string sUrl = MakeManifestRequestUrl(sDirectoryPart, sFilePart, sSuffix);
  std::vector<uint8_t> arrBytes;
  // A failed download returns without an exception and leaves the list as it was, so an empty list
  // does not prove an empty manifest.
  if (!DownloadToMemory(sUrl, "Build-Manifest", arrBytes, listener, nStallSeconds)) return;
  LoadManifestBytes(arrBytes.data(), arrBytes.size(), sUrl.c_str(), listener);
}

std::shared_ptr<CFileHashList> RetrieveRemoteFileList(const std::string& sDirectoryPart,
                                                      const std::string& sFilePart,
                                                      const std::string& sSuffix,
                                                      int64_t nStallSeconds,
                                                      IStageListener& listener) {
  auto pList = std::make_shared<CFileHashList>(CFileHashList::kBulkListReserve);
  IStageListener* pListener = &listener;
  // The task shares ownership of the list and copies the strings, but holds the listener by bare
  // pointer: the listener must outlive the task.
  StartTask(listener, [pList, sDirectoryPart, sFilePart, sSuffix, nStallSeconds, pListener] {
    pList->DownloadManifest(sDirectoryPart, sFilePart, sSuffix, nStallSeconds, *pListener);
  });
  return pList;
}

}  // namespace zyr
