// SHA-256 (FIPS 180-4), streaming. Objects in the store are named by the digest of their
// uncompressed content, and the manifest records it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zyr {
namespace publish {

class CSha256 {
 public:
  static constexpr size_t kDigestSize = 32;

  CSha256() { Reset(); }

  // Starts a new message.
  void Reset();
  // Adds nLength bytes at p; any split of a message into calls gives the same digest.
  void Update(const uint8_t* p, size_t nLength);
  // Writes the digest of everything added since Reset, then starts a new message.
  void Final(uint8_t digest[kDigestSize]);

 private:
  static constexpr size_t kBlockSize = 64;
  void Compress(const uint8_t* pBlock);

  uint32_t m_arrState[8];
  uint64_t m_nTotalBytes;
  uint8_t m_arrPending[kBlockSize];
  size_t m_nPending;
};

// Digest of one buffer.
void Sha256(const uint8_t* p, size_t nLength, uint8_t digest[CSha256::kDigestSize]);

// Upper-case hexadecimal text of nLength bytes, two digits per byte, most significant first.
std::string ToUpperHex(const uint8_t* p, size_t nLength);

}  // namespace publish
}  // namespace zyr
