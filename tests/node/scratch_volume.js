'use strict';
// A small real file system for a test: an ext4 or FAT image mounted under a fresh temporary
// directory, unmounted and removed when the test ends. FAT goes through fusefat where the kernel
// has no vfat. Needs root; where mounting is not possible the test is skipped with the reason.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

function run(program, args) {
  execFileSync(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
}

function kernelHas(fileSystem) {
  return fs.readFileSync('/proc/filesystems', 'utf8').split('\n').some((l) => l.split('\t')[1] === fileSystem);
}

// Returns the mount point, or null after skipping `t` with the reason.
function mountScratch(t, kind, sizeBytes = 16 << 20) {
  if (process.getuid() !== 0) {
    t.skip('mounting a scratch volume needs root');
    return null;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-volume-'));
  const image = path.join(dir, 'volume.img');
  const mountPoint = path.join(dir, 'mnt');
  let mounted = false;
  t.after(() => {
    if (mounted) {
      try { run('umount', [mountPoint]); } catch { run('umount', ['-l', mountPoint]); }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });
  fs.mkdirSync(mountPoint);
  fs.writeFileSync(image, '');
  fs.truncateSync(image, sizeBytes);
  try {
    if (kind === 'ext4') {
      run('mkfs.ext4', ['-q', '-F', '-m', '0', '-E', 'nodiscard', image]);
      run('mount', ['-o', 'loop', image, mountPoint]);
    } else {
      run('mkfs.vfat', [image]);
      if (kernelHas('vfat')) run('mount', ['-o', 'loop', image, mountPoint]);
      else run('fusefat', ['-o', 'rw+', image, mountPoint]);
    }
  } catch (error) {
    t.skip(`cannot mount a scratch ${kind} volume here: ${String(error.stderr || error.message).trim()}`);
    return null;
  }
  mounted = true;
  return mountPoint;
}

module.exports = { mountScratch };
