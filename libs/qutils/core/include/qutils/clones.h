#pragma once
// Code compiled for several instruction sets is picked at run time by ifunc resolvers, which run
// before ThreadSanitizer's runtime is set up: builds with it keep the one plain version.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUTILS_NO_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(QUTILS_NO_CLONES)
#define QUTILS_NO_CLONES 1
#endif
