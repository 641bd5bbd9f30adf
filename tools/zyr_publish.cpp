// zyr-publish: makes a build (object store and manifests) from a directory tree.
#include <cinttypes>
#include <cstdio>
#include <exception>

#include "publish/command_line.h"

// The exit code tells a caller whether the arguments were wrong (kExitUsage) or the publishing
// itself failed (kExitFailure).
int main(int argc, char** argv) {
  using namespace zyr::publish;
  SCommandLine commandLine;
  std::string sError;
  if (!ParseCommandLine(argc, argv, commandLine, sError)) {
    std::fprintf(stderr, "zyr-publish: %s\nTry 'zyr-publish --help'.\n", sError.c_str());
    return kExitUsage;
  }
  // Requested help is a success and goes to stdout, unlike the usage error above.
  if (commandLine.bHelp) {
    std::fputs(UsageText(), stdout);
    return kExitSuccess;
  }
  try {
    const SPublishSummary summary = Publish(commandLine.options);
    std::printf("published %zu files (%zu loose), %" PRIu64 " bytes, as %zu objects of %" PRIu64
                " bytes into %s\n",
                summary.nFiles, summary.nLooseFiles, summary.nContentBytes, summary.nObjects,
                summary.nStoredBytes, commandLine.options.sOutputDir.c_str());
    return kExitSuccess;
  } catch (const zyr::SErrorEvent& error) {
    // SErrorEvent does not derive from std::exception, so it needs its own handler; both handlers
    // fall through to the failure return.
    std::fprintf(stderr, "zyr-publish: %s\n", DescribeFailure(error).c_str());
  } catch (const std::exception& exception) {
    std::fprintf(stderr, "zyr-publish: %s\n", exception.what());
  }
  return kExitFailure;
}
