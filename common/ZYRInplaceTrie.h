// The path trie: interns relative paths into dense 32-bit handles. Its nodes live in one byte
// pool and link by byte offsets, so the pool grows by reallocation without fix-ups and travels
// as one block inside the binary build manifest; the node layout is therefore a wire format.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "coding.h"
#include "platform/platform.h"
#include "zyr_assert.h"

namespace zyr {

constexpr uint32_t INVALID_TRIE_HANDLE = 0xFFFFFFFFu;

namespace trie_detail {

// Owns NUL-terminated copies of texts. Nothing it hands out ever moves or is freed before the
// arena itself, which is what lets file lists keep bare pointers to key texts.
class CTextArena {
 public:
  const char* Store(const char* pText, size_t nLength) {
    const size_t nNeeded = nLength + 1;
    char* pOut;
    if (nNeeded <= m_nFree) {
      pOut = m_pFree;
      m_pFree += nNeeded;
      m_nFree -= nNeeded;
    } else if (nNeeded > kBlockSize / 4) {
      // A long text gets a block of its own, so the current block's free tail is not wasted.
      pOut = NewBlock(nNeeded);
    } else {
      pOut = NewBlock(kBlockSize);
      m_pFree = pOut + nNeeded;
      m_nFree = kBlockSize - nNeeded;
    }
    if (nLength != 0) std::memcpy(pOut, pText, nLength);
    pOut[nLength] = '\0';
    return pOut;
  }

  size_t GetAllocatedBytes() const { return m_nAllocatedBytes; }

 private:
  static constexpr size_t kBlockSize = 256 * 1024;

  char* NewBlock(size_t nBytes) {
    m_arrBlocks.emplace_back(new char[nBytes]);
    m_nAllocatedBytes += nBytes;
    return m_arrBlocks.back().get();
  }

  std::vector<std::unique_ptr<char[]>> m_arrBlocks;
  char* m_pFree = nullptr;
  size_t m_nFree = 0;
  size_t m_nAllocatedBytes = 0;
};

struct SFreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace trie_detail

// A compressed radix trie over byte strings. Not thread-safe: a private instance belongs to one
// thread; the process-wide instance is reached through CFileNameTrie, which locks.
class ZYRInplaceTrie {
 public:
  // Node layout: a 16-byte header, then nLabelLength label bytes; nodes are packed back to back.
  static constexpr uint32_t kNodeHandleOffset = 0;
  static constexpr uint32_t kNodeLabelLengthOffset = kNodeHandleOffset + 4;
  static constexpr uint32_t kNodeUnusedOffset = kNodeLabelLengthOffset + 2;
  static constexpr uint32_t kNodeFirstChildOffset = kNodeUnusedOffset + 2;
  static constexpr uint32_t kNodeNextSiblingOffset = kNodeFirstChildOffset + 4;
  static constexpr uint32_t kNodeHeaderSize = kNodeNextSiblingOffset + 4;
  static_assert(kNodeHeaderSize == 16, "node header is a wire format");

  // nFirstChild / nNextSibling when there is no such node; also Find's "not present".
  static constexpr uint32_t kNoNode = 0xFFFFFFFFu;
  // Key and label lengths travel as 16 bits.
  static constexpr size_t kMaxKeyLength = 0xFFFF;
  // A pool taken from a manifest may spell paths of at most this many bytes (a 2048-byte buffer
  // with its NUL).
  static constexpr size_t kMaxLoadedPathLength = 2048 - 1;

  // A node header, decoded.
  struct STrieNode {
    uint32_t nHandle;
    uint16_t nLabelLength;
    uint32_t nFirstChild;
    uint32_t nNextSibling;
  };

  // A fresh trie: a 16-byte pool holding the root (handle 0, empty label) and entry 0 = "".
  ZYRInplaceTrie() {
    GrowPool(kNodeHeaderSize);
    WriteNode(0, {0, 0, kNoNode, kNoNode});
    m_nUsedBytes = kNodeHeaderSize;
    m_arrEntryKeys.push_back(kEmptyText);
    m_arrEntryValues.push_back(kEmptyText);
    m_nEntryCount = 1;
  }

