/*
 * Runs an entry's stored bytes through the decoder for its compression method and measures the
 * result against the sizes and checksums that Begin copied from the record. Stored bytes are
 * counted first by CountStored, then decoded in one call or as a stream, and the output goes to
 * Take, which bounds its size, updates the CRC-32 and either hashes it for SHA-256 or lists it for
 * later hashing. The first problem goes through Fail and blocks further feeding until the next
 * Begin. Shortfalls and checksum differences only show in Finish. Buffers and decoder contexts
 * outlive an entry and are reused by the next.
 */
#include "CZyrPakFile/CContentCheck.h"

#include <zstd_errors.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "util/crc32.h"

namespace zyr {
namespace {

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodZstd = 100;

// Decoded bytes are hashed twice (CRC-32, SHA-256) in pieces that stay in the processor's cache.
constexpr size_t kDecodeBufferSize = 256 * 1024;
// With hashing deferred, what a Feed decodes waits here for the caller's hashing.
constexpr size_t kDeferredOutputSize = 4u << 20;
// Content up to this size whose stored data is in memory whole is decoded with one call: streaming
// would copy every byte once more (zlib into its window, zstd out of its own).
constexpr uint64_t kWholeDecodeLimit = 8u << 20;
// zlib takes its input length in 32 bits.
constexpr uint64_t kLargestPiece = 1u << 30;

}  // namespace

std::string Printed(const char* pszFormat, ...) {
  char sz[256];
  va_list args;
  va_start(args, pszFormat);
  vsnprintf(sz, sizeof sz, pszFormat, args);
  va_end(args);
  return sz;
}

// The buffer starts at one decode piece; OutputSpace grows it the first time content is decoded
// with hashing deferred, and it is not shrunk again.
CContentCheck::CContentCheck() : m_arrOutput(kDecodeBufferSize) {}

CContentCheck::~CContentCheck() {
  // inflateEnd needs a stream that inflateInit2 has set up, hence the flag; ZSTD_freeDCtx accepts
  // null, so the zstd context needs no such test.
  if (m_bInflateReady) inflateEnd(&m_inflate);
  ZSTD_freeDCtx(m_pZstd);
}

bool CContentCheck::Begin(const CZyrPakFileEntry& entry) {
  const SCentralFileRecord& central = entry.GetCentralDirectoryRecord();
  m_nExpectedSize = central.extra.zip64.nUncompressedSize;
  m_nExpectedStoredSize = entry.GetCompressedFileSize();
  m_nExpectedCrc32 = central.header.nCrc32;
  memcpy(m_arrExpectedSha256, central.extra.arrSha256, sizeof m_arrExpectedSha256);
  m_nFed = 0;
  m_nProduced = 0;
  m_nCrc32 = 0;
  // The request is latched here, so a DeferHashing call in the middle of an entry cannot split its
  // content between the two SHA-256 states.
  m_bDeferring = m_bDeferHashing;
  m_arrPending.clear();
  m_nOutputUsed = 0;
  if (m_bDeferring) {
    Sha256Begin(m_digest);
  } else {
    m_sha256.Reset();
  }
  m_bFailed = false;
  // No stored bytes at all hold the empty content.
  m_bEnded = m_nExpectedStoredSize == 0;
  switch (central.header.nCompressionMethod) {
    case kMethodStored:
      m_eCodec = ECodec::kStored;
      m_bEnded = true;  // no stream: it ends wherever the stored bytes do
      return true;
    case kMethodDeflate: {
      m_eCodec = ECodec::kDeflate;
      // Negative window bits select raw deflate, without zlib header or trailer, with a 32 KiB
      // window. An initialized stream is only reset, which keeps its memory from entry to entry.
      const int nResult = m_bInflateReady ? inflateReset(&m_inflate) : inflateInit2(&m_inflate, -15);
      if (nResult != Z_OK) throw std::bad_alloc();
      m_bInflateReady = true;
      return true;
    }
    case kMethodZstd:
      m_eCodec = ECodec::kZstd;
      if (m_pZstd == nullptr && (m_pZstd = ZSTD_createDCtx()) == nullptr) throw std::bad_alloc();
      // The previous entry may have stopped inside a frame; without the reset its remains would be
      // taken as the start of this one.
      ZSTD_DCtx_reset(m_pZstd, ZSTD_reset_session_only);
      return true;
    default:
      m_eCodec = ECodec::kOpaque;
      m_bEnded = true;
      return true;
  }
}

bool CContentCheck::FeedWhole(const uint8_t* pData, size_t nLength) {
  if (m_bFailed || !CountStored(nLength)) return false;
  // Stored and opaque data gain nothing from the one-call path, and content above the limit is
  // streamed, so m_arrWhole never has to hold more than kWholeDecodeLimit bytes.
  if (m_eCodec == ECodec::kStored || m_eCodec == ECodec::kOpaque || m_bEnded ||
      m_nExpectedSize > kWholeDecodeLimit)
    return Decode(pData, nLength);
  // Never a null output, even for empty content: zlib refuses one outright.
  if (m_arrWhole.size() < std::max<uint64_t>(m_nExpectedSize, 1))
    m_arrWhole.resize(std::max<uint64_t>(m_nExpectedSize, 1));
  uint8_t* pOut = m_arrWhole.data();
  uint64_t nProduced;
  if (m_eCodec == ECodec::kDeflate) {
    m_inflate.next_in = const_cast<Bytef*>(pData);
    m_inflate.avail_in = static_cast<uInt>(nLength);
    m_inflate.next_out = pOut;
    // The recorded size is the limit, not the size of m_arrWhole, which may be larger from an
    // earlier entry. It fits 32 bits because larger content was sent to Decode above.
    m_inflate.avail_out = static_cast<uInt>(m_nExpectedSize);
    int nResult = inflate(&m_inflate, Z_FINISH);
    nProduced = m_nExpectedSize - m_inflate.avail_out;
    if (nResult == Z_BUF_ERROR && m_inflate.avail_out == 0) {
      // Full: one byte more tells content past the recorded size from a stream that only
      // lacks its end.
      uint8_t nProbe;
      m_inflate.next_out = &nProbe;
      m_inflate.avail_out = 1;
      nResult = inflate(&m_inflate, Z_FINISH);
      // With 100 bytes recorded and a stream of 101, the first call fills all 100 and the probe
      // takes the last one, leaving avail_out at 0. A stream of exactly 100 leaves the probe
      // unused, so nProduced from before it still holds.
      if (m_inflate.avail_out == 0) return MoreThanRecorded();
    }
    // A stream that ends early, say after 90 of 100 recorded bytes, passes here; Finish reports it
    // from m_nProduced.
    if (nResult == Z_STREAM_END) {
      if (m_inflate.avail_in != 0)
        return Fail(EVerifyProblem::kCorruptData, "the stored data continues after its stream");
    } else if (nResult == Z_BUF_ERROR) {
      return Fail(EVerifyProblem::kCorruptData, "the stored data ends inside its stream");
    } else {
      return Fail(EVerifyProblem::kCorruptData,
                  std::string("inflate: ") + (m_inflate.msg ? m_inflate.msg : "failed"));
    }
  } else {
    const size_t nResult = ZSTD_decompressDCtx(m_pZstd, pOut, m_nExpectedSize, pData, nLength);
    // Too small an output means the content exceeds its recorded size, so it is reported as a size
    // mismatch and not as corrupt data like the other zstd errors.
    if (ZSTD_getErrorCode(nResult) == ZSTD_error_dstSize_tooSmall) return MoreThanRecorded();
    if (ZSTD_isError(nResult))
      return Fail(EVerifyProblem::kCorruptData, std::string("zstd: ") + ZSTD_getErrorName(nResult));
    nProduced = nResult;
  }
  // Both one-call decoders have reached the end of the data by now; Finish would otherwise report
  // a truncated stream.
  m_bEnded = true;
  return TakeInPieces(pOut, nProduced);
}

bool CContentCheck::FeedAll(const uint8_t* pData, uint64_t nLength) {
  if (nLength <= kLargestPiece) return FeedWhole(pData, static_cast<size_t>(nLength));
  // A length of 2.5 GiB is fed as 1 GiB, 1 GiB and 0.5 GiB. The decoder keeps its state between
  // the pieces, so they may split the stream anywhere.
  for (uint64_t nDone = 0; nDone < nLength; nDone += kLargestPiece) {
    if (!Feed(pData + nDone, static_cast<size_t>(std::min(kLargestPiece, nLength - nDone))))
      return false;
  }
  return true;
}

bool CContentCheck::Feed(const uint8_t* pData, size_t nLength) {
  if (m_bFailed) return false;
  // An empty piece must not reach the zstd decoder: after a finished frame it would ask for the
  // next header, and m_bEnded would turn false again.
  if (nLength == 0) return true;
  return CountStored(nLength) && Decode(pData, nLength);
}

bool CContentCheck::Finish() {
  if (m_bFailed) return false;
  if (!m_bEnded) return Fail(EVerifyProblem::kCorruptData, "the stored data ends inside its stream");
  // Only too few bytes can show here, since CountStored has already refused any excess. The same
  // goes for m_nProduced below, which Take keeps within the recorded size.
  if (m_nFed != m_nExpectedStoredSize) {
    return Fail(EVerifyProblem::kSizeMismatch,
                Printed("%" PRIu64 " stored bytes, recorded %" PRIu64, m_nFed,
                        m_nExpectedStoredSize));
  }
  if (m_eCodec == ECodec::kOpaque) return true;
  if (m_nProduced != m_nExpectedSize) {
    return Fail(EVerifyProblem::kSizeMismatch,
                Printed("decodes to %" PRIu64 " bytes, recorded %" PRIu64, m_nProduced,
                        m_nExpectedSize));
  }
  if (m_nCrc32 != m_nExpectedCrc32) {
    return Fail(EVerifyProblem::kCrc32Mismatch,
                Printed("CRC-32 %08" PRIX32 ", recorded %08" PRIX32, m_nCrc32,
                        m_nExpectedCrc32));
  }
  uint8_t arrSha256[platform::kSha256DigestSize];
  if (m_bDeferring) {
    // The caller may have hashed part of the content already; whatever is still listed has to
    // enter the digest before it is finished.
    HashPending();
    Sha256Finish(m_digest, arrSha256);
  } else {
    m_sha256.Final(arrSha256);
  }
  if (memcmp(arrSha256, m_arrExpectedSha256, sizeof arrSha256) != 0)
    return Fail(EVerifyProblem::kSha256Mismatch, DigestMismatchText(arrSha256, m_arrExpectedSha256));
  return true;
}

std::string CContentCheck::DigestMismatchText(const uint8_t (&arrFound)[p4k::kSha256Size],
                                      const uint8_t (&arrRecorded)[p4k::kSha256Size]) {
  char szFound[kSha256HexSize], szRecorded[kSha256HexSize];
  FormatSha256Hex(arrFound, szFound);
  FormatSha256Hex(arrRecorded, szRecorded);
  return std::string("SHA-256 ") + szFound + ", recorded " + szRecorded;
}

// Returns false so that callers can report and leave in one statement. Feed, FeedWhole and Finish
// return early once m_bFailed is set, which keeps the first problem from being replaced by a later
// one.
bool CContentCheck::Fail(EVerifyProblem eProblem, std::string sDetail) {
  m_bFailed = true;
  m_eProblem = eProblem;
  m_sDetail = std::move(sDetail);
  return false;
}

bool CContentCheck::MoreThanRecorded() {
  return Fail(EVerifyProblem::kSizeMismatch,
              Printed("decodes to more than the recorded %" PRIu64 " bytes", m_nExpectedSize));
}

bool CContentCheck::CountStored(uint64_t nLength) {
  // Compares with what remains instead of adding, so a huge nLength cannot overflow; m_nFed never
  // exceeds the expected size, so the subtraction cannot wrap. With 1000 recorded and 900 fed, a
  // piece of 200 exceeds the remaining 100 and is refused before it is decoded.
  if (nLength > m_nExpectedStoredSize - m_nFed) {
    return Fail(EVerifyProblem::kSizeMismatch,
                Printed("more than the recorded %" PRIu64 " stored bytes", m_nExpectedStoredSize));
  }
  m_nFed += nLength;
  return true;
}

bool CContentCheck::Decode(const uint8_t* pData, size_t nLength) {
  switch (m_eCodec) {
    case ECodec::kStored: return TakeInPieces(pData, nLength);
    case ECodec::kDeflate: return FeedDeflate(pData, nLength);
    case ECodec::kZstd: return FeedZstd(pData, nLength);
    case ECodec::kOpaque: break;
  }
  return true;
}

bool CContentCheck::TakeInPieces(const uint8_t* pData, uint64_t nLength) {
  for (uint64_t nDone = 0; nDone < nLength; nDone += kDecodeBufferSize) {
    if (!Take(pData + nDone, static_cast<size_t>(std::min<uint64_t>(kDecodeBufferSize, nLength - nDone))))
      return false;
  }
  return true;
}

bool CContentCheck::Take(const uint8_t* pData, size_t nLength) {
  if (nLength > m_nExpectedSize - m_nProduced) return MoreThanRecorded();
  m_nProduced += nLength;
  // The CRC-32 is computed at once even when SHA-256 is deferred, so only the latter depends on
  // the listed bytes staying in place.
  m_nCrc32 = Crc32(m_nCrc32, pData, nLength);
  if (!m_bDeferring) {
    m_sha256.Update(pData, nLength);
  } else if (!m_arrPending.empty() &&
             m_arrPending.back().pData + m_arrPending.back().nLength == pData) {
    // Content arrives in order, so a piece that starts where the last one ends extends it: two
    // outputs of 65536 bytes side by side become one of 131072, leaving the caller fewer and
    // longer runs to hash.
    m_arrPending.back().nLength += nLength;
  } else if (nLength != 0) {
    m_arrPending.push_back({pData, nLength});
  }
  return true;
}

void CContentCheck::ContentHashed() {
  m_arrPending.clear();
  // Hands the whole output buffer back for decoding, so bytes listed before this call may be
  // overwritten by the next Feed.
  m_nOutputUsed = 0;
}

void CContentCheck::HashPending() {
  // The list is in content order, and the digest depends on that order.
  for (const SPiece& piece : m_arrPending) Sha256Update(m_digest, piece.pData, piece.nLength);
  ContentHashed();
}

uint8_t* CContentCheck::OutputSpace(size_t& nCapacity) {
  if (!m_bDeferring) {
    nCapacity = kDecodeBufferSize;
    return m_arrOutput.data();
  }
  if (m_arrOutput.size() < kDeferredOutputSize) {
    // Growing moves the buffer: nothing listed may point into it then.
    HashPending();
    m_arrOutput.resize(kDeferredOutputSize);
  }
  // A full piece must fit behind the pending content. With 4000000 of the 4194304 bytes used,
  // 194304 are left, fewer than 262144, so the pending content is hashed and decoding starts again
  // at offset 0.
  if (m_arrOutput.size() - m_nOutputUsed < kDecodeBufferSize) HashPending();
  nCapacity = std::min(kDecodeBufferSize, m_arrOutput.size() - m_nOutputUsed);
  return m_arrOutput.data() + m_nOutputUsed;
}

bool CContentCheck::FeedDeflate(const uint8_t* pData, size_t nLength) {
  // Pieces are reads, far below 4 GiB.
  m_inflate.next_in = const_cast<Bytef*>(pData);
  m_inflate.avail_in = static_cast<uInt>(nLength);
  for (;;) {
    // Tested before each call to inflate, so it catches both bytes left over behind the end in
    // this piece and a further piece fed after the stream has ended.
    if (m_bEnded) {
      return m_inflate.avail_in == 0 ||
             Fail(EVerifyProblem::kCorruptData, "the stored data continues after its stream");
    }
    size_t nCapacity;
    uint8_t* pOut = OutputSpace(nCapacity);
    m_inflate.next_out = pOut;
    m_inflate.avail_out = static_cast<uInt>(nCapacity);
    const int nResult = inflate(&m_inflate, Z_NO_FLUSH);
    const size_t nProduced = nCapacity - m_inflate.avail_out;
    // Output is taken before nResult is examined, because the call that ends the stream can also
    // deliver its last bytes. TookOutput follows only once they are accepted.
    if (!Take(pOut, nProduced)) return false;
    TookOutput(nProduced);
    if (nResult == Z_STREAM_END) {
      m_bEnded = true;
      continue;
    }
    if (nResult == Z_BUF_ERROR) return true;  // everything decoded that this input allows
    if (nResult != Z_OK) {
      return Fail(EVerifyProblem::kCorruptData,
                  std::string("inflate: ") + (m_inflate.msg ? m_inflate.msg : "failed"));
    }
    // A full output buffer may mean that zlib still holds decoded bytes although the input is used
    // up, so the loop asks again; only spare room proves that nothing is waiting.
    if (m_inflate.avail_in == 0 && m_inflate.avail_out != 0) return true;
  }
}

// Bytes after a frame are read as the next frame: anything else there fails to decode, and
// another frame's content passes the recorded size.
bool CContentCheck::FeedZstd(const uint8_t* pData, size_t nLength) {
  ZSTD_inBuffer in{pData, nLength, 0};
  for (;;) {
    size_t nCapacity;
    uint8_t* pOut = OutputSpace(nCapacity);
    ZSTD_outBuffer out{pOut, nCapacity, 0};
    const size_t nResult = ZSTD_decompressStream(m_pZstd, &out, &in);
    if (ZSTD_isError(nResult))
      return Fail(EVerifyProblem::kCorruptData, std::string("zstd: ") + ZSTD_getErrorName(nResult));
    if (!Take(pOut, out.pos)) return false;
    TookOutput(out.pos);
    // 0: a frame ended here, its content all out. Asked again without input, the decoder would
    // answer for the next frame's header instead.
    m_bEnded = nResult == 0;
    // Unread input keeps the loop going, and so does a full output buffer inside a frame, since
    // the decoder may still hold content to flush.
    if (in.pos == in.size && (m_bEnded || out.pos < out.size)) return true;
  }
}

}  // namespace zyr
