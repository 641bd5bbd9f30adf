/*
 * Turns the argument list into publish options and supplies the texts shown to the user: the usage
 * text and the one-line failure report. ParseCommandLine goes over the arguments twice, first only
 * for a help request, then for options and operands. A rule about one argument is checked as it is
 * met, while the level range and the operand count, which depend on several, wait until the loop
 * is over. The first problem ends the parse, and the options may be partly filled by then, so use
 * them only after a true result.
 */
#include "command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace zyr {
namespace publish {

// Option names, level ranges and exit codes are written out by hand here, so a change to
// ParseCommandLine, IsValidLevel or the kExit constants needs the same change in this text.
const char* UsageText() {
  return "Usage: zyr-publish [options] INPUT_DIR OUTPUT_DIR\n"
         "\n"
         "Makes a build from the files below INPUT_DIR. OUTPUT_DIR (missing or empty) receives\n"
         "  objects/<SHA-256>  every distinct content once, compressed, named by the upper-case\n"
         "                     hex SHA-256 of its uncompressed bytes\n"
         "  manifest.json      the build manifest, JSON form\n"
         "  manifest.bin       the build manifest, binary form\n"
         "\n"
         "Options:\n"
         "  --loose PATTERN        files whose relative path (\"/\" separators) matches the glob\n"
         "                         PATTERN are loose files; \"*\" also matches \"/\". Repeatable.\n"
         "  --compression METHOD   deflate (method 8, the default) or zstd (method 100)\n"
         "  --level N              0-9 for deflate (default 6), 1-19 for zstd (default 3)\n"
         "  --signatures FILE      lines \"<relative path> <256 hex digits>\": signature blocks;\n"
         "                         files not listed get an all-zero signature\n"
         "  --help                 this text\n"
         "\n"
         "Symbolic links and special files in the input are refused.\n"
         "Exit codes: 0 published, 1 publishing failed, 2 wrong command line.\n";
}

// Both fields are fixed-size arrays; strnlen stops at the array's end, so a text that fills its
// array without a closing NUL is still read within bounds.
std::string DescribeFailure(const SErrorEvent& error) {
  const std::string sMessage(error.szMessage, strnlen(error.szMessage, sizeof error.szMessage));
  const std::string sDetail(error.szDetail, strnlen(error.szDetail, sizeof error.szDetail));
  return sDetail.empty() ? sMessage : sDetail + ": " + sMessage;
}

namespace {

// Accepts at most three characters, which keeps strtol far from overflow. The whole text must be
// consumed: "19" gives 19, while "6x" stops at the x and fails. "999" passes here, because the
// range depends on the method and is checked by the caller. nLevel changes only on success.
bool ParseLevel(const std::string& sText, int& nLevel) {
  if (sText.empty() || sText.size() > 3) return false;
  char* pEnd = nullptr;
  const long n = std::strtol(sText.c_str(), &pEnd, 10);
  if (*pEnd != '\0' || n < 0) return false;
  nLevel = static_cast<int>(n);
  return true;
}

}  // namespace

bool ParseCommandLine(int argc, const char* const argv[], SCommandLine& commandLine,
                      std::string& sError) {
  // Help is looked for first so that it wins over errors elsewhere on the line. The scan ends at
  // "--", after which "--help" is an ordinary operand.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      commandLine.bHelp = true;
      return true;
    }
  }

  SPublishOptions& options = commandLine.options;
  std::vector<std::string> arrOperands;
  bool bLevelGiven = false;
  bool bOptionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string sArgument = argv[i];
    // A lone "-" and an empty argument are shorter than two characters and so count as operands,
    // as does everything after "--".
    if (bOptionsEnded || sArgument.size() < 2 || sArgument[0] != '-') {
      arrOperands.push_back(sArgument);
      continue;
    }
    if (sArgument == "--") {
      bOptionsEnded = true;
      continue;
    }
    // Only the first "=" splits, so "--loose=a=b" gives the value "a=b". Without one, nEquals is
    // npos and substr returns the whole argument as the name.
    const size_t nEquals = sArgument.find('=');
    const std::string sName = sArgument.substr(0, nEquals);
    if (sName != "--loose" && sName != "--compression" && sName != "--level" &&
        sName != "--signatures") {
      sError = "unknown option " + sName;
      return false;
    }
    std::string sValue;
    if (nEquals != std::string::npos) {
      sValue = sArgument.substr(nEquals + 1);
    } else if (i + 1 < argc) {
      // Advancing i consumes the value, even one that starts with "-", so the loop doesn't read it
      // again as an option.
      sValue = argv[++i];
    } else {
      sError = "option " + sName + " needs a value";
      return false;
    }
    if (sName == "--loose") {
      if (sValue.empty()) {
        sError = "--loose needs a non-empty pattern";
        return false;
      }
      options.arrLoosePatterns.push_back(sValue);
    } else if (sName == "--compression") {
      if (sValue == "deflate") {
        options.nCompressionMethod = kMethodDeflate;
      } else if (sValue == "zstd") {
        options.nCompressionMethod = kMethodZstd;
      } else {
        sError = "unknown compression \"" + sValue + "\" (deflate or zstd)";
        return false;
      }
    } else if (sName == "--level") {
      if (!ParseLevel(sValue, options.nLevel)) {
        sError = "--level needs a number, not \"" + sValue + "\"";
        return false;
      }
      bLevelGiven = true;
    } else {
      if (sValue.empty()) {
        sError = "--signatures needs a file name";
        return false;
      }
      options.sSignatureFile = sValue;
    }
  }
  // Checked after the loop because the options may come in either order: "--level 19 --compression
  // zstd" is valid although 19 is out of range for deflate, the default.
  if (bLevelGiven && !IsValidLevel(options.nCompressionMethod, options.nLevel)) {
    sError = options.nCompressionMethod == kMethodZstd ? "--level for zstd is 1 to 19"
                                                       : "--level for deflate is 0 to 9";
    return false;
  }
  if (arrOperands.size() != 2) {
    sError = arrOperands.size() < 2 ? "INPUT_DIR and OUTPUT_DIR are needed"
                                    : "unexpected argument \"" + arrOperands[2] + "\"";
    return false;
  }
  options.sInputDir = arrOperands[0];
  options.sOutputDir = arrOperands[1];
  return true;
}

}  // namespace publish
}  // namespace zyr