  ZYRInplaceTrie(const ZYRInplaceTrie&) = delete;
  ZYRInplaceTrie& operator=(const ZYRInplaceTrie&) = delete;

  // Exact, byte-for-byte lookup of the whole key. Returns the offset of the node that spells it
  // (which may be a branching node whose handle is INVALID_TRIE_HANDLE), or kNoNode.
  uint32_t Find(const char* pKey, size_t nLength) const {
    const uint8_t* pRest = reinterpret_cast<const uint8_t*>(pKey);
    uint32_t nNode = 0;
    for (;;) {
      const uint32_t nLabelLength = LabelLengthAt(nNode);
      if (nLength < nLabelLength ||
          (nLabelLength != 0 && std::memcmp(LabelAt(nNode), pRest, nLabelLength) != 0))
        return kNoNode;
      pRest += nLabelLength;
      nLength -= nLabelLength;
      if (nLength == 0) return nNode;
      // Sibling labels begin with different bytes, so only the child that starts with the next
      // byte can match.
      nNode = ChildStartingWith(nNode, *pRest, nullptr);
      if (nNode == kNoNode) return kNoNode;
    }
  }

  // The handle of the key, or INVALID_TRIE_HANDLE when it has no entry.
  uint32_t FindHandle(const char* pKey, size_t nLength) const {
    const uint32_t nNode = Find(pKey, nLength);
    return nNode == kNoNode ? INVALID_TRIE_HANDLE : LoadLE32(NodeAt(nNode) + kNodeHandleOffset);
  }

  // Requires nOffset to be a node offset (from Find or a link).
  STrieNode ReadNode(uint32_t nOffset) const {
    ZYR_ASSERT(uint64_t(nOffset) + kNodeHeaderSize <= m_nUsedBytes);
    const uint8_t* p = NodeAt(nOffset);
    return {LoadLE32(p + kNodeHandleOffset), LoadLE16(p + kNodeLabelLengthOffset),
            LoadLE32(p + kNodeFirstChildOffset), LoadLE32(p + kNodeNextSiblingOffset)};
  }

  // Adds the key and returns its new handle; a key that already has an entry keeps it and its
  // handle is returned. Handles issued earlier never change. Returns INVALID_TRIE_HANDLE, with
  // the trie unchanged, when the key is longer than kMaxKeyLength or the pool or the handle
  // space would overflow 32 bits. pszValue is copied.
  uint32_t Insert(const char* pKey, size_t nLength, const char* pszValue) {
    if (nLength > kMaxKeyLength) return INVALID_TRIE_HANDLE;
    const uint8_t* pRest = reinterpret_cast<const uint8_t*>(pKey);
    size_t nRest = nLength;
    uint32_t nNode = 0;
    while (nRest != 0) {
      uint32_t nLastChild = kNoNode;
      const uint32_t nChild = ChildStartingWith(nNode, *pRest, &nLastChild);
      if (nChild == kNoNode)
        return AppendLeaf(nNode, nLastChild, pRest, nRest, pKey, nLength, pszValue);
      const size_t nLabelLength = LabelLengthAt(nChild);
      const size_t nCommon = CommonPrefixLength(LabelAt(nChild), pRest,
                                                std::min(nLabelLength, nRest));
      if (nCommon < nLabelLength)
        return Split(nChild, nCommon, pRest, nRest, pKey, nLength, pszValue);
      pRest += nLabelLength;
      nRest -= nLabelLength;
      nNode = nChild;
    }
    const uint32_t nExisting = LoadLE32(NodeAt(nNode) + kNodeHandleOffset);
    if (nExisting != INVALID_TRIE_HANDLE) return nExisting;
    // A branching node that now ends a key: no node is added.
    if (m_nEntryCount == INVALID_TRIE_HANDLE) return INVALID_TRIE_HANDLE;
    const uint32_t nHandle = IssueHandle(pKey, nLength, pszValue);
    StoreLE32(NodeAt(nNode) + kNodeHandleOffset, nHandle);
    return nHandle;
  }

  // Key text of a handle issued by Insert; "" for INVALID_TRIE_HANDLE.
  const char* GetKey(uint32_t nHandle) const {
    if (nHandle == INVALID_TRIE_HANDLE) return kEmptyText;
    ZYR_ASSERT(nHandle < m_nEntryCount);
    return m_arrEntryKeys[nHandle];
  }

