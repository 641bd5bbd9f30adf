// What setwell needs from the system: objects opened as themselves (a link is never followed),
// their access lists and owners, and directory listings. One backend per operating system.
#pragma once

#include <cstdint>
#include <string>

namespace zyr {
namespace setwell {

enum class ENodeKind { kDirectory, kLink, kOther };

enum class ERightsResult {
  kDone,
  kIdentifierNotBuilt,  // a group's identifier could not be made
  kListNotBuilt,        // the access list could not be made
  kAccessDenied,        // the process may not change the object's rights; its owner may
  kFailed,
};

// One file-system object, opened without following a link at the end of its path, so that
// whatever is done to it is done to the object that was looked at.
class CNode {
 public:
  CNode() = default;
  ~CNode();
  CNode(const CNode&) = delete;
  CNode& operator=(const CNode&) = delete;

  // The object sPath names.
  bool OpenNamed(const std::string& sPath);
  // The entry sName of the directory parent.
  bool OpenEntry(const CNode& parent, const std::string& sName);
  ENodeKind Kind() const { return m_eKind; }

  // Replaces the object's access list with the installation rights: full access for the groups
  // users and administrators and for the owning group, the owner's own rights kept, nothing for
  // anyone else, and nothing handed down to what is made inside later.
  ERightsResult GiveRights();
  // Makes the administrators the object's owner.
  bool TakeOwnership();

 private:
  friend class CListing;
  bool OpenAt(intptr_t nDirectory, const char* pszName);

  intptr_t m_nHandle = -1;  // the backend's
  ENodeKind m_eKind = ENodeKind::kOther;
};

// The names in a directory, in the order the system lists them, without "." and "..".
class CListing {
 public:
  CListing() = default;
  ~CListing();
  CListing(const CListing&) = delete;
  CListing& operator=(const CListing&) = delete;

  bool Open(const CNode& directory);
  // The next name; false at the end, or when listing failed (Failed says so).
  bool Next(std::string& sName);
  bool Failed() const { return m_bFailed; }

 private:
  void* m_pHandle = nullptr;  // the backend's
  bool m_bFailed = false;
};

enum class EPrivilegeResult {
  kDone,
  kNotFound,     // the system does not know the right by its name
  kNotAdjusted,  // the system refused to change it
  kNotHeld,      // the process does not hold it
};

// The process's right to make itself the owner of any object. Where the system has it switched
// off until asked, it is on only while ownership is taken.
class CTakeOwnershipRight {
 public:
  CTakeOwnershipRight() = default;
  ~CTakeOwnershipRight();
  CTakeOwnershipRight(const CTakeOwnershipRight&) = delete;
  CTakeOwnershipRight& operator=(const CTakeOwnershipRight&) = delete;

  // Reaches the rights of the process; false when they cannot be reached.
  bool Open();
  // Turns the right on or off; turning it on fails with kNotHeld when the process lacks it.
  EPrivilegeResult Switch(bool bOn);

 private:
  intptr_t m_nToken = 0;  // the backend's
};

// Makes the directory sPath, not its parents: 0, or a Windows-numbered code of the platform
// layer (kErrorPathNotFound when a parent is missing, kErrorAlreadyExists when sPath exists).
uint32_t MakeOneDirectory(const std::string& sPath);

}  // namespace setwell
}  // namespace zyr
