/*
 * Builds a small file system for one test with shell commands and takes it down again. The
 * constructor makes a temporary folder, then either mounts a memory file system there or creates
 * an image file, attaches a loop device where one is used, formats and mounts. It stores each
 * resource in a member as soon as it exists and stops at the first step that fails, leaving a
 * reason and the mounted flag false. The destructor goes by those members, so it also clears up a
 * volume that was only partly built.
 */
#include "support/scratch_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zyr {
namespace test {
namespace {

// The partition starts where partitioning tools start; partition positions are counted in
// 512-byte units whatever the device's sector size.
constexpr uint64_t kPartitionStartBytes = 1u << 20;
// With the default 16 MiB image the partition starts at unit 1048576 / 512 = 2048 and is (16777216
// - 1048576) / 512 = 30720 units long.
constexpr uint64_t kPartitionUnit = 512;

bool ToolExists(const char* pszTool) {
  return RunCommand(std::string("command -v ") + pszTool + " >/dev/null") == 0;
}

// The tab before and the newline after the name make the match exact: asking for "fat" does not
// hit the line of "vfat".
bool KernelHasFileSystem(const char* pszName) {
  std::string sList;
  RunCommand("cat /proc/filesystems", &sList);
  return sList.find(std::string("\t") + pszName + "\n") != std::string::npos;
}

// losetup ends the device name with a newline; left in place it would cut the next shell command
// in two, so "/dev/loop3\n" becomes "/dev/loop3".
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// Reads the pipe to its end before pclose, so that a command with much output is not cut off. The
// result is -1 when the pipe could not be opened or the shell was ended by a signal; *pOutput is
// left alone in the first case.
int RunCommand(const std::string& sCommand, std::string* pOutput) {
  FILE* pPipe = popen((sCommand + " 2>&1").c_str(), "r");
  if (pPipe == nullptr) return -1;
  std::string sOutput;
  char buffer[512];
  size_t nRead;
  while ((nRead = fread(buffer, 1, sizeof buffer, pPipe)) > 0) sOutput.append(buffer, nRead);
  const int nStatus = pclose(pPipe);
  if (pOutput != nullptr) *pOutput = sOutput;
  return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// Returns false so that a bool function can report and leave in one statement.
bool CScratchVolume::Fail(const std::string& sReason) {
  m_sSkipReason = sReason;
  return false;
}

CScratchVolume::CScratchVolume(EKind eKind, const SOptions& options) {
  if (geteuid() != 0) {
    Fail("mounting a scratch volume needs root");
    return;
  }
  char szTemplate[] = "/tmp/zyr-volume-XXXXXX";
  if (mkdtemp(szTemplate) == nullptr) {
    Fail(std::string("mkdtemp: ") + strerror(errno));
    return;
  }
  // Stored only once mkdtemp has succeeded, as the destructor removes this path with all below it.
  m_sTempDir = szTemplate;
  m_sMountPoint = m_sTempDir + "/mnt";
  if (mkdir(m_sMountPoint.c_str(), 0755) != 0) {
    Fail(std::string("mkdir: ") + strerror(errno));
    return;
  }

  std::string sOutput;
  if (eKind == EKind::kTmpfs || eKind == EKind::kRamfs) {
    const std::string sCommand =
        eKind == EKind::kTmpfs
            ? "mount -t tmpfs -o size=" + std::to_string(options.nSizeBytes) +
                  (options.nMaxFiles != 0 ? ",nr_inodes=" + std::to_string(options.nMaxFiles)
                                          : std::string()) +
                  " tmpfs " + m_sMountPoint
            : "mount -t ramfs ramfs " + m_sMountPoint;
    if (RunCommand(sCommand, &sOutput) != 0) {
      Fail("mounting is not allowed here: " + Trimmed(sOutput));
      return;
    }
    m_bMounted = true;
    return;
  }

  const bool bExfat = eKind == EKind::kExfat;
  const char* pszMkfs = eKind == EKind::kExt4 ? "mkfs.ext4" : bExfat ? "mkfs.exfat" : "mkfs.vfat";
  const bool bUserSpaceFat = eKind == EKind::kVfat && !KernelHasFileSystem("vfat");
  const bool bUserSpaceExfat = bExfat && !KernelHasFileSystem("exfat");
  // fusefat works on the image file itself, so there is no loop device that could carry a
  // partition or a chosen sector size.
  if (bUserSpaceFat &&
      (!ToolExists("fusefat") || options.bPartitioned || options.nLoopSectorSize != 0)) {
    Fail("this kernel has no vfat, and fusefat (Debian package fusefat) cannot stand in here");
    return;
  }
  if (bUserSpaceExfat && !ToolExists("mount.exfat-fuse")) {
    Fail("this kernel has no exfat, and exfat-fuse (Debian package exfat-fuse) is not installed");
    return;
  }
  if (!ToolExists(pszMkfs) || !ToolExists("losetup")) {
    Fail(std::string(pszMkfs) +
         " or losetup not found (Debian packages e2fsprogs, dosfstools, exfatprogs, "
         "mount)");
    return;
  }
  const std::string sImage = m_sTempDir + "/volume.img";
  const int nFd = open(sImage.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  const bool bImage = nFd >= 0 && ftruncate(nFd, static_cast<off_t>(options.nSizeBytes)) == 0;
  if (nFd >= 0) close(nFd);
  if (!bImage) {
    Fail("cannot create the image " + sImage);
    return;
  }

  // The FAT of user space goes through FUSE straight on the image; the rest through a loop
  // (exfat-fuse run by root asks for a block device).
  std::string sDevice = sImage;
  if (!bUserSpaceFat && !AttachLoopDevice(sImage, options, sDevice)) return;
  const std::string sMkfs = eKind == EKind::kExt4 ? "mkfs.ext4 -q -F -m 0 -E nodiscard " + sDevice
                                                  : std::string(pszMkfs) + " " + sDevice;
  if (RunCommand(sMkfs, &sOutput) != 0) {
    Fail(std::string(pszMkfs) + " failed: " + Trimmed(sOutput));
    return;
  }
  const std::string sMount = bUserSpaceFat     ? "fusefat -o rw+ "
                             : bUserSpaceExfat ? "mount.exfat-fuse "
                                               : "mount ";
  if (RunCommand(sMount + sDevice + " " + m_sMountPoint, &sOutput) != 0) {
    Fail("mounting is not allowed here: " + Trimmed(sOutput));
    return;
  }
  m_bMounted = true;
}

bool CScratchVolume::AttachLoopDevice(const std::string& sImage, const SOptions& options,
                                      std::string& sDevice) {
  std::string sOutput;
  std::string sLoop = "losetup --find --show";
  if (options.nLoopSectorSize != 0)
    sLoop += " --sector-size " + std::to_string(options.nLoopSectorSize);
  if (options.bPartitioned) sLoop += " --partscan";
  if (RunCommand(sLoop + " " + sImage, &sOutput) != 0)
    return Fail("no loop device: " + Trimmed(sOutput));
  // Kept before the partition is tried: if that fails, the destructor still detaches the device.
  m_sLoopDevice = Trimmed(sOutput);
  sDevice = m_sLoopDevice;
  if (!options.bPartitioned) return true;

  // Declared to the kernel directly, so that no partition-table support is needed.
  const std::string sAdd =
      "addpart " + m_sLoopDevice + " 1 " + std::to_string(kPartitionStartBytes / kPartitionUnit) +
      " " + std::to_string((options.nSizeBytes - kPartitionStartBytes) / kPartitionUnit);
  if (RunCommand(sAdd, &sOutput) != 0) return Fail("cannot add a partition: " + Trimmed(sOutput));
  sDevice += "p1";
  // The kernel creates the partition's node by itself; give it a moment.
  for (int i = 0; i < 200 && access(sDevice.c_str(), F_OK) != 0; ++i) usleep(10 * 1000);
  // The loop above gives up after 200 waits of 10 ms, about two seconds.
  if (access(sDevice.c_str(), F_OK) != 0)
    return Fail("the partition " + sDevice + " did not appear");
  return true;
}

// The order is fixed: the mount uses the loop device and the device uses the image, and rm -rf
// before the unmount would delete through the mount point.
CScratchVolume::~CScratchVolume() {
  if (m_bMounted && RunCommand("umount " + m_sMountPoint) != 0)
    RunCommand("umount -l " + m_sMountPoint);  // something still holds it: detach anyway
  if (!m_sLoopDevice.empty()) RunCommand("losetup -d " + m_sLoopDevice);
  if (!m_sTempDir.empty()) RunCommand("rm -rf " + m_sTempDir);
}

}  // namespace test
}  // namespace zyr
