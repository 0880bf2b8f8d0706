// Page hints for large pixel blocks.
#pragma once

#include <cstddef>

namespace QUtils::platform {

// Size and alignment of a huge page, for blocks that want to be backed by whole huge pages.
constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// Asks the kernel to back the aligned huge pages inside a block with huge pages where it can, so
// that writing the block the first time takes a few page faults instead of one per 4 KiB. A block
// holding no whole aligned huge page is left alone. Only a hint: nothing changes in the block,
// failures are ignored.
void adviseHugePages(void* block, std::size_t bytes);

}  // namespace QUtils::platform
