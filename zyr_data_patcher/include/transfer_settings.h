// The download tuning values: as script gives them, and as the download loops work with them.
#pragma once

#include <cstdint>

namespace zyr {

// The four options an Installer is constructed with.
struct STransferOptions {
  int64_t nConcurrentTransfers = 20;
  int64_t nMaximumDownloadBandwidth = 0;  // bytes per second, 0 = no cap
  int64_t nMaximumTransfersInFlight = 4;
  int64_t nRetriesPerFile = 5;
};

constexpr int64_t kIoChunkSize = 2 * 1024 * 1024;

// A transfer that receives nothing at all for this many seconds is failed and goes through the
// retry rule. Only silence counts: a slow link, or one held back by the user's bandwidth cap,
// always moves some bytes within a minute. Not a script option; tests lower it.
constexpr int64_t kDefaultStallSeconds = 60;

// A download loop's working copy of its settings.
struct STransferSettings {
  int64_t nConcurrentTransfers;
  int64_t nMaximumDownloadBandwidth;
  int64_t nMaximumTransfersInFlight;
  int64_t nChunkSize;
  int64_t nRetriesPerFile;
  int64_t nStallSeconds = kDefaultStallSeconds;
};

inline STransferSettings MakeTransferSettings(const STransferOptions& options,
                                              int64_t nStallSeconds = kDefaultStallSeconds) {
  return STransferSettings{options.nConcurrentTransfers, options.nMaximumDownloadBandwidth,
                           options.nMaximumTransfersInFlight, kIoChunkSize,
                           options.nRetriesPerFile, nStallSeconds};
}

// What loose-file downloads start from: the built-in values, never the Installer's options.
inline STransferSettings DefaultTransferSettings() {
  return MakeTransferSettings(STransferOptions{});
}

}  // namespace zyr
