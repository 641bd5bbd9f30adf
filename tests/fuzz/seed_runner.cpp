// Runs a fuzz target's entry point once per file: the seed corpus in every test run, without
// libFuzzer. Arguments are files or folders of files.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize);

namespace {

void RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> arrBytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
  // An exactly sized copy, so that a read past the end reaches a sanitizer's red zone.
  std::vector<uint8_t> arrExact(arrBytes);
  arrExact.shrink_to_fit();
  LLVMFuzzerTestOneInput(arrExact.data(), arrExact.size());
}

}  // namespace

int main(int argc, char** argv) {
  size_t nRun = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (!entry.is_regular_file()) continue;
        std::printf("%s\n", entry.path().filename().c_str());
        RunFile(entry.path());
        ++nRun;
      }
    } else if (std::filesystem::is_regular_file(path)) {
      RunFile(path);
      ++nRun;
    } else {
      std::fprintf(stderr, "no such seed: %s\n", argv[i]);
      return 1;
    }
  }
  std::printf("%zu inputs ran\n", nRun);
  // No input at all means a lost corpus, not a pass.
  return nRun == 0 ? 1 : 0;
}
