#include "util/file_util.h"

#include <cstdio>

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

const char* GetSystemErrorText(uint32_t nError) {
  switch (nError) {
    case platform::kErrorInvalidFunction:
      return "Incorrect function (0x1)";
    case platform::kErrorFileNotFound:
      return "File not found (0x2)";
    case platform::kErrorPathNotFound:
      return "Path not found (0x3)";
    case platform::kErrorTooManyOpenFiles:
      return "Too many open Files (0x4)";
    case platform::kErrorAccessDenied:
      return "Access Denied (0x5)";
    case platform::kErrorSharingViolation:
      return " The process cannot access the file because it is being used by another process "
             "(0x20)";
    case platform::kErrorDiskFull:
      return "Disk Full (0x70)";
    default:
      break;
  }
  // Per thread: two runs in one process must not write over each other's text.
  static thread_local char t_szText[1024];
  snprintf(t_szText, sizeof t_szText, "ErrorCode %d", static_cast<int32_t>(nError));
  return t_szText;
}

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
  std::string sPrefix;
  for (size_t nSeparator = nextSeparator(0); nSeparator != std::string::npos;
       nSeparator = nextSeparator(nSeparator + 1)) {
    sPrefix.assign(sPath, 0, nSeparator + 1);
    if (platform::PathExists(sPrefix.c_str())) continue;
    if (!platform::MakeDirectory(sPrefix.c_str()) &&
        LastErrorCode() != platform::kErrorAlreadyExists)
      ThrowCallFailure("CreateDirectory", sPrefix);
  }
}

platform::CFile CreateFileAndDirectory(const std::string& sPath, bool bSynchronous,
                                       ECreateFailureText eFailureText) {
  CreateParentDirectories(sPath);
  platform::CFile file;
  if (!file.Open(sPath.c_str(), platform::EFileAccess::kReadWrite,
                 platform::EFileDisposition::kOpenAlways, platform::kFileUnbuffered)) {
    const uint32_t nError = LastErrorCode();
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
    ThrowCallFailure("CreateFileAndDirectory::SetFileInformationByHandle(IOPriority)", sPath);
  return file;
}

void MoveFileIntoPlace(const std::string& sFrom, const std::string& sTo) {
  // The replacement syncs the folder too.
  if (platform::ReplaceFile(sFrom.c_str(), sTo.c_str())) return;
  const uint32_t nError = LastErrorCode();
  if (!platform::PathExists(sFrom.c_str())) {
    // The new name is in place; only its sync failed.
    const size_t nLast = sTo.find_last_of("/\\");
    platform::SetLastErrorCode(nError);
    ThrowCallFailure("MoveFileIntoPlace::FlushFileBuffers",
                     nLast == std::string::npos ? "." : sTo.substr(0, nLast + 1));
  }
  // A program that runs the old file holds it on some systems.
  if (nError == platform::kErrorSharingViolation)
    throw MakeErrorEvent(ERROR_FILE_IN_USE, "%s", sTo.c_str());
  platform::SetLastErrorCode(nError);
  ThrowCallFailure("MoveFileIntoPlace::MoveFileEx", sTo);
}

bool FileExists(const std::string& sPath) { return platform::PathExists(sPath.c_str()); }

void GetFileModificationTime(const std::string& sPath, uint16_t& nTime, uint16_t& nDate) {
  nTime = kNoDosTime;
  nDate = kNoDosTime;
  int64_t nUnixSeconds;
  if (platform::QueryModificationTime(sPath.c_str(), nUnixSeconds))
    platform::UnixTimeToDosDateTime(nUnixSeconds, nDate, nTime);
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
  if (!file.Close()) ThrowCallFailure("ResizeFile::CloseHandle", sPath);
}

void SetFileModificationTime(const std::string& sPath, uint16_t nTime, uint16_t nDate) {
  int64_t nUnixSeconds;
  // A build may carry fields that name no time; the file is right without the time.
  if (!platform::DosDateTimeToUnixTime(nDate, nTime, nUnixSeconds)) return;
  if (!platform::SetModificationTime(sPath.c_str(), nUnixSeconds))
    ThrowCallFailure("SetFileModificationTime::SetFileTime", sPath);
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
  if (!file.Open(sNew.c_str(), platform::EFileAccess::kReadWrite,
                 platform::EFileDisposition::kCreateAlways) ||
      (!sText.empty() && !file.WriteAt(sText.data(), sText.size(), 0)) || !file.SyncData() ||
      !file.Close())
    return false;
  sFailedPath = sPath;
  return platform::ReplaceFile(sNew.c_str(), sPath.c_str());
}

void DeleteFileIfApproved(const std::string& sPath, IStageListener& listener) {
  const SErrorEvent approval = MakeErrorEvent(ERROR_DELETE_APPROVAL, "%s", sPath.c_str());
  if (listener.OnRecoverableError(approval)) platform::RemoveFile(sPath.c_str());
}

bool DeleteFolderIfEmpty(const std::string& sPath) {
  return platform::RemoveEmptyDirectory(sPath.c_str());
}

}  // namespace zyr