  // Key text of a handle of untrusted origin: "" for INVALID_TRIE_HANDLE, nullptr for a handle
  // at or above the entry count or one that no node of a loaded pool carries.
  const char* GetKeyChecked(uint32_t nHandle) const {
    if (nHandle == INVALID_TRIE_HANDLE) return kEmptyText;
    return nHandle < m_nEntryCount ? m_arrEntryKeys[nHandle] : nullptr;
  }

  // Value text of a handle issued by Insert; "" for INVALID_TRIE_HANDLE.
  const char* GetValue(uint32_t nHandle) const {
    if (nHandle == INVALID_TRIE_HANDLE) return kEmptyText;
    ZYR_ASSERT(nHandle < m_nEntryCount);
    return m_arrEntryValues[nHandle];
  }

  uint32_t GetEntryCount() const { return m_nEntryCount; }
  uint32_t GetEntryCapacity() const {
    return static_cast<uint32_t>(std::min<size_t>(m_arrEntryKeys.capacity(), 0xFFFFFFFFu));
  }
  uint32_t GetUsedBytes() const { return m_nUsedBytes; }
  uint32_t GetCapacityBytes() const { return m_nCapacityBytes; }
  // The pool's bytes in use: GetUsedBytes() of them, in the wire layout.
  const uint8_t* GetNodePool() const { return m_pNodes.get(); }
  // Everything the trie has allocated, for memory figures.
  size_t GetAllocatedBytes() const {
    return m_nCapacityBytes + m_texts.GetAllocatedBytes() +
           2 * m_arrEntryKeys.capacity() * sizeof(const char*);
  }

  // Grows the pool to nBytes and the per-handle arrays to nEntries where they are smaller.
  // Contents are unchanged.
  void Reserve(uint32_t nBytes, uint32_t nEntries) {
    if (nBytes > m_nCapacityBytes) GrowPool(nBytes);
    if (nEntries > m_arrEntryKeys.capacity()) {
      m_arrEntryKeys.reserve(nEntries);
      m_arrEntryValues.reserve(nEntries);
    }
  }

  // Replaces the pool with a copy of an image taken from a download, after checking that every
  // walk from the root stays inside it and ends: the root at offset 0 with an empty label and no
  // sibling; every node and label inside the image; no node reached twice (no cycle, no shared
  // node); non-empty labels on every other node, siblings starting with different bytes; paths of
  // at most kMaxLoadedPathLength bytes; distinct handles below nSize / 16 (so that the per-handle
  // arrays stay proportional to the image). On failure returns false and changes nothing.
  // On success the entries are empty until RebuildEntries.
  bool LoadNodePool(const uint8_t* pImage, size_t nSize) {
    if (!IsWellFormedPool(pImage, nSize)) return false;
    std::unique_ptr<uint8_t, trie_detail::SFreeDeleter> pCopy(
        static_cast<uint8_t*>(std::malloc(nSize)));
    if (!pCopy) throw std::bad_alloc();
    std::memcpy(pCopy.get(), pImage, nSize);
    m_pNodes = std::move(pCopy);
    m_nUsedBytes = m_nCapacityBytes = static_cast<uint32_t>(nSize);
    m_arrEntryKeys.clear();
    m_arrEntryValues.clear();
    m_nEntryCount = 0;
    return true;
  }

