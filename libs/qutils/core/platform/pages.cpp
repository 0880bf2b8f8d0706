#include "core/platform/pages.h"

#include <cerrno>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace QUtils::platform {

namespace {
constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;
}

void adviseHugePages(void* block, std::size_t bytes) {
  if (!block || bytes < 2 * kHugePageBytes) return;
  const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(page - 1);
  if (end <= start) return;
  int saved = errno;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  errno = saved;
}

}  // namespace QUtils::platform
