#include "network/table_pages.h"

#include <sys/mman.h>

#include <cstdint>

#include "check.h"

void AdviseLargeTable(void* _table, size_t _size) {
  VELMORA_ASSERT(reinterpret_cast<uintptr_t>(_table) % kTableBlockBytes == 0);
  VELMORA_ASSERT(_size % kTableBlockBytes == 0);
  // A refusal (no huge pages in this kernel, or none allowed) leaves the ordinary pages.
  (void)madvise(_table, _size, MADV_HUGEPAGE);
}