  // Rebuilds the per-handle key texts by walking the pool depth first; m_nEntryCount becomes one
  // more than the largest handle found. Handles that no node carries get no text (GetKeyChecked
  // answers nullptr). Requires a pool built by Insert or accepted by LoadNodePool.
  void RebuildEntries() {
    struct SPending {
      uint32_t nNode;
      uint32_t nPathLengthBefore;  // length of the parent's path
    };
    std::vector<SPending> arrStack;
    std::string sPath;
    sPath.reserve(kMaxLoadedPathLength + 1);
    arrStack.push_back({0, 0});
    while (!arrStack.empty()) {
      const SPending pending = arrStack.back();
      arrStack.pop_back();
      const STrieNode node = ReadNode(pending.nNode);
      // Every node still on the stack was pushed by an ancestor of this one, so the prefix up to
      // nPathLengthBefore is this node's parent path.
      sPath.resize(pending.nPathLengthBefore);
      sPath.append(reinterpret_cast<const char*>(LabelAt(pending.nNode)), node.nLabelLength);
      if (node.nHandle != INVALID_TRIE_HANDLE) SetEntry(node.nHandle, sPath);
      // Children go on the stack in reverse so that they come off in sibling order.
      const size_t nFirstPushed = arrStack.size();
      for (uint32_t nChild = node.nFirstChild; nChild != kNoNode;
           nChild = LoadLE32(NodeAt(nChild) + kNodeNextSiblingOffset))
        arrStack.push_back({nChild, static_cast<uint32_t>(sPath.size())});
      std::reverse(arrStack.begin() + nFirstPushed, arrStack.end());
    }
  }

 private:
  static constexpr const char* kEmptyText = "";

  const uint8_t* NodeAt(uint32_t nOffset) const { return m_pNodes.get() + nOffset; }
  uint8_t* NodeAt(uint32_t nOffset) { return m_pNodes.get() + nOffset; }
  const uint8_t* LabelAt(uint32_t nOffset) const { return NodeAt(nOffset) + kNodeHeaderSize; }
  uint8_t* LabelAt(uint32_t nOffset) { return NodeAt(nOffset) + kNodeHeaderSize; }
  uint32_t LabelLengthAt(uint32_t nOffset) const {
    return LoadLE16(NodeAt(nOffset) + kNodeLabelLengthOffset);
  }

  void WriteNode(uint32_t nOffset, const STrieNode& node) {
    uint8_t* p = NodeAt(nOffset);
    StoreLE32(p + kNodeHandleOffset, node.nHandle);
    StoreLE16(p + kNodeLabelLengthOffset, node.nLabelLength);
    StoreLE16(p + kNodeUnusedOffset, 0);
    StoreLE32(p + kNodeFirstChildOffset, node.nFirstChild);
    StoreLE32(p + kNodeNextSiblingOffset, node.nNextSibling);
  }

  // The child of nParent whose label starts with nByte, or kNoNode. When pLastChild is given it
  // receives the last child visited, which is the end of the chain when nothing matched.
  uint32_t ChildStartingWith(uint32_t nParent, uint8_t nByte, uint32_t* pLastChild) const {
    uint32_t nChild = LoadLE32(NodeAt(nParent) + kNodeFirstChildOffset);
    while (nChild != kNoNode && *LabelAt(nChild) != nByte) {
      if (pLastChild) *pLastChild = nChild;
      nChild = LoadLE32(NodeAt(nChild) + kNodeNextSiblingOffset);
    }
    return nChild;
  }

  static size_t CommonPrefixLength(const uint8_t* pA, const uint8_t* pB, size_t nMax) {
    size_t i = 0;
    while (i < nMax && pA[i] == pB[i]) ++i;
    return i;
  }

  // Room for nExtra more bytes at m_nUsedBytes; false when the pool would pass 32-bit offsets.
  bool MakeRoom(uint64_t nExtra) {
    const uint64_t nNeeded = uint64_t(m_nUsedBytes) + nExtra;
    if (nNeeded > 0xFFFFFFFFu) return false;
    if (nNeeded > m_nCapacityBytes) {
      const uint64_t nDoubled = std::max<uint64_t>(uint64_t(m_nCapacityBytes) * 2, kMinGrowth);
      GrowPool(static_cast<uint32_t>(std::min<uint64_t>(std::max(nNeeded, nDoubled), 0xFFFFFFFFu)));
    }
    return true;
  }

  void GrowPool(uint32_t nBytes) {
    void* pGrown = std::realloc(m_pNodes.get(), nBytes);
    if (pGrown == nullptr) throw std::bad_alloc();
    m_pNodes.release();
    m_pNodes.reset(static_cast<uint8_t*>(pGrown));
    m_nCapacityBytes = nBytes;
  }

