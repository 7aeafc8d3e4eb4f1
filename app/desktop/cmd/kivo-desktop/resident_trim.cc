#include "app/desktop/cmd/kivo-desktop/resident_trim.h"

#include <malloc.h>

namespace kivo::desktop {

TrimResult TrimResidentPages() {
  ::malloc_trim(0);
  return procmetrics::DropCleanFilePages(nullptr);
}

TrimResult TrimFilePages(const PathPick& pick) {
  TrimResult r = procmetrics::DropCleanFilePages(pick);
  ::malloc_trim(0);  // with the text of smaps read for it
  return r;
}

}  // namespace kivo::desktop
