// The one-shot digest, the same on every backend.

#include "platform/platform.h"

namespace zyr {
namespace platform {

void Sha256(const void* pData, size_t nBytes, uint8_t arrDigest[kSha256DigestSize]) {
  CSha256 hash;
  hash.Update(pData, nBytes);
  hash.Final(arrDigest);
}

}  // namespace platform
}  // namespace zyr
