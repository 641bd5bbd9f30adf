// setwell: prepares installation directories that users without administrator rights can
// write. It reads only its command line, prints nothing and reports through its exit code.
#pragma once

#include <string>
#include <vector>

namespace zyr {
namespace setwell {

// The exit codes. The four marked "not here" belong to Windows calls that the POSIX backend has no
// counterpart for, and it never returns them.
enum EExitCode : int {
  kExitSuccess = 0,
  kExitNoCommand = 10,
  kExitCommandLineRefused = 11,    // unknown option, missing value, the fix option twice
  kExitIdentifierNotBuilt = 20,    // not here: the two groups are fixed numbers
  kExitAccessListNotBuilt = 21,    // memory ran out while the list was made
  kExitParentMissing = 26,         // create: a parent directory does not exist
  kExitAlreadyExists = 27,         // create: the path exists
  kExitRightsNotSet = 28,          // the access list or the owner could not be set
  kExitListingFailed = 31,
  kExitTokenNotOpened = 32,        // not here
  kExitPrivilegeNotFound = 34,     // not here
  kExitPrivilegeNotAdjusted = 35,  // not here
  kExitNoTakeOwnershipRight = 36,  // the process may not make itself an object's owner
};

// Parses the command line (argv[0] is the program) and runs the command it names. A command
// line the parser refuses touches nothing.
int Run(int argc, const char* const argv[]);

// Makes each directory in order (not its parents) and gives it the installation rights; stops
// at the first failure. A directory that exists keeps its rights.
int CreateInstallationDirectories(const std::vector<std::string>& arrPaths);

// Gives sPath the installation rights. A link is refused, never followed.
int FixPathPermissions(const std::string& sPath);

// Gives sDirectory and everything below it the installation rights: a directory before its
// content, depth first, in the order the system lists the entries; the first failure ends the
// walk, and what was fixed before keeps its new rights. Links, sDirectory included, are never
// followed, so the walk stays inside the tree.
int FixTreePermissions(const std::string& sDirectory);

}  // namespace setwell
}  // namespace zyr
