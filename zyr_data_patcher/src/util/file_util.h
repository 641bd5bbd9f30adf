// Path-based file operations shared by the archive, the file lists and the transfer engine, and
// the texts that fill the quoted placeholder of every message about a failed system call.
// Failures are thrown as SErrorEvent records of type ERROR_IO whose detail is the path, unless
// a declaration says otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "errors.h"
#include "platform/platform.h"

namespace zyr {

class IStageListener;

// The text for a Windows-numbered error code. Listed codes give constant texts; any other code
// gives "ErrorCode %d" (signed) in a buffer of the calling thread, valid until that thread asks
// for another unlisted code. Never fails.
const char* GetSystemErrorText(uint32_t nError);

// The failure of a data write with error nError: ERROR_DISK_FULL (no texts) for a full volume,
// whichever of its two codes the call met; else ERROR_IO "<pszCall> failed with "<system text>"",
// no detail.
SErrorEvent MakeWriteFailure(uint32_t nError, const char* pszCall);

// Creates every directory along sPath up to its last separator; the part after it is never
// created. Separators are walked from the first "/" (or, without one, the first "\"), each time
// to the next "/" after the current one or, without one, to the next "\": "/" is preferred at
// every step, so a mixed path is not always walked left to right.
void CreateParentDirectories(const std::string& sPath);

// How CreateFileAndDirectory words a file it could not open.
enum class ECreateFailureText {
  // ERROR_DISK_FULL for a full volume, else "CreateFile failed with "<system text>" for file
  // <path>".
  kSystemText,
  // The earlier build of the module: "CreateFile failed with error code <code> for file <path>",
  // a full volume included.
  kErrorCode,
};

// Creates the file's directories, then opens the file for unbuffered reading and writing,
// creating it if missing and keeping an existing file's contents, with the lowest I/O priority.
// Throws ERROR_FILE_IN_USE (message = path, no detail) when another holder refuses to share it,
// otherwise ERROR_DISK_FULL or ERROR_IO (detail = path) as eFailureText says. Every handle of
// this backend takes synchronous and asynchronous transfers alike; bSynchronous states the
// caller's use.
platform::CFile CreateFileAndDirectory(
    const std::string& sPath, bool bSynchronous,
    ECreateFailureText eFailureText = ECreateFailureText::kSystemText);

// Gives the file sFrom the name sTo in the same folder, replacing a file of that name in one step
// (whoever opens sTo finds the old file or the new one), then syncs the folder, so that the new
// name survives a power loss. Throws ERROR_FILE_IN_USE (message = sTo, no detail) when another
// holder keeps sTo from being replaced, otherwise ERROR_IO "MoveFileIntoPlace::MoveFileEx failed
// with "<system text>"" (detail sTo) or "MoveFileIntoPlace::FlushFileBuffers failed with ..."
// (detail = the folder).
void MoveFileIntoPlace(const std::string& sFrom, const std::string& sTo);

// True for an existing file or directory.
bool FileExists(const std::string& sPath);

// The last-write time as DOS time and date, taken as UTC. Both stay 0xFFFF when the file
// cannot be queried or its time has no DOS form; that is not reported as a failure.
void GetFileModificationTime(const std::string& sPath, uint16_t& nTime, uint16_t& nDate);

// The file's size; 0, without a failure, when it cannot be queried.
uint64_t GetFileSize(const std::string& sPath);

// Makes the existing file exactly nSize bytes long.
void ResizeFile(const std::string& sPath, uint64_t nSize);

// Sets the last-write time from DOS time and date taken as UTC (2-second resolution). Fields that
// name no time (date 0, month 13, time 0xFFFF, ...) leave the file's time as it is.
void SetFileModificationTime(const std::string& sPath, uint16_t nTime, uint16_t nDate);

// Whether the DOS time and date name a time that SetFileModificationTime can give a file.
bool IsRealDosTime(uint16_t nTime, uint16_t nDate);

// Puts sText in place of the file sPath in one step, durably: written and synced beside it as
// "<path>.new", then renamed over it (platform::ReplaceFile, which makes the new name durable),
// so that an interruption or a power cut leaves the old file or the new one, never an empty or a
// partial one. False (last error set) when it cannot; sFailedPath is then the ".new" file when
// it could not be written, which leaves the old file as it was, and sPath when the rename or its
// sync failed.
bool ReplaceFileContents(const std::string& sPath, const std::string& sText,
                         std::string& sFailedPath);

// Asks the listener (OnRecoverableError, type ERROR_DELETE_APPROVAL, message = path) and deletes
// the file only when it answers true. Whether the deletion worked is not reported.
void DeleteFileIfApproved(const std::string& sPath, IStageListener& listener);

// Removes the folder sPath when it holds nothing. False (last error set) when it is not empty,
// not there or cannot be removed.
bool DeleteFolderIfEmpty(const std::string& sPath);

}  // namespace zyr
