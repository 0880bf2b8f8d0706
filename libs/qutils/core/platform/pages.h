// Page hints for large pixel blocks.
#pragma once

#include <cstddef>

namespace QUtils::platform {

// Asks the kernel to back the whole pages of a large block with huge pages where it can, so that
// writing the block the first time takes a few page faults instead of one per 4 KiB. Blocks under
// a few MiB are left alone. Only a hint: nothing changes in the block, failures are ignored.
void adviseHugePages(void* block, std::size_t bytes);

}  // namespace QUtils::platform
