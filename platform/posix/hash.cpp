// SHA-256 through libcrypto's EVP interface, which picks the processor's SHA instructions where
// it has them.

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "common/zyr_assert.h"
#include "platform/platform.h"

namespace zyr {
namespace platform {

struct CSha256::SImpl {
  EVP_MD* pDigest = nullptr;
  EVP_MD_CTX* pContext = nullptr;
  // False after Final until the next message is begun. Beginning one allocates inside
  // libcrypto, so it waits for the next call rather than follow the digest out of Final.
  bool bStarted = false;

  ~SImpl() {
    EVP_MD_CTX_free(pContext);
    EVP_MD_free(pDigest);
  }

  void Start() {
    if (EVP_DigestInit_ex2(pContext, pDigest, nullptr) != 1) throw std::bad_alloc();
    bStarted = true;
  }
};

CSha256::CSha256() : m_pImpl(new SImpl) {
  // Fetched once per hasher: the digest named by EVP_sha256() is looked up again on every init.
  m_pImpl->pDigest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (m_pImpl->pDigest == nullptr) throw std::runtime_error("libcrypto offers no SHA-256");
  m_pImpl->pContext = EVP_MD_CTX_new();
  if (m_pImpl->pContext == nullptr) throw std::bad_alloc();
  m_pImpl->Start();
}

CSha256::~CSha256() = default;

void CSha256::Reset() { m_pImpl->Start(); }

void CSha256::Update(const void* pData, size_t nBytes) {
  if (!m_pImpl->bStarted) m_pImpl->Start();
  if (nBytes == 0) return;
  // Fails only on a context that was never begun, which Start rules out.
  const int nOk = EVP_DigestUpdate(m_pImpl->pContext, pData, nBytes);
  ZYR_ASSERT(nOk == 1);
}

void CSha256::Final(uint8_t arrDigest[kSha256DigestSize]) {
  if (!m_pImpl->bStarted) m_pImpl->Start();
  unsigned int nLength = 0;
  const int nOk = EVP_DigestFinal_ex(m_pImpl->pContext, arrDigest, &nLength);
  ZYR_ASSERT(nOk == 1 && nLength == kSha256DigestSize);
  m_pImpl->bStarted = false;
}

}  // namespace platform
}  // namespace zyr
