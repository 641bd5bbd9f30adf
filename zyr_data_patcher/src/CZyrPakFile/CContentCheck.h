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
#include "util/sha256_lanes.h"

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

  // Hashing left to the caller, who hashes several checks' content side by side
  // (Sha256UpdateLanes into DigestState()): from the next Begin on, the content the Feeds decode
  // is only listed (PendingContent). It stays where it is until the caller has hashed it and said
  // so (ContentHashed), as long as the stored data fed stays where it is (stored entries list
  // that data itself); more Feeds may come meanwhile (content they cannot keep, they hash here),
  // the next Begin may not. Finish hashes what is still listed. Only where the SHA instructions
  // make side by side pay: see Sha256HasLanes.
  void DeferHashing(bool bDefer) { m_bDeferHashing = bDefer; }
  struct SPiece {
    const uint8_t* pData;
    size_t nLength;
  };
  const std::vector<SPiece>& PendingContent() const { return m_arrPending; }
  SSha256State& DigestState() { return m_digest; }
  void ContentHashed();
  // Hashes what is listed here, one message at a time (before the stored data fed goes away).
  void HashPending();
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
  // Where the next decoded bytes go: the output buffer, or with hashing deferred the free part
  // of it (what is listed there hashed here first when too little is left).
  uint8_t* OutputSpace(size_t& nCapacity);
  void TookOutput(size_t nLength) { m_nOutputUsed += m_bDeferring ? nLength : 0; }
  bool FeedDeflate(const uint8_t* pData, size_t nLength);
  bool FeedZstd(const uint8_t* pData, size_t nLength);

  std::vector<uint8_t> m_arrOutput;
  std::vector<uint8_t> m_arrWhole;
  z_stream m_inflate{};
  bool m_bInflateReady = false;
  ZSTD_DCtx* m_pZstd = nullptr;
  platform::CSha256 m_sha256;
  bool m_bDeferHashing = false;  // asked for, from the next Begin on
  bool m_bDeferring = false;     // since Begin
  SSha256State m_digest{};
  std::vector<SPiece> m_arrPending;
  size_t m_nOutputUsed = 0;  // of m_arrOutput, by pending content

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
