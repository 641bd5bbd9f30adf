// errno to the Windows-numbered codes that the rest of the patcher reports. Every errno a file,
// directory, memory or thread call can give has a code of the text table, so that a failure
// reads as a system text; the rest keep their number under kUnmappedSystemErrorBit.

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
    case ENOBUFS:
      return kErrorNotEnoughMemory;
    case EXDEV:
      return kErrorNotSameDevice;
    case EROFS:
      return kErrorWriteProtect;
    case ENXIO:
    case ENODEV:
    case ENOTCONN:  // a FUSE volume whose daemon is gone
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
      return kErrorNotReady;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK:  // a lock held elsewhere; EAGAIN is the same number here
      return kErrorSharingViolation;
    case EDEADLK:
      return kErrorLockViolation;
    case ENOLCK:
      return kErrorLockFailed;
    case EINVAL:
      return kErrorInvalidParameter;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EILSEQ:  // a name the file system cannot spell
      return kErrorInvalidName;
    case ESPIPE:
      return kErrorSeekOnDevice;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case EFBIG:
    case EOVERFLOW:
      return kErrorFileTooLarge;
    case EOPNOTSUPP:  // ENOTSUP is the same number here
    case ENOSYS:
    case ENOTTY:
      return kErrorInvalidFunction;
    case EINTR:
    case ECANCELED:
      return kErrorOperationAborted;
    case EFAULT:
      return kErrorNoAccess;
    case ESTALE:
      return kErrorFileInvalid;
    case EIO:
#ifdef EREMOTEIO
    case EREMOTEIO:
#endif
      return kErrorIoDevice;
    case EMLINK:
      return kErrorTooManyLinks;
#ifdef EUCLEAN
    case EUCLEAN:  // the file system found itself damaged
#endif
    case EBADMSG:  // a checksum that does not match
      return kErrorFileCorrupt;
    case ETIMEDOUT:
      return kErrorTimeout;
    case ELOOP:
      return kErrorCantResolveFilename;
    default:
      return kUnmappedSystemErrorBit | static_cast<uint32_t>(nNativeError);
  }
}

}  // namespace platform
}  // namespace zyr
