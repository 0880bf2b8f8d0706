/*
 * Advises the kernel on the whole huge pages within a block, preserving the caller's errno.
 */
#include "core/platform/pages.h"

#include <cerrno>
#include <cstdint>

#include <sys/mman.h>

namespace QUtils::platform {

void adviseHugePages(void* block, std::size_t bytes) {
  if (!block || bytes < kHugePageBytes) return;
  const std::uintptr_t huge = kHugePageBytes;
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
  if (address > UINTPTR_MAX - bytes) return;
  // Start rounds up, end rounds down: 5 MiB at address 3 MiB gives 4 to 8 MiB.
  const std::uintptr_t start = (address + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (address + bytes) & ~(huge - 1);
  if (end <= start) return;
  int saved = errno;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  errno = saved;
}

}  // namespace QUtils::platform
