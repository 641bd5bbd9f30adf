// What the benchmarks share: where their files go, the game paths they work with, and timing.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace zyr {
namespace bench {

// $ZYR_BENCH_DIR, else the folder of the running program (the build tree, on a real disk).
inline std::string BenchDirectory() {
  if (const char* psz = getenv("ZYR_BENCH_DIR")) return psz;
  char szSelf[4096] = {};
  if (readlink("/proc/self/exe", szSelf, sizeof szSelf - 1) <= 0) return ".";
  std::string s = szSelf;
  return s.substr(0, s.rfind('/'));
}

constexpr size_t kFolders = 5000;
constexpr size_t kFilesPerFolder = 100;
constexpr size_t kPaths = kFolders * kFilesPerFolder;  // 500,000

// Deep folders with long shared prefixes, a hundred files each, in a shuffled order as an archive
// or a manifest lists them.
inline const std::vector<std::string>& GamePaths() {
  static const std::vector<std::string> s_arrPaths = [] {
    static const char* const kFolderFormats[] = {
        "Data/Objects/Spaceships/Ships/MK%02zu/Interior/Section_%02zu/Panels_%04zu/",
        "Data/Textures/Environment/Planet_%02zu/Biome_%02zu/Set_%04zu/",
        "Data/Sounds/Banks/Group_%02zu/Event_%02zu/Variant_%04zu/",
        "Data/Libs/Records/Category_%02zu/Kind_%02zu/Entries_%04zu/",
        "Data/Objects/Characters/Human/Gear_%02zu/Armor_%02zu/Piece_%04zu/",
    };
    static const char* const kExtensions[] = {".dds", ".dds.1", ".dds.2", ".cgf", ".mtl", ".skin"};
    std::vector<std::string> arrPaths;
    arrPaths.reserve(kPaths);
    char sz[256];
    for (size_t nFolder = 0; nFolder < kFolders; ++nFolder) {
      snprintf(sz, sizeof sz, kFolderFormats[nFolder % 5], nFolder / 5 % 20, nFolder / 100 % 40,
               nFolder);
      const std::string sFolder = sz;
      for (size_t nFile = 0; nFile < kFilesPerFolder; ++nFile) {
        snprintf(sz, sizeof sz, "file_%04zu%s", nFile * 37 % 10000, kExtensions[nFile % 6]);
        arrPaths.push_back(sFolder + sz);
      }
    }
    std::shuffle(arrPaths.begin(), arrPaths.end(), std::mt19937(12345));
    return arrPaths;
  }();
  return s_arrPaths;
}

// Wall and processor time of one run; the default is worse than any measured run.
struct STimes {
  double dWall = 1e300;
  double dCpu = 0;
};

// Processor time of the whole process, user and system.
inline double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename Body>
STimes Timed(Body&& fnBody) {
  const double dCpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  fnBody();
  return STimes{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                CpuSeconds() - dCpu};
}

// Keeps the faster of two runs.
inline void Keep(STimes& best, const STimes& times) {
  if (times.dWall < best.dWall) best = times;
}

}  // namespace bench
}  // namespace zyr
