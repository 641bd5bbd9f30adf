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

// The text for a Windows-numbered error code, "<text> (0x<hex>)". Every code a backend reports
// gives a constant text; any other gives "System error <n> (0x<hex>)" (n: the errno of a code
// that TranslateNativeError left unmapped, else the code) in a buffer of the calling thread,
// valid until that thread asks for another unlisted code. Never fails.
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

// The installation directory as its loose files reach it: every look and change below it goes
// through a platform::CDirectoryTree, which never follows a link there (another user may have
// planted one), while texts name the full path. Used by one thread at a time.
class CLooseFileTree {
 public:
  // sDirectory as the archive keeps it: "" for the current directory, else with its last
  // separator.
  explicit CLooseFileTree(std::string sDirectory = std::string());
  // Closes the tree; the next use opens the new directory.
  void SetDirectory(std::string sDirectory);
  const std::string& Directory() const { return m_sDirectory; }
  std::string PathOf(const std::string& sName) const { return m_sDirectory + sName; }
  // Opened on first use, so that the directory may be made after this object. Throws ERROR_IO
  // "CDirectoryTree::Open failed with "<system text>"" (detail = the directory).
  platform::CDirectoryTree& Tree();
  // Removes sName where the tree is open; never throws, and a failure is not reported.
  void RemoveIfOpen(const std::string& sName) noexcept {
    if (m_tree.IsOpen()) m_tree.RemoveFile(sName.c_str());
  }

 private:
  std::string m_sDirectory;
  platform::CDirectoryTree m_tree;
};

// How CreateFileAndDirectory words a file it could not open.
enum class ECreateFailureText {
  // ERROR_DISK_FULL for a full volume, else "CreateFile failed with "<system text>" for file
  // <path>".
  kSystemText,
  // The earlier build of the module: "CreateFile failed with error code <code> for file <path>",
  // a full volume included.
  kErrorCode,
};

// Creates the folders of the loose file sName (a link where one must be is replaced by it),
// then opens the file for unbuffered reading and writing, creating it if missing (or a link in
// its place) and keeping an existing file's contents, with the lowest I/O priority. Throws
// ERROR_FILE_IN_USE (message = path, no detail) when another holder refuses to share it,
// ERROR_IO "CreateDirectory failed with ..." (detail = the folder) when a folder cannot be made,
// otherwise ERROR_DISK_FULL or ERROR_IO (detail = path) as eFailureText says. Every handle of
// this backend takes synchronous and asynchronous transfers alike; bSynchronous states the
// caller's use.
platform::CFile CreateFileAndDirectory(
    CLooseFileTree& tree, const std::string& sName, bool bSynchronous,
    ECreateFailureText eFailureText = ECreateFailureText::kSystemText);

// Gives the loose file sFrom the name sTo in the same folder, replacing a file (or a link) of
// that name in one step (whoever opens sTo finds the old file or the new one), then syncs the
// folder, so that the new name survives a power loss. Throws ERROR_FILE_IN_USE (message = sTo's
// path, no detail) when another holder keeps sTo from being replaced, otherwise ERROR_IO
// "MoveFileIntoPlace::MoveFileEx failed with "<system text>"" (detail = sTo's path) or
// "MoveFileIntoPlace::FlushFileBuffers failed with ..." (detail = the folder).
void MoveFileIntoPlace(CLooseFileTree& tree, const std::string& sFrom, const std::string& sTo);

// True for an existing file or directory.
bool FileExists(const std::string& sPath);
// True for an entry named sName below the tree (a link there counts, one on the way does not).
bool FileExists(CLooseFileTree& tree, const std::string& sName);

// The loose file's size and last-write time as DOS time and date, taken as UTC. False when
// there is no file of that name below the tree (missing, a link, or a link on the way). The
// time fields are 0xFFFF when the time has no DOS form.
bool QueryLooseFile(CLooseFileTree& tree, const std::string& sName, uint64_t& nSize,
                    uint16_t& nTime, uint16_t& nDate);

// The file's size; 0, without a failure, when it cannot be queried.
uint64_t GetFileSize(const std::string& sPath);

// The length of the folder part of a loose file's name, its last separator included; 0 for a
// name at the top.
size_t FolderLength(const std::string& sName);

// Makes the existing file exactly nSize bytes long.
void ResizeFile(const std::string& sPath, uint64_t nSize);

// Sets the loose file's last-write time from DOS time and date taken as UTC (2-second
// resolution); a link there is never re-dated, nor what it points to. Fields that name no time
// (date 0, month 13, time 0xFFFF, ...) leave the file's time as it is.
void SetFileModificationTime(CLooseFileTree& tree, const std::string& sName, uint16_t nTime,
                             uint16_t nDate);

// Opens the file sPath as CFile::Open does, never through a link at its name: the archive's
// lists sit in a folder every user may write to. A link there fails with kErrorFileNotFound for
// kOpenExisting and is replaced by a new file otherwise. False (last error set) when refused.
bool OpenFileNotLinked(const std::string& sPath, platform::EFileAccess eAccess,
                       platform::EFileDisposition eDisposition, platform::CFile& file);

// Whether the DOS time and date name a time that SetFileModificationTime can give a file.
bool IsRealDosTime(uint16_t nTime, uint16_t nDate);

// Puts sText in place of the file sPath in one step, durably: written and synced beside it as
// "<path>.new" (a link of that name is replaced, never written through), then renamed over it
// (platform::ReplaceFile, which makes the new name durable), so that an interruption or a power
// cut leaves the old file or the new one, never an empty or a partial one. False (last error
// set) when it cannot; sFailedPath is then the ".new" file when it could not be written, which
// leaves the old file as it was, and sPath when the rename or its sync failed.
bool ReplaceFileContents(const std::string& sPath, const std::string& sText,
                         std::string& sFailedPath);

// Asks the listener (OnRecoverableError, type ERROR_DELETE_APPROVAL, message = path) and deletes
// the file only when it answers true. Whether the deletion worked is not reported.
void DeleteFileIfApproved(const std::string& sPath, IStageListener& listener);
// As above for the loose file sName: a link there is removed itself; with a link on the way
// nothing is deleted.
void DeleteFileIfApproved(CLooseFileTree& tree, const std::string& sName,
                          IStageListener& listener);

// Removes the loose folder sName when it holds nothing; a link there, or on the way, stays. False
// (last error set) when it is not empty, not there, a link or cannot be removed.
bool DeleteFolderIfEmpty(CLooseFileTree& tree, const std::string& sName);

}  // namespace zyr