  uint32_t IssueHandle(const char* pKey, size_t nLength, const char* pszValue) {
    // Grow both arrays before either changes, so that a failed allocation leaves them aligned.
    if (m_arrEntryKeys.size() == m_arrEntryKeys.capacity() ||
        m_arrEntryValues.size() == m_arrEntryValues.capacity()) {
      const size_t nCapacity = std::max<size_t>(kMinEntryGrowth, m_arrEntryKeys.size() * 2);
      m_arrEntryKeys.reserve(nCapacity);
      m_arrEntryValues.reserve(nCapacity);
    }
    const char* pszKey = m_texts.Store(pKey, nLength);
    const char* pszStoredValue =
        *pszValue == '\0' ? kEmptyText : m_texts.Store(pszValue, std::strlen(pszValue));
    m_arrEntryKeys.push_back(pszKey);
    m_arrEntryValues.push_back(pszStoredValue);
    return m_nEntryCount++;
  }

  void SetEntry(uint32_t nHandle, const std::string& sKey) {
    if (nHandle >= m_nEntryCount) {
      m_arrEntryKeys.resize(size_t(nHandle) + 1, nullptr);
      m_arrEntryValues.resize(size_t(nHandle) + 1, nullptr);
      m_nEntryCount = nHandle + 1;
    }
    m_arrEntryKeys[nHandle] = m_texts.Store(sKey.data(), sKey.size());
    m_arrEntryValues[nHandle] = kEmptyText;
  }

  // Nothing matched below nParent: the remaining tail becomes its new last child.
  uint32_t AppendLeaf(uint32_t nParent, uint32_t nLastChild, const uint8_t* pTail, size_t nTail,
                      const char* pKey, size_t nLength, const char* pszValue) {
    if (m_nEntryCount == INVALID_TRIE_HANDLE || !MakeRoom(kNodeHeaderSize + nTail))
      return INVALID_TRIE_HANDLE;
    const uint32_t nHandle = IssueHandle(pKey, nLength, pszValue);
    const uint32_t nLeaf = m_nUsedBytes;
    WriteNode(nLeaf, {nHandle, static_cast<uint16_t>(nTail), kNoNode, kNoNode});
    std::memcpy(LabelAt(nLeaf), pTail, nTail);
    m_nUsedBytes += kNodeHeaderSize + static_cast<uint32_t>(nTail);
    if (nLastChild == kNoNode)
      StoreLE32(NodeAt(nParent) + kNodeFirstChildOffset, nLeaf);
    else
      StoreLE32(NodeAt(nLastChild) + kNodeNextSiblingOffset, nLeaf);
    return nHandle;
  }

  // The remaining key (pRest, nRest) shares only nCommon < label-length bytes with node nSplit.
  // The node keeps its place in its parent's chain and its first nCommon label bytes; the rest of
  // its label moves, with its handle and children, into a new node X, so issued handles stay put.
  uint32_t Split(uint32_t nSplit, size_t nCommon, const uint8_t* pRest, size_t nRest,
                 const char* pKey, size_t nLength, const char* pszValue) {
    const bool bKeyEndsInLabel = nCommon == nRest;
    const STrieNode old = ReadNode(nSplit);
    const size_t nMovedLabel = old.nLabelLength - nCommon;
    const size_t nNewLabel = nRest - nCommon;
    const uint64_t nGrowth =
        kNodeHeaderSize + nMovedLabel + (bKeyEndsInLabel ? 0 : kNodeHeaderSize + nNewLabel);
    if (m_nEntryCount == INVALID_TRIE_HANDLE || !MakeRoom(nGrowth)) return INVALID_TRIE_HANDLE;
    const uint32_t nHandle = IssueHandle(pKey, nLength, pszValue);

    const uint32_t nMoved = m_nUsedBytes;
    const uint32_t nNew = nMoved + kNodeHeaderSize + static_cast<uint32_t>(nMovedLabel);
    WriteNode(nMoved, {old.nHandle, static_cast<uint16_t>(nMovedLabel), old.nFirstChild,
                       bKeyEndsInLabel ? kNoNode : nNew});
    std::memcpy(LabelAt(nMoved), LabelAt(nSplit) + nCommon, nMovedLabel);
    if (!bKeyEndsInLabel) {
      WriteNode(nNew, {nHandle, static_cast<uint16_t>(nNewLabel), kNoNode, kNoNode});
      std::memcpy(LabelAt(nNew), pRest + nCommon, nNewLabel);
    }
    m_nUsedBytes += static_cast<uint32_t>(nGrowth);

    WriteNode(nSplit, {bKeyEndsInLabel ? nHandle : INVALID_TRIE_HANDLE,
                       static_cast<uint16_t>(nCommon), nMoved, old.nNextSibling});
    // The bytes the shortened label gave up stay in the pool, zeroed.
    std::memset(LabelAt(nSplit) + nCommon, 0, nMovedLabel);
    return nHandle;
  }

