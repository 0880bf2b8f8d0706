#include "core/tests/clones/cpulevel.h"

#include <cstring>

// libgcc's processor model, which the resolvers of target_clones and __builtin_cpu_supports read.
// Nothing in this file may use __builtin_cpu_supports: the compiler's own declaration of the model
// would clash with this one.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {

struct ProcessorModel {
  unsigned vendor, type, subtype;
  unsigned features[1];  // features 0 to 31
};

// Feature numbers of libgcc's (and compiler-rt's) list.
constexpr unsigned kAvx2 = 1u << 10;
constexpr unsigned kAvx512 = (1u << 15) | 0xFFF00000u;  // F, and VL to VBMI2 (20 to 31)
constexpr unsigned kAvx512Second = 0x3Cu;               // VNNI, BITALG, BF16, VP2INTERSECT (34 to 37)

struct Feature {
  const char* name;
  unsigned bit;
};
constexpr Feature kFeatures[] = {{"avx2", kAvx2}, {"avx512f", 1u << 15}, {"avx512bw", 1u << 21}};

unsigned realFeatures = 0;
const char* level = "";

}  // namespace

extern "C" {
extern ProcessorModel __cpu_model;
extern unsigned __cpu_features2;  // its first word: features 32 to 63
// The start of the stack as the kernel laid it out: argc, the arguments, a null, the environment.
extern void* __libc_stack_end;
int __real___cpu_indicator_init();
int __wrap___cpu_indicator_init();
}

namespace {

// QUTILS_TEST_CPU from the environment the program started with: the resolvers run before the C
// library (or a sanitizer) is set up, so nothing here calls it, nor code the sanitizers instrument.
__attribute__((no_sanitize("address", "undefined"))) bool startsWith(const char* text, const char* prefix,
                                                                    bool whole) {
  std::size_t i = 0;
  while (prefix[i] != 0 && text[i] == prefix[i]) ++i;
  return prefix[i] == 0 && (!whole || text[i] == 0);
}

__attribute__((no_sanitize("address", "undefined"))) const char* startLevel() {
  char** start = static_cast<char**>(__libc_stack_end);
  const long argc = *reinterpret_cast<long*>(start);
  for (char** e = start + 1 + argc + 1; *e; ++e) {
    if (!startsWith(*e, "QUTILS_TEST_CPU=", false)) continue;
    const char* value = *e + 16;
    if (startsWith(value, "avx2", true)) return "avx2";
    if (startsWith(value, "default", true)) return "default";
  }
  return "";
}

}  // namespace

// Every resolver calls this before it reads the model; the model is cut down once it is filled.
extern "C" __attribute__((no_sanitize("address", "undefined"))) int __wrap___cpu_indicator_init() {
  const int result = __real___cpu_indicator_init();
  static bool done = false;
  if (!done) {
    done = true;
    realFeatures = __cpu_model.features[0];
    level = startLevel();
    if (level[0] != 0) {
      __cpu_model.features[0] &= ~kAvx512;
      __cpu_features2 &= ~kAvx512Second;
      if (level[0] == 'd') __cpu_model.features[0] &= ~kAvx2;
    }
  }
  return result;
}

// Before the static initialisers that ask __builtin_cpu_supports, in a program without resolvers too.
__attribute__((constructor(101))) static void cutDownEarly() { __wrap___cpu_indicator_init(); }

namespace QUtilsTest {

const char* cpuLevel() {
  __wrap___cpu_indicator_init();
  return level;
}

bool processorHas(const char* feature) {
  __wrap___cpu_indicator_init();
  for (const Feature& f : kFeatures)
    if (std::strcmp(f.name, feature) == 0) return (realFeatures & f.bit) != 0;
  return false;
}

}  // namespace QUtilsTest

#else

namespace QUtilsTest {
const char* cpuLevel() { return ""; }
bool processorHas(const char*) { return false; }
}  // namespace QUtilsTest

#endif
