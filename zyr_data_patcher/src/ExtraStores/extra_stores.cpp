// Stand-in until the copy from extra stores is built: copies nothing, so that every entry is
// downloaded.
#include "ExtraStores/extra_stores.h"

namespace zyr {

void CopyFilesFromExtraStores(const PakFilePtr&, const ChangeSetPtr&,
                              const std::vector<SExtraStore>&, SExtraStoreReport* pReport,
                              IStageListener& listener) {
  StartTask(listener, [pReport] {
    if (pReport != nullptr) *pReport = SExtraStoreReport();
  });
}

}  // namespace zyr