  static bool IsWellFormedPool(const uint8_t* pImage, size_t nSize) {
    if (nSize < kNodeHeaderSize || nSize > 0xFFFFFFFFu) return false;
    auto headerAt = [pImage](uint32_t nOffset) -> STrieNode {
      const uint8_t* p = pImage + nOffset;
      return {LoadLE32(p + kNodeHandleOffset), LoadLE16(p + kNodeLabelLengthOffset),
              LoadLE32(p + kNodeFirstChildOffset), LoadLE32(p + kNodeNextSiblingOffset)};
    };
    const STrieNode root = headerAt(0);
    if (root.nLabelLength != 0 || root.nNextSibling != kNoNode) return false;

    // Every node occupies at least one header, which bounds the number of handles.
    const uint64_t nHandleLimit = nSize / kNodeHeaderSize;
    std::vector<bool> arrNodeSeen(nSize), arrHandleSeen(nHandleLimit);
    auto claimHandle = [&](uint32_t nHandle) {
      if (nHandle == INVALID_TRIE_HANDLE) return true;
      if (nHandle >= nHandleLimit || arrHandleSeen[nHandle]) return false;
      arrHandleSeen[nHandle] = true;
      return true;
    };
    if (!claimHandle(root.nHandle)) return false;
    arrNodeSeen[0] = true;

    struct SPending {
      uint32_t nNode;
      uint32_t nFirstChild;
      uint32_t nPathLength;
    };
    std::vector<SPending> arrStack{{0, root.nFirstChild, 0}};
    while (!arrStack.empty()) {
      const SPending parent = arrStack.back();
      arrStack.pop_back();
      bool arrFirstBytes[256] = {};
      for (uint32_t nChild = parent.nFirstChild; nChild != kNoNode;) {
        if (uint64_t(nChild) + kNodeHeaderSize > nSize || arrNodeSeen[nChild]) return false;
        arrNodeSeen[nChild] = true;
        const STrieNode child = headerAt(nChild);
        const uint64_t nLabelEnd = uint64_t(nChild) + kNodeHeaderSize + child.nLabelLength;
        const uint64_t nPathLength = uint64_t(parent.nPathLength) + child.nLabelLength;
        if (child.nLabelLength == 0 || nLabelEnd > nSize || nPathLength > kMaxLoadedPathLength)
          return false;
        const uint8_t nFirstByte = pImage[nChild + kNodeHeaderSize];
        if (arrFirstBytes[nFirstByte] || !claimHandle(child.nHandle)) return false;
        arrFirstBytes[nFirstByte] = true;
        arrStack.push_back({nChild, child.nFirstChild, static_cast<uint32_t>(nPathLength)});
        nChild = child.nNextSibling;
      }
    }
    return true;
  }

  static constexpr uint32_t kMinGrowth = 64 * 1024;
  static constexpr size_t kMinEntryGrowth = 1024;

  uint32_t m_nUsedBytes = 0;
  uint32_t m_nCapacityBytes = 0;
  uint32_t m_nEntryCount = 0;
  std::unique_ptr<uint8_t, trie_detail::SFreeDeleter> m_pNodes;
  // Per handle; the capacity of these two is the entry capacity.
  std::vector<const char*> m_arrEntryKeys;
  std::vector<const char*> m_arrEntryValues;
  trie_detail::CTextArena m_texts;
};

// An interned path of the process-wide trie. Equal and ordered by handle alone; the texts belong
// to the trie and stay valid for the life of the process.
struct SFileName {
  uint32_t nHandle = INVALID_TRIE_HANDLE;
  const char* pszPath = "";
  const char* pszValue = "";

