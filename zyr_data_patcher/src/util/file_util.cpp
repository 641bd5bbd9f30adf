#include "util/file_util.h"

#include <cstdio>
#include <utility>

#include "errors.h"
#include "stage_listener.h"

namespace zyr {
namespace {

using platform::LastErrorCode;

// "<call> failed with "<system text>"" for the calling thread's last error, detail = the path.
[[noreturn]] void ThrowCallFailure(const char* pszCall, const std::string& sDetail) {
  SErrorEvent error = MakeErrorEvent(ERROR_IO, "%s failed with \"%s\"", pszCall,
                                     GetSystemErrorText(LastErrorCode()));
  SetErrorDetail(error, sDetail.c_str());
  throw error;
}

constexpr uint16_t kNoDosTime = 0xFFFF;

}  // namespace

size_t FolderLength(const std::string& sName) {
  const size_t nLast = sName.find_last_of("/\\");
  return nLast == std::string::npos ? 0 : nLast + 1;
}

const char* GetSystemErrorText(uint32_t nError) {
  using namespace platform;
  switch (nError) {
    case kErrorSuccess:
      return "No error (0x0)";
    case kErrorInvalidFunction:
      return "Incorrect function (0x1)";
    case kErrorFileNotFound:
      return "File not found (0x2)";
    case kErrorPathNotFound:
      return "Path not found (0x3)";
    case kErrorTooManyOpenFiles:
      return "Too many open Files (0x4)";
    case kErrorAccessDenied:
      return "Access Denied (0x5)";
    case kErrorInvalidHandle:
      return "Invalid handle (0x6)";
    case kErrorNotEnoughMemory:
      return "Not enough memory (0x8)";
    case kErrorNotSameDevice:
      return "Cannot move the file to a different disk drive (0x11)";
    case kErrorWriteProtect:
      return "Media is write protected (0x13)";
    case kErrorNotReady:
      return "Device not ready (0x15)";
    case kErrorWriteFault:
      return "Cannot write to the device (0x1d)";
    case kErrorSharingViolation:
      return " The process cannot access the file because it is being used by another process "
             "(0x20)";
    case kErrorLockViolation:
      return "Lock violation (0x21)";
    case kErrorHandleEof:
      return "Reached the end of the file (0x26)";
    case kErrorHandleDiskFull:
      return "Disk Full (0x27)";
    case kErrorInvalidParameter:
      return "Invalid parameter (0x57)";
    case kErrorBrokenPipe:
      return "Broken pipe (0x6d)";
    case kErrorDiskFull:
      return "Disk Full (0x70)";
    case kErrorInvalidName:
      return "Invalid file name (0x7b)";
    case kErrorSeekOnDevice:
      return "Cannot seek on this device (0x84)";
    case kErrorDirNotEmpty:
      return "Directory not empty (0x91)";
    case kErrorBadPathname:
      return "Invalid path (0xa1)";
    case kErrorLockFailed:
      return "Unable to lock the file (0xa7)";
    case kErrorAlreadyExists:
      return "File already exists (0xb7)";
    case kErrorFilenameExcedRange:
      return "File name too long (0xce)";
    case kErrorFileTooLarge:
      return "File too large (0xdf)";
    case kErrorOperationAborted:
      return "Operation aborted (0x3e3)";
    case kErrorNoAccess:
      return "Invalid access to memory location (0x3e6)";
    case kErrorFileInvalid:
      return "File no longer valid (0x3ee)";
    case kErrorIoDevice:
      return "I/O device error (0x45d)";
    case kErrorTooManyLinks:
      return "Too many links (0x476)";
    case kErrorFileCorrupt:
      return "File or directory corrupted (0x570)";
    case kErrorTimeout:
      return "Timed out (0x5b4)";
    case kErrorCantResolveFilename:
      return "File name cannot be resolved (0x781)";
    default:
      break;
  }
  // Per thread: two runs in one process must not write over each other's text.
  static thread_local char t_szText[64];
  // An errno without a Windows counterpart shows its own number.
  const bool bErrno = (nError & ~0xFFFFu) == kUnmappedSystemErrorBit;
  const uint32_t nNumber = bErrno ? nError & 0xFFFFu : nError;
  snprintf(t_szText, sizeof t_szText, "System error %u (0x%x)", nNumber, nError);
  return t_szText;
}

// Takes the code as a parameter instead of reading the thread's last error, so other calls may
// come between the failed write and this one. The record is returned, not thrown, which leaves the
// moment of throwing to the caller.
SErrorEvent MakeWriteFailure(uint32_t nError, const char* pszCall) {
  if (nError == platform::kErrorDiskFull || nError == platform::kErrorHandleDiskFull) {
    SErrorEvent error;
    ClearErrorEvent(error);
    error.nType = ERROR_DISK_FULL;
    return error;
  }
  return MakeErrorEvent(ERROR_IO, "%s failed with \"%s\"", pszCall, GetSystemErrorText(nError));
}

void CreateParentDirectories(const std::string& sPath) {
  // The walk below ends at the last separator, and the parent is there for all but the first file
  // of a folder: one look-up then instead of one per level.
  const size_t nLast = sPath.find_last_of("/\\");
  if (nLast != std::string::npos && platform::PathExists(sPath.substr(0, nLast + 1).c_str()))
    return;
  auto nextSeparator = [&sPath](size_t nFrom) {
    const size_t nSlash = sPath.find('/', nFrom);
    return nSlash != std::string::npos ? nSlash : sPath.find('\\', nFrom);
  };
  // For "data/x/y.bin" the prefixes tried are "data/" and then "data/x/"; a path without a
  // separator never enters the loop.
  std::string sPrefix;
  for (size_t nSeparator = nextSeparator(0); nSeparator != std::string::npos;
       nSeparator = nextSeparator(nSeparator + 1)) {
    sPrefix.assign(sPath, 0, nSeparator + 1);
    if (platform::PathExists(sPrefix.c_str())) continue;
    // Another thread or process can create the directory between the look-up and this call, so
    // "already exists" counts as success.
    if (!platform::MakeDirectory(sPrefix.c_str()) &&
        LastErrorCode() != platform::kErrorAlreadyExists)
      ThrowCallFailure("CreateDirectory", sPrefix);
  }
}

CLooseFileTree::CLooseFileTree(std::string sDirectory) : m_sDirectory(std::move(sDirectory)) {}

void CLooseFileTree::SetDirectory(std::string sDirectory) {
  m_tree.Close();
  m_sDirectory = std::move(sDirectory);
}

platform::CDirectoryTree& CLooseFileTree::Tree() {
  if (!m_tree.IsOpen() && !m_tree.Open(m_sDirectory.empty() ? "." : m_sDirectory.c_str()))
    ThrowCallFailure("CDirectoryTree::Open", m_sDirectory);
  return m_tree;
}

platform::CFile CreateFileAndDirectory(CLooseFileTree& tree, const std::string& sName,
                                       bool bSynchronous, ECreateFailureText eFailureText) {
  platform::CDirectoryTree& directory = tree.Tree();
  if (!directory.MakeParentDirectories(sName.c_str()))
    ThrowCallFailure("CreateDirectory", tree.PathOf(sName.substr(0, FolderLength(sName))));
  platform::CFile file;
  if (!directory.OpenFile(sName.c_str(), platform::EFileAccess::kReadWrite,
                          platform::EFileDisposition::kOpenAlways, platform::kFileUnbuffered,
                          file)) {
    const uint32_t nError = LastErrorCode();
    const std::string sPath = tree.PathOf(sName);
    if (nError == platform::kErrorSharingViolation)
      throw MakeErrorEvent(ERROR_FILE_IN_USE, "%s", sPath.c_str());
    SErrorEvent error;
    if (eFailureText == ECreateFailureText::kErrorCode) {
      error = MakeErrorEvent(ERROR_IO, "CreateFile failed with error code %d for file %s",
                             static_cast<int>(nError), sPath.c_str());
    } else if (nError == platform::kErrorHandleDiskFull || nError == platform::kErrorDiskFull) {
      // A full volume shows as either code, depending on the call that met it.
      ClearErrorEvent(error);
      error.nType = ERROR_DISK_FULL;
      throw error;
    } else {
      error = MakeErrorEvent(ERROR_IO, "CreateFile failed with \"%s\" for file %s",
                             GetSystemErrorText(nError), sPath.c_str());
    }
    SetErrorDetail(error, sPath.c_str());
    throw error;
  }
  if (!file.SetLowIoPriority())
    ThrowCallFailure("CreateFileAndDirectory::SetFileInformationByHandle(IOPriority)",
                     tree.PathOf(sName));
  return file;
}

void MoveFileIntoPlace(CLooseFileTree& tree, const std::string& sFrom, const std::string& sTo) {
  platform::CDirectoryTree& directory = tree.Tree();
  // The replacement syncs the folder too.
  if (directory.ReplaceFile(sFrom.c_str(), sTo.c_str())) return;
  const uint32_t nError = LastErrorCode();
  platform::CDirectoryTree::SEntry entry;
  if (!directory.QueryEntry(sFrom.c_str(), entry)) {
    // The new name is in place; only its sync failed.
    const size_t nFolder = FolderLength(sTo);
    platform::SetLastErrorCode(nError);
    const bool bHere = nFolder == 0 && tree.Directory().empty();
    ThrowCallFailure("MoveFileIntoPlace::FlushFileBuffers",
                     bHere ? "." : tree.PathOf(sTo.substr(0, nFolder)));
  }
  // A program that runs the old file holds it on some systems.
  if (nError == platform::kErrorSharingViolation)
    throw MakeErrorEvent(ERROR_FILE_IN_USE, "%s", tree.PathOf(sTo).c_str());
  platform::SetLastErrorCode(nError);
  ThrowCallFailure("MoveFileIntoPlace::MoveFileEx", tree.PathOf(sTo));
}

bool FileExists(const std::string& sPath) { return platform::PathExists(sPath.c_str()); }

bool FileExists(CLooseFileTree& tree, const std::string& sName) {
  platform::CDirectoryTree::SEntry entry;
  return tree.Tree().QueryEntry(sName.c_str(), entry);
}

bool QueryLooseFile(CLooseFileTree& tree, const std::string& sName, uint64_t& nSize,
                    uint16_t& nTime, uint16_t& nDate) {
  platform::CDirectoryTree::SEntry entry;
  if (!tree.Tree().QueryEntry(sName.c_str(), entry) || entry.bLink) return false;
  nSize = entry.nSize;
  nTime = kNoDosTime;
  nDate = kNoDosTime;
  platform::UnixTimeToDosDateTime(entry.nModified, nDate, nTime);
  return true;
}

uint64_t GetFileSize(const std::string& sPath) {
  uint64_t nSize = 0;
  if (!platform::QueryFileSize(sPath.c_str(), nSize)) return 0;
  return nSize;
}

void ResizeFile(const std::string& sPath, uint64_t nSize) {
  platform::CFile file;
  if (!file.Open(sPath.c_str(), platform::EFileAccess::kReadWrite,
                 platform::EFileDisposition::kOpenExisting))
    ThrowCallFailure("ResizeFile::CreateFile", sPath);
  // Callers rely on the new length (the archive's size bookkeeping), so a refusal is reported.
  if (!file.SetLength(nSize)) ThrowCallFailure("ResizeFile::SetEndOfFile", sPath);
  // Closed explicitly so that a failing close is thrown to the caller as well.
  if (!file.Close()) ThrowCallFailure("ResizeFile::CloseHandle", sPath);
}

void SetFileModificationTime(CLooseFileTree& tree, const std::string& sName, uint16_t nTime,
                             uint16_t nDate) {
  int64_t nUnixSeconds;
  // A build may carry fields that name no time; the file is right without the time.
  if (!platform::DosDateTimeToUnixTime(nDate, nTime, nUnixSeconds)) return;
  if (!tree.Tree().SetModificationTime(sName.c_str(), nUnixSeconds))
    ThrowCallFailure("SetFileModificationTime::SetFileTime", tree.PathOf(sName));
}

bool OpenFileNotLinked(const std::string& sPath, platform::EFileAccess eAccess,
                       platform::EFileDisposition eDisposition, platform::CFile& file) {
  const size_t nFolder = FolderLength(sPath);
  platform::CDirectoryTree folder;
  return folder.Open(nFolder == 0 ? "." : sPath.substr(0, nFolder).c_str()) &&
         folder.OpenFile(sPath.c_str() + nFolder, eAccess, eDisposition, platform::kFileBuffered,
                         file);
}

bool IsRealDosTime(uint16_t nTime, uint16_t nDate) {
  int64_t nUnixSeconds;
  return platform::DosDateTimeToUnixTime(nDate, nTime, nUnixSeconds);
}

bool ReplaceFileContents(const std::string& sPath, const std::string& sText,
                         std::string& sFailedPath) {
  const std::string sNew = sPath + ".new";
  sFailedPath = sNew;
  platform::CFile file;
  if (!OpenFileNotLinked(sNew, platform::EFileAccess::kReadWrite,
                         platform::EFileDisposition::kCreateAlways, file) ||
      (!sText.empty() && !file.WriteAt(sText.data(), sText.size(), 0)) || !file.SyncData() ||
      !file.Close())
    return false;
  sFailedPath = sPath;
  return platform::ReplaceFile(sNew.c_str(), sPath.c_str());
}

void DeleteFileIfApproved(const std::string& sPath, IStageListener& listener) {
  // The record is only a question handed to the listener and is never thrown.
  const SErrorEvent approval = MakeErrorEvent(ERROR_DELETE_APPROVAL, "%s", sPath.c_str());
  if (listener.OnRecoverableError(approval)) platform::RemoveFile(sPath.c_str());
}

void DeleteFileIfApproved(CLooseFileTree& tree, const std::string& sName,
                          IStageListener& listener) {
  const SErrorEvent approval =
      MakeErrorEvent(ERROR_DELETE_APPROVAL, "%s", tree.PathOf(sName).c_str());
  if (listener.OnRecoverableError(approval)) tree.Tree().RemoveFile(sName.c_str());
}

bool DeleteFolderIfEmpty(CLooseFileTree& tree, const std::string& sName) {
  return tree.Tree().RemoveEmptyDirectory(sName.c_str());
}

}  // namespace zyr
