# Warnings, bit-exact floating point and the sanitizer configurations, for every target.
add_compile_options(-Wall -Wextra -ffp-contract=off)

# float-cast-overflow is not in GCC's "undefined" set (clang's has it).
if(QUTILS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
endif()

if(QUTILS_TSAN)
  if(QUTILS_SANITIZE OR QUTILS_FUZZ)
    message(FATAL_ERROR "QUTILS_TSAN cannot be combined with QUTILS_SANITIZE or QUTILS_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(QUTILS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUTILS_FUZZ needs clang")
  endif()
  if(NOT QUTILS_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  endif()
  # The library and tests get coverage instrumentation; only fuzz targets link the fuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Sanitizer reports need file and line only; full debug info costs the checking builds a fifth of
# their compile time.
# lld links their many test programs in a fraction of ld.bfd's time; one thread each, as the build
# runs many links side by side (a fifth less work per link than lld's own threads).
if((QUTILS_SANITIZE OR QUTILS_TSAN OR QUTILS_FUZZ) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-gline-tables-only)
  find_program(QUTILS_LLD ld.lld)
  if(QUTILS_LLD)
    add_link_options(-fuse-ld=lld -Wl,--threads=1)
  endif()
endif()
