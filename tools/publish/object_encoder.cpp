/*
 * Compresses content as raw deflate or as a zstd frame, in pieces, and hands the output to a byte
 * sink. An object goes through Begin, any number of Update calls, then Finish; Begin resets the
 * codec, so one encoder can serve many objects in turn. Method and level are fixed at construction
 * and choose the branch in each step. Both codecs write through the same fixed buffer, emptied
 * into the sink after every codec call, so memory use doesn't grow with the content.
 * CompressObject wraps the sequence for content already in memory.
 */
#include "object_encoder.h"

#include <algorithm>
#include <limits>

#include "errors.h"
#include "zyr_assert.h"

namespace zyr {
namespace publish {
namespace {

// Must be above zero and fit zlib's 32-bit avail_out.
constexpr size_t kOutputBufferSize = 256 * 1024;
// Raw deflate: negative window bits, 32 KiB window, as the installer's inflateInit2(-15).
constexpr int kRawDeflateWindowBits = -15;
constexpr int kDeflateMemLevel = 8;

}  // namespace

// An unknown method has no valid level, so this also serves as the check of the method itself.
bool IsValidLevel(uint16_t nMethod, int nLevel) {
  if (nMethod == kMethodDeflate) return nLevel >= kDeflateMinLevel && nLevel <= kDeflateMaxLevel;
  if (nMethod == kMethodZstd) return nLevel >= kZstdMinLevel && nLevel <= kZstdMaxLevel;
  return false;
}

int DefaultLevel(uint16_t nMethod) {
  return nMethod == kMethodZstd ? kZstdDefaultLevel : kDeflateDefaultLevel;
}

// Allocates the codec state once; Begin only resets it. Every method other than deflate is set up
// as zstd, so the level and method must satisfy IsValidLevel.
CObjectEncoder::CObjectEncoder(uint16_t nMethod, int nLevel)
    : m_nMethod(nMethod), m_nLevel(nLevel), m_arrOutput(kOutputBufferSize) {
  ZYR_ASSERT(IsValidLevel(nMethod, nLevel));
  if (nMethod == kMethodDeflate) {
    const int nResult = deflateInit2(&m_deflate, nLevel, Z_DEFLATED, kRawDeflateWindowBits,
                                     kDeflateMemLevel, Z_DEFAULT_STRATEGY);
    if (nResult != Z_OK)
      throw MakeErrorEvent(ERROR_DECOMPRESSION, "deflateInit2 failed with %d", nResult);
    // Set only after deflateInit2 succeeded, so the destructor calls deflateEnd only on a stream
    // that was set up, and not for a zstd encoder.
    m_bDeflateReady = true;
    return;
  }
  m_pZstd.reset(ZSTD_createCCtx());
  if (!m_pZstd) throw MakeErrorEvent(ERROR_DECOMPRESSION, "ZSTD_createCCtx failed");
}

CObjectEncoder::~CObjectEncoder() {
  if (m_bDeflateReady) deflateEnd(&m_deflate);
}

// nContentSize must equal the total passed to Update: zstd writes it to the frame header and
// reports an error if the input differs. Deflate ignores it.
void CObjectEncoder::Begin(uint64_t nContentSize) {
  if (m_nMethod == kMethodDeflate) {
    const int nResult = deflateReset(&m_deflate);
    if (nResult != Z_OK)
      throw MakeErrorEvent(ERROR_DECOMPRESSION, "deflateReset failed with %d", nResult);
    return;
  }
  ZSTD_CCtx* pContext = m_pZstd.get();
  // The installer sizes its output from the frame header, so the content size must be in it; no
  // checksum and one thread keep the output the same for the same input.
  size_t nResult = ZSTD_CCtx_reset(pContext, ZSTD_reset_session_and_parameters);
  // The reset above also drops the parameters, so each one is set again for every object, and the
  // pledged size must follow the reset to survive. After a failure the remaining steps are skipped
  // and nResult keeps the first error for the report below.
  if (!ZSTD_isError(nResult)) nResult = ZSTD_CCtx_setParameter(pContext, ZSTD_c_compressionLevel, m_nLevel);
  if (!ZSTD_isError(nResult)) nResult = ZSTD_CCtx_setParameter(pContext, ZSTD_c_contentSizeFlag, 1);
  if (!ZSTD_isError(nResult)) nResult = ZSTD_CCtx_setParameter(pContext, ZSTD_c_checksumFlag, 0);
  if (!ZSTD_isError(nResult)) nResult = ZSTD_CCtx_setPledgedSrcSize(pContext, nContentSize);
  if (ZSTD_isError(nResult))
    throw MakeErrorEvent(ERROR_DECOMPRESSION, "zstd set-up failed with %s", ZSTD_getErrorName(nResult));
}

void CObjectEncoder::Update(const uint8_t* p, size_t nLength, IByteSink& sink) {
  if (m_nMethod == kMethodDeflate)
    Deflate(p, nLength, Z_NO_FLUSH, sink);
  else
    CompressZstd(p, nLength, ZSTD_e_continue, sink);
}

void CObjectEncoder::Finish(IByteSink& sink) {
  if (m_nMethod == kMethodDeflate)
    Deflate(nullptr, 0, Z_FINISH, sink);
  else
    CompressZstd(nullptr, 0, ZSTD_e_end, sink);
}

void CObjectEncoder::Deflate(const uint8_t* p, size_t nLength, int nFlush, IByteSink& sink) {
  // zlib counts in 32 bits; feed larger inputs in slices.
  constexpr size_t kMaxSlice = std::numeric_limits<uInt>::max();
  // Tested at the end so that Finish, which passes no input, still gets one round to flush the
  // stream.
  do {
    // With a 32-bit uInt, 5 GiB of input goes in as 4294967295 bytes and then 1073741825. Only the
    // last slice carries nFlush, since finishing earlier would end the stream before the rest was
    // in.
    const size_t nSlice = std::min(nLength, kMaxSlice);
    const bool bLastSlice = nSlice == nLength;
    m_deflate.next_in = const_cast<Bytef*>(p);
    m_deflate.avail_in = static_cast<uInt>(nSlice);
    const int nSliceFlush = bLastSlice ? nFlush : Z_NO_FLUSH;
    int nResult;
    // A full buffer may mean more output is waiting, so deflate is called again: 600 KiB of output
    // leaves as 256, 256 and 88 KiB. If the previous round filled the buffer exactly, the extra
    // call may produce nothing and return Z_BUF_ERROR, which is harmless; hence only
    // Z_STREAM_ERROR throws here.
    do {
      m_deflate.next_out = m_arrOutput.data();
      m_deflate.avail_out = static_cast<uInt>(m_arrOutput.size());
      nResult = deflate(&m_deflate, nSliceFlush);
      if (nResult == Z_STREAM_ERROR)
        throw MakeErrorEvent(ERROR_DECOMPRESSION, "deflate failed with %d", nResult);
      const size_t nProduced = m_arrOutput.size() - m_deflate.avail_out;
      if (nProduced != 0) sink.Write(m_arrOutput.data(), nProduced);
      // With room left over, deflate has taken all input (and, when finishing, ended the stream).
    } while (m_deflate.avail_out == 0);
    if (nSliceFlush == Z_FINISH && nResult != Z_STREAM_END)
      throw MakeErrorEvent(ERROR_DECOMPRESSION, "deflate did not end the stream (%d)", nResult);
    p += nSlice;
    nLength -= nSlice;
  } while (nLength != 0);
}

void CObjectEncoder::CompressZstd(const uint8_t* p, size_t nLength, ZSTD_EndDirective eEnd,
                                  IByteSink& sink) {
  ZSTD_inBuffer input{p, nLength, 0};
  // The library advances input.pos, so each round continues where the last stopped, with an empty
  // output buffer. While continuing, the loop ends once all input is taken, though zstd may still
  // hold data back; when ending, it runs until zstd reports nothing left to flush.
  for (;;) {
    ZSTD_outBuffer output{m_arrOutput.data(), m_arrOutput.size(), 0};
    const size_t nRemaining = ZSTD_compressStream2(m_pZstd.get(), &output, &input, eEnd);
    if (ZSTD_isError(nRemaining))
      throw MakeErrorEvent(ERROR_DECOMPRESSION, "ZSTD_compressStream2 failed with %s",
                           ZSTD_getErrorName(nRemaining));
    if (output.pos != 0) sink.Write(m_arrOutput.data(), output.pos);
    const bool bDone = eEnd == ZSTD_e_end ? nRemaining == 0 : input.pos == input.size;
    if (bDone) return;
  }
}

namespace {
// Appends to a vector it doesn't own, which must outlive the sink.
class CVectorSink final : public IByteSink {
 public:
  explicit CVectorSink(std::vector<uint8_t>& arrOut) : m_arrOut(arrOut) {}
  void Write(const uint8_t* p, size_t nLength) override { m_arrOut.insert(m_arrOut.end(), p, p + nLength); }

 private:
  std::vector<uint8_t>& m_arrOut;
};
}  // namespace

// Sets up a new encoder on each call, so for many objects one reused CObjectEncoder saves that
// work. Passing nLength to both Begin and Update keeps the pledged size exact.
std::vector<uint8_t> CompressObject(uint16_t nMethod, int nLevel, const uint8_t* p, size_t nLength) {
  std::vector<uint8_t> arrOut;
  CVectorSink sink(arrOut);
  CObjectEncoder encoder(nMethod, nLevel);
  encoder.Begin(nLength);
  encoder.Update(p, nLength, sink);
  encoder.Finish(sink);
  return arrOut;
}

}  // namespace publish
}  // namespace zyr
