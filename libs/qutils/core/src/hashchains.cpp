#include "qutils/hashchains.h"

namespace QUtils::hashladder {

namespace {

// Each size a little more than twice the one before.
constexpr int32_t kSizes[] = {13,       29,       59,        127,       257,       521,      1049,
                              2099,     4201,     8419,      16843,     33703,     67409,    134837,
                              269683,   539389,   1078787,   2157587,   4315183,   8630387,  17260781,
                              34521589, 69043189, 138086407, 276172823, 552345671, 1104691373};
constexpr int kCount = int(sizeof(kSizes) / sizeof(kSizes[0]));

} // namespace

int32_t step(int32_t current, int direction) {
  for (int i = 0; i < kCount; ++i) {
    if (kSizes[i] != current) continue;
    int j = i + (direction > 0 ? 1 : direction < 0 ? -1 : 0);
    return j >= 0 && j < kCount ? kSizes[j] : current;
  }
  return current;
}

int resizeDirection(int32_t entries, int32_t buckets) {
  if (buckets <= 0) return 0;
  // 64-bit so that tables of more than 21 million entries do not wrap.
  int64_t load = int64_t(entries) * 100 / buckets;
  if (load > 75) return 1;
  if (load < 20 && buckets > kSmallest) return -1;
  return 0;
}

} // namespace QUtils::hashladder
