// The command line of zyr-publish.
#pragma once

#include <string>

#include "errors.h"
#include "publish.h"

namespace zyr {
namespace publish {

// Exit codes of the tool.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;  // the publish failed (input, output, codec)
constexpr int kExitUsage = 2;    // the command line is wrong

struct SCommandLine {
  bool bHelp = false;
  SPublishOptions options;
};

// Reads "zyr-publish [options] INPUT_DIR OUTPUT_DIR"; options take their value as the next
// argument or after "=", and "--" ends them. Returns false with sError set on a wrong command
// line; with --help anywhere, returns true with bHelp set and nothing else checked.
bool ParseCommandLine(int argc, const char* const argv[], SCommandLine& commandLine,
                      std::string& sError);

const char* UsageText();

// The one-line report of a failure: "<detail>: <message>", or the message alone.
std::string DescribeFailure(const SErrorEvent& error);

}  // namespace publish
}  // namespace zyr
