#include "app/fpmode.h"

#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

void setFlushDenormalsToZero() {
#if defined(__x86_64__) || defined(__SSE__)
  // Bit 15 flush-to-zero, bit 6 denormals-are-zero. Linux threads copy this register from the
  // thread that starts them, so the engine's and OpenEXR's workers run in the same mode.
  _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
}
