// SHA-256 through the system's cryptography API (CNG), which uses the processor's SHA
// instructions where it has them.

#include <new>
#include <stdexcept>

#include "common/zyr_assert.h"
#include "platform/win/internal.h"

// After windows.h, which it needs.
#include <bcrypt.h>

namespace zyr {
namespace platform {
namespace {

// One provider for the process: opening it loads and initialises the algorithm, which costs far
// more than a hash.
BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE s_hProvider = [] {
    BCRYPT_ALG_HANDLE hProvider = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&hProvider, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      return BCRYPT_ALG_HANDLE{nullptr};
    return hProvider;
  }();
  if (s_hProvider == nullptr) throw std::runtime_error("the system offers no SHA-256");
  return s_hProvider;
}

}  // namespace

struct CSha256::SImpl {
  BCRYPT_HASH_HANDLE hHash = nullptr;  // null after Final until the next message is begun

  ~SImpl() { Drop(); }

  void Drop() {
    if (hHash != nullptr) BCryptDestroyHash(hHash);
    hHash = nullptr;
  }

  void Start() {
    Drop();
    // The system allocates the hash object itself.
    if (!BCRYPT_SUCCESS(BCryptCreateHash(Sha256Provider(), &hHash, nullptr, 0, nullptr, 0, 0)))
      throw std::bad_alloc();
  }
};

CSha256::CSha256() : m_pImpl(new SImpl) { m_pImpl->Start(); }

CSha256::~CSha256() = default;

void CSha256::Reset() { m_pImpl->Start(); }

void CSha256::Update(const void* pData, size_t nBytes) {
  if (m_pImpl->hHash == nullptr) m_pImpl->Start();
  const uint8_t* p = static_cast<const uint8_t*>(pData);
  while (nBytes > 0) {
    const ULONG nChunk = nBytes > 0x40000000u ? 0x40000000u : static_cast<ULONG>(nBytes);
    // Fails only on a bad handle, which Start rules out.
    const NTSTATUS nStatus = BCryptHashData(m_pImpl->hHash, const_cast<PUCHAR>(p), nChunk, 0);
    ZYR_ASSERT(BCRYPT_SUCCESS(nStatus));
    p += nChunk;
    nBytes -= nChunk;
  }
}

void CSha256::Final(uint8_t arrDigest[kSha256DigestSize]) {
  if (m_pImpl->hHash == nullptr) m_pImpl->Start();
  const NTSTATUS nStatus = BCryptFinishHash(m_pImpl->hHash, arrDigest, kSha256DigestSize, 0);
  ZYR_ASSERT(BCRYPT_SUCCESS(nStatus));
  m_pImpl->Drop();
}

}  // namespace platform
}  // namespace zyr
