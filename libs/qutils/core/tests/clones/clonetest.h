// Runs a test's work on each clone of a QUTILS_CLONES function (and of the Exif scan's hand-picked
// versions) and checks that every clone gives the default clone's bytes. Each clone runs in a child
// process of the test program whose processor features are cut down until the ifunc resolvers pick
// it; the shipped programs keep their own choice. Programs using it say "// test-clones: 1".
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

namespace QUtilsTest {

// `clones` are the instruction sets the function is built for, as QUTILS_CLONES names them
// ("avx512f", "avx2", "default"; "avx512bw", "sse2" for the Exif scan). `produce` runs the work and
// answers its result as bytes. A clone this processor cannot run is reported as not run, by name.
void expectClonesGiveTheDefaultBytes(const char* function, std::initializer_list<const char*> clones,
                                     const std::function<std::string()>& produce);

// Appends the bytes of n values (floats, doubles, ...) to a result.
template <class T>
void appendBytes(std::string& out, const T* values, std::size_t n) {
  out.append(reinterpret_cast<const char*>(values), n * sizeof(T));
}

}  // namespace QUtilsTest
