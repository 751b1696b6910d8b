#include "network/table_pages.h"

#include <sys/mman.h>

LargeTables largeTables;

namespace {

bool advised = false;

}  // namespace

void PrepareLargeRun() {
  if (advised) return;
  advised = true;
  // A refusal (no huge pages in this kernel, or none allowed) leaves the ordinary pages.
  (void)madvise(&largeTables, sizeof(largeTables), MADV_HUGEPAGE);
}
