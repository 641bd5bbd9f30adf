// A small real file system for a test: an ext4, vfat or exFAT image on a loop device, a tmpfs or
// a ramfs, mounted under a fresh temporary directory and removed again by the destructor. Where
// the kernel has no vfat, the FAT image is mounted through fusefat instead (no loop device); where
// it has no exfat, the exFAT one through exfat-fuse. Needs root; where mounting is not possible
// the volume says why and the test skips.
#pragma once

#include <cstdint>
#include <string>

#include "child_process.h"

namespace zyr {
namespace test {

class CScratchVolume {
 public:
  enum class EKind { kExt4, kVfat, kExfat, kTmpfs, kRamfs };
  struct SOptions {
    uint64_t nSizeBytes = 16ull << 20;
    uint32_t nLoopSectorSize = 0;  // the loop device's logical sector size; 0: its default
    bool bPartitioned = false;     // one partition on the loop device, the file system in it
    uint32_t nMaxFiles = 0;        // tmpfs only: the number of files and directories; 0: default
  };

  explicit CScratchVolume(EKind eKind) : CScratchVolume(eKind, SOptions()) {}
  CScratchVolume(EKind eKind, const SOptions& options);
  ~CScratchVolume();
  CScratchVolume(const CScratchVolume&) = delete;
  CScratchVolume& operator=(const CScratchVolume&) = delete;

  bool Ok() const { return m_bMounted; }
  const std::string& SkipReason() const { return m_sSkipReason; }
  const std::string& MountPoint() const { return m_sMountPoint; }
  // The loop device ("/dev/loop3"), empty for tmpfs and ramfs.
  const std::string& LoopDevice() const { return m_sLoopDevice; }
  std::string PathOf(const std::string& sName) const { return m_sMountPoint + "/" + sName; }

 private:
  bool Fail(const std::string& sReason);
  // A loop device for the image, and in it the partition when asked; sDevice is what to format.
  bool AttachLoopDevice(const std::string& sImage, const SOptions& options, std::string& sDevice);

  std::string m_sTempDir;
  std::string m_sMountPoint;
  std::string m_sLoopDevice;
  std::string m_sSkipReason;
  bool m_bMounted = false;
};

// Runs a shell command; its exit status, with its output in *pOutput when asked.
int RunCommand(const std::string& sCommand, std::string* pOutput = nullptr);

}  // namespace test
}  // namespace zyr

// Skips the calling test, with the reason, when the volume could not be mounted.
#define ZYR_SKIP_UNLESS_MOUNTED(volume) \
  if ((volume).Ok()) {                  \
  } else                                \
    GTEST_SKIP() << (volume).SkipReason()
