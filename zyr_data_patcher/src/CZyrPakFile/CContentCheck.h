// Decoding an entry's stored data and checking what comes out against the entry's central
// record: its size, CRC-32 and SHA-256, with no bytes after the stream. Stored entries (method 0)
// are their own content. Data of a method this program cannot decode is only counted against the
// recorded compressed size. The deep verify checks every entry with it, the copy from extra
// stores every entry it takes.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CZyrPakFile/CZyrPakFileEntry.h"
#include "CZyrPakFile/CZyrPakFile_verify.h"
#include "platform/platform.h"

namespace zyr {

// printf into a string of at most 255 characters, for findings.
std::string Printed(const char* pszFormat, ...) ZYR_PRINTF_FORMAT(1, 2);

// One per thread, reused entry after entry: Begin, then the stored data in pieces (Feed) or whole
// (FeedWhole, FeedAll), then Finish for the verdict.
class CContentCheck {
 public:
  CContentCheck();
  ~CContentCheck();
  CContentCheck(const CContentCheck&) = delete;
  CContentCheck& operator=(const CContentCheck&) = delete;

  // Starts checking data stored as entry's central record says. True: an entry of a method that
  // cannot be decoded is taken too, its content unchecked (see ChecksContent).
  bool Begin(const CZyrPakFileEntry& entry);
  // All the stored data at once: decoded with one call where the content is small enough, else
  // fed as one piece. Pieces are reads, far below 4 GiB.
  bool FeedWhole(const uint8_t* pData, size_t nLength);
  // All the stored data at once, of any length (a mapped file's bytes, say).
  bool FeedAll(const uint8_t* pData, uint64_t nLength);
  // False once the data has shown a problem; the rest need not be fed then.
  bool Feed(const uint8_t* pData, size_t nLength);
  // The verdict once every stored byte was fed.
  bool Finish();

  // False since Begin when only the stored size can be checked: the method is neither stored,
  // deflate nor zstd.
  bool ChecksContent() const { return m_eCodec != ECodec::kOpaque; }
  bool Failed() const { return m_bFailed; }
  EVerifyProblem Problem() const { return m_eProblem; }
  std::string TakeDetail() { return std::move(m_sDetail); }

  static std::string DigestMismatchText(const uint8_t (&arrFound)[p4k::kSha256Size],
                                        const uint8_t (&arrRecorded)[p4k::kSha256Size]);

 private:
  enum class ECodec : uint8_t { kStored, kDeflate, kZstd, kOpaque };

  bool Fail(EVerifyProblem eProblem, std::string sDetail);
  bool MoreThanRecorded();
  bool CountStored(uint64_t nLength);
  bool Decode(const uint8_t* pData, size_t nLength);
  bool TakeInPieces(const uint8_t* pData, uint64_t nLength);
  bool Take(const uint8_t* pData, size_t nLength);
  bool FeedDeflate(const uint8_t* pData, size_t nLength);
  bool FeedZstd(const uint8_t* pData, size_t nLength);

  std::vector<uint8_t> m_arrOutput;
  std::vector<uint8_t> m_arrWhole;
  z_stream m_inflate{};
  bool m_bInflateReady = false;
  ZSTD_DCtx* m_pZstd = nullptr;
  platform::CSha256 m_sha256;

  ECodec m_eCodec = ECodec::kStored;
  uint64_t m_nExpectedSize = 0;
  uint64_t m_nExpectedStoredSize = 0;
  uint64_t m_nFed = 0;
  uint32_t m_nExpectedCrc32 = 0;
  uint8_t m_arrExpectedSha256[p4k::kSha256Size] = {};
  uint64_t m_nProduced = 0;
  uint32_t m_nCrc32 = 0;
  bool m_bEnded = false;
  bool m_bFailed = false;
  EVerifyProblem m_eProblem = EVerifyProblem::kCorruptData;
  std::string m_sDetail;
};

}  // namespace zyr
