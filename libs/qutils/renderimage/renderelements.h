// Render element ids: what a channel of a render image holds, independent of its display name.
#pragma once

namespace QUtils {

inline constexpr int kUnknownRenderElement = 1000;

// The id of the first table row whose name equals name exactly (case-sensitive), else 1000.
int renderElementId(const char* name);

}  // namespace QUtils
