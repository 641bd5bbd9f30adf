// What the file, view and directory-tree handles of both backends share: their lifetime. Each backend keeps its
// own state record behind m_pState and its own Open and Close.

#include "platform/platform.h"

namespace zyr {
namespace platform {

CFile::CFile() = default;

CFile::~CFile() { Close(); }

CFile::CFile(CFile&& other) noexcept : m_pState(other.m_pState) { other.m_pState = nullptr; }

CFile& CFile::operator=(CFile&& other) noexcept {
  if (this != &other) {
    Close();
    m_pState = other.m_pState;
    other.m_pState = nullptr;
  }
  return *this;
}

CMappedFile::CMappedFile() = default;

CMappedFile::~CMappedFile() { Close(); }

CMappedFile::CMappedFile(CMappedFile&& other) noexcept : m_pState(other.m_pState) {
  other.m_pState = nullptr;
}

CMappedFile& CMappedFile::operator=(CMappedFile&& other) noexcept {
  if (this != &other) {
    Close();
    m_pState = other.m_pState;
    other.m_pState = nullptr;
  }
  return *this;
}

CDirectoryTree::CDirectoryTree() = default;

CDirectoryTree::~CDirectoryTree() { Close(); }

CDirectoryTree::CDirectoryTree(CDirectoryTree&& other) noexcept : m_pState(other.m_pState) {
  other.m_pState = nullptr;
}

CDirectoryTree& CDirectoryTree::operator=(CDirectoryTree&& other) noexcept {
  if (this != &other) {
    Close();
    m_pState = other.m_pState;
    other.m_pState = nullptr;
  }
  return *this;
}

}  // namespace platform
}  // namespace zyr
