// Millisecond tick count of a monotonic clock (its zero point is arbitrary).
#pragma once

#include <cstdint>

namespace QUtils::platform {

uint64_t tickCountMs();

}  // namespace QUtils::platform
