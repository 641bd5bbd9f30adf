/*
 * Turns the command line into one of two jobs and carries every outcome back as an exit code, zero
 * meaning go on. Run parses first, so a refused command line ends before any object is opened.
 * Both jobs open their target without following a link and end in the local GiveRights, which
 * retries a denied change after taking ownership. The tree job recurses through FixTree, while the
 * create job handles each new directory singly. The first nonzero code travels up unchanged
 * through all callers.
 */
#include "setwell/setwell.h"

#include <boost/program_options.hpp>

#include <exception>

#include "platform/platform.h"
#include "setwell/access.h"

namespace zyr {
namespace setwell {
namespace {

namespace po = boost::program_options;

const char kCreateOption[] = "create-installation-directory";
const char kFixOption[] = "fix-library-permissions";

struct SCommandLine {
  std::vector<std::string> arrCreate;
  bool bFix = false;
  std::string sFix;
};

// Throws what the parser refuses.
SCommandLine ParseCommandLine(int argc, const char* const argv[]) {
  po::options_description options("Setwell");
  // The vector type lets this option be repeated, each occurrence adding one path; the plain
  // string below holds a single value.
  options.add_options()(kCreateOption, po::value<std::vector<std::string>>(),
                        "Name(s) of the new installation directory(ies)")(
      kFixOption, po::value<std::string>(), "Name of the installation directory to fix permissions");
  // "--name value" or "--name=value", any unique prefix of a name; every other token, the
  // program's own path included, is no option and is ignored.
  const int nStyle = po::command_line_style::allow_long | po::command_line_style::long_allow_next |
                     po::command_line_style::long_allow_adjacent |
                     po::command_line_style::allow_guessing;
  po::variables_map values;
  po::store(po::command_line_parser(argc, argv).options(options).style(nStyle).run(), values);
  SCommandLine commandLine;
  if (values.count(kCreateOption) != 0)
    commandLine.arrCreate = values[kCreateOption].as<std::vector<std::string>>();
  if (values.count(kFixOption) != 0) {
    // Presence is kept apart from the text, so Run's choice of command does not depend on what the
    // path contains.
    commandLine.bFix = true;
    commandLine.sFix = values[kFixOption].as<std::string>();
  }
  return commandLine;
}

// Success maps to 0, which lets callers test and return the code in a single if.
int PrivilegeCode(EPrivilegeResult eResult) {
  switch (eResult) {
    case EPrivilegeResult::kDone:
      break;
    case EPrivilegeResult::kNotFound:
      return kExitPrivilegeNotFound;
    case EPrivilegeResult::kNotAdjusted:
      return kExitPrivilegeNotAdjusted;
    case EPrivilegeResult::kNotHeld:
      return kExitNoTakeOwnershipRight;
  }
  return kExitSuccess;
}

// Only a denied change goes on to the ownership steps; every other result is final.
int GiveRights(CNode& node) {
  switch (node.GiveRights()) {
    case ERightsResult::kDone:
      return kExitSuccess;
    case ERightsResult::kIdentifierNotBuilt:
      return kExitIdentifierNotBuilt;
    case ERightsResult::kListNotBuilt:
      return kExitAccessListNotBuilt;
    case ERightsResult::kFailed:
      return kExitRightsNotSet;
    case ERightsResult::kAccessDenied:
      break;
  }
  // An owner may always change the rights of what it owns.
  CTakeOwnershipRight right;
  if (!right.Open()) return kExitTokenNotOpened;
  if (const int nCode = PrivilegeCode(right.Switch(true))) return nCode;
  if (!node.TakeOwnership()) return kExitRightsNotSet;
  // The right goes off before the second attempt, which relies on ownership alone. If switching
  // off fails, the owner has already changed but the rights have not.
  if (const int nCode = PrivilegeCode(right.Switch(false))) return nCode;
  // There is one retry only: a second denial also ends as kExitRightsNotSet.
  return node.GiveRights() == ERightsResult::kDone ? kExitSuccess : kExitRightsNotSet;
}

// A named path whose last component is a link gets nothing: following it could lead anywhere.
bool OpenNamedNoLink(CNode& node, const std::string& sPath) {
  return node.OpenNamed(sPath) && node.Kind() != ENodeKind::kLink;
}

int FixTree(CNode& directory) {
  // The directory comes first because its new rights may be what allows it to be listed.
  if (const int nCode = GiveRights(directory)) return nCode;
  CListing listing;
  if (!listing.Open(directory)) return kExitListingFailed;
  std::string sName;
  while (listing.Next(sName)) {
    CNode entry;
    // An entry deleted since it was listed fails to open here and ends the whole walk.
    if (!entry.OpenEntry(directory, sName)) return kExitRightsNotSet;
    int nCode = kExitSuccess;
    switch (entry.Kind()) {
      case ENodeKind::kLink:
        break;  // neither the link nor what it points to is part of the tree
      case ENodeKind::kDirectory:
        // Each level keeps its node and listing open until its subtree is done, so open handles
        // grow with depth.
        nCode = FixTree(entry);
        break;
      case ENodeKind::kOther:
        nCode = GiveRights(entry);
        break;
    }
    if (nCode != kExitSuccess) return nCode;
  }
  // Next returns false both at the end and on an error, so the two are told apart here.
  return listing.Failed() ? kExitListingFailed : kExitSuccess;
}

}  // namespace

int CreateInstallationDirectories(const std::vector<std::string>& arrPaths) {
  int nCode = kExitSuccess;
  for (const std::string& sPath : arrPaths) {
    switch (MakeOneDirectory(sPath)) {
      case platform::kErrorPathNotFound:
        return kExitParentMissing;
      case platform::kErrorAlreadyExists:
        return kExitAlreadyExists;
      default:
        // Made, or refused for another reason: whatever is there gets the rights, or says why not.
        nCode = FixPathPermissions(sPath);
        break;
    }
    // With paths A, B, C where B exists, A stays made with its rights, 27 is returned and C is
    // never tried.
    if (nCode != kExitSuccess) return nCode;
  }
  return nCode;
}

int FixPathPermissions(const std::string& sPath) {
  CNode node;
  // A link and a path that cannot be opened give the same code.
  if (!OpenNamedNoLink(node, sPath)) return kExitRightsNotSet;
  return GiveRights(node);
}

int FixTreePermissions(const std::string& sDirectory) {
  CNode node;
  if (!OpenNamedNoLink(node, sDirectory)) return kExitRightsNotSet;
  return FixTree(node);
}

int Run(int argc, const char* const argv[]) {
  SCommandLine commandLine;
  try {
    commandLine = ParseCommandLine(argc, argv);
  } catch (const std::exception&) {
    return kExitCommandLineRefused;
  }
  // Creation wins when both options are given; the fix option is then ignored.
  if (!commandLine.arrCreate.empty()) return CreateInstallationDirectories(commandLine.arrCreate);
  if (commandLine.bFix) return FixTreePermissions(commandLine.sFix);
  return kExitNoCommand;
}

}  // namespace setwell
}  // namespace zyr
