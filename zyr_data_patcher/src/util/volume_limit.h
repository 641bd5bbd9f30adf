// Whether the volumes of an installation can keep the files of a build at all.
#pragma once

#include "CFileHashList/CFileHashList.h"
#include "CZyrPakFile/CZyrPakFile.h"

namespace zyr {

// Throws an ERROR_IO record naming the file, before anything of the build is written, when the
// archive (at least its entries' records and data, each rounded up to whole sectors, and the
// smallest tail) or a loose file of remote is larger than the largest file its volume can keep
// (FAT: 4 GiB - 1); and one naming the folder or the archive when its volume's driver cannot
// lengthen a file without damaging it.
void CheckVolumesHoldBuild(const CZyrPakFile& pak, const CFileHashList& remote);

}  // namespace zyr