  size_t GetKeyLength() const { return std::strlen(pszPath); }
};

inline bool operator==(const SFileName& a, const SFileName& b) { return a.nHandle == b.nHandle; }
inline bool operator!=(const SFileName& a, const SFileName& b) { return a.nHandle != b.nHandle; }
inline bool operator<(const SFileName& a, const SFileName& b) { return a.nHandle < b.nHandle; }

// The process-wide trie behind a reader-writer lock: two installations may run jobs in one
// process at once. Lookups share the lock, insertions take it alone. Node offsets and pool
// pointers never leave the lock, because an insertion may move the pool; key and value texts do,
// because they never move.
class CFileNameTrie {
 public:
  // Interns the path and returns its handle and texts. A path that cannot be interned (65536
  // bytes or more, or a full pool) fails the invariant check.
  SFileName MakeFileName(const char* pPath, size_t nLength) {
    {
      std::shared_lock<platform::CSharedMutex> lock(m_mutex);
      const uint32_t nHandle = m_trie.FindHandle(pPath, nLength);
      if (nHandle != INVALID_TRIE_HANDLE) return FileNameOf(nHandle);
    }
    std::unique_lock<platform::CSharedMutex> lock(m_mutex);
    // Insert answers the existing handle if another job interned the path in between.
    const uint32_t nHandle = m_trie.Insert(pPath, nLength, "");
    if (nHandle == INVALID_TRIE_HANDLE) {
      ThrowInvariant(__func__, "common\\ZYRInplaceTrie", __LINE__,
                     nLength > ZYRInplaceTrie::kMaxKeyLength ? "path is too long to intern"
                                                             : "file name trie is full");
    }
    return FileNameOf(nHandle);
  }

  // The handle of an interned path, or INVALID_TRIE_HANDLE.
  uint32_t FindHandle(const char* pPath, size_t nLength) const {
    std::shared_lock<platform::CSharedMutex> lock(m_mutex);
    return m_trie.FindHandle(pPath, nLength);
  }

  // Requires an issued handle or INVALID_TRIE_HANDLE.
  const char* GetKey(uint32_t nHandle) const {
    std::shared_lock<platform::CSharedMutex> lock(m_mutex);
    return m_trie.GetKey(nHandle);
  }

  uint32_t GetEntryCount() const {
    std::shared_lock<platform::CSharedMutex> lock(m_mutex);
    return m_trie.GetEntryCount();
  }

  void Reserve(uint32_t nBytes, uint32_t nEntries) {
    std::unique_lock<platform::CSharedMutex> lock(m_mutex);
    m_trie.Reserve(nBytes, nEntries);
  }

  // Calls fnRead(const ZYRInplaceTrie&) under the shared lock; nothing it reads from the pool may
  // outlive the call.
  template <typename Fn>
  void Read(Fn&& fnRead) const {
    std::shared_lock<platform::CSharedMutex> lock(m_mutex);
    fnRead(m_trie);
  }

 private:
  // Under the lock: the per-handle arrays may be reallocated by an insertion.
  SFileName FileNameOf(uint32_t nHandle) const {
    return {nHandle, m_trie.GetKey(nHandle), m_trie.GetValue(nHandle)};
  }

  mutable platform::CSharedMutex m_mutex;
  ZYRInplaceTrie m_trie;
};

// The process-wide trie, created on first use (thread-safe) and never destroyed, so that its
// texts outlive every list that points at them.
inline CFileNameTrie& GetFileNameTrie() {
  static CFileNameTrie* const s_pTrie = new CFileNameTrie();
  return *s_pTrie;
}

inline SFileName MakeFileName(const char* sEntry, size_t nLength) {
  ZYR_ASSERT(sEntry);
  return GetFileNameTrie().MakeFileName(sEntry, nLength);
}

inline SFileName MakeFileName(const char* sEntry) {
  ZYR_ASSERT(sEntry);
  return GetFileNameTrie().MakeFileName(sEntry, std::strlen(sEntry));
}

inline SFileName MakeFileName(const std::string& sEntry) {
  return GetFileNameTrie().MakeFileName(sEntry.data(), sEntry.size());
}

}  // namespace zyr
