#pragma once
// QUTILS_CLONES("avx2", "default") compiles a function once per instruction set, picked at run
// time by an ifunc resolver. Those resolvers run before ThreadSanitizer's runtime is set up, so
// builds with it (and compilers or targets without clones) keep the one plain version.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUTILS_NO_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(QUTILS_NO_CLONES)
#define QUTILS_NO_CLONES 1
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(QUTILS_NO_CLONES)
#define QUTILS_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define QUTILS_CLONES(...)
#endif
