// errno to the Windows-numbered codes that the rest of the patcher reports.

#include <cerrno>

#include "platform/platform.h"

namespace zyr {
namespace platform {

uint32_t TranslateNativeError(int nNativeError, bool bCreatingName) {
  switch (nNativeError) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return bCreatingName ? kErrorPathNotFound : kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:  // Windows refuses to open a directory as a file with access denied
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EXDEV:
      return kErrorNotSameDevice;
    case EROFS:
      return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK:  // a lock held elsewhere; EAGAIN is the same number here
      return kErrorSharingViolation;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case EFBIG:
      return kErrorFileTooLarge;
    case EOPNOTSUPP:  // ENOTSUP is the same number here
    case ENOSYS:
    case ENOTTY:
      return kErrorInvalidFunction;
    case EIO:
      return kErrorIoDevice;
    case ELOOP:
      return kErrorCantResolveFilename;
    default:
      return kUnmappedSystemErrorBit | static_cast<uint32_t>(nNativeError);
  }
}

}  // namespace platform
}  // namespace zyr
