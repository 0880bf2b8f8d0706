# The OpenCL kernel source goes into grainwashlib as a generated table holding it scrambled
# (embed/scramblefile.cpp); the .cl file stays the readable original. Also the kernel's lint.
add_executable(grainwash_scramblefile ${CMAKE_CURRENT_LIST_DIR}/scramblefile.cpp)
set(grainwash_kernel_source ${CMAKE_CURRENT_SOURCE_DIR}/src/ocl/denoiser_kernel.cl)
set(grainwash_generated_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(grainwash_kernel_table ${grainwash_generated_dir}/denoiser_kernel_cl.cpp)
add_custom_command(OUTPUT ${grainwash_kernel_table}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${grainwash_generated_dir}
                   COMMAND grainwash_scramblefile ${grainwash_kernel_source} ${grainwash_kernel_table}
                   DEPENDS grainwash_scramblefile ${grainwash_kernel_source}
                   COMMENT "Scrambling denoiser_kernel.cl into the embedded file table"
                   VERBATIM)
target_sources(grainwashlib PRIVATE ${grainwash_kernel_table})
# The OpenCL checks print source paths relative to the tree, never the build machine's (also when a
# compiler launcher such as ccache hands the compiler paths relative to the build folder).
file(RELATIVE_PATH grainwash_tree_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" grainwash_tree_from_build "${grainwash_tree_from_build}")
target_compile_options(grainwashlib PRIVATE -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
                                            -fmacro-prefix-map=${grainwash_tree_from_build}/=)

if(QUTILS_BUILD_TESTS)
  # OpenCL C 1.2 syntax check of the kernel file; skipped (77) where clang-14 is missing.
  add_test(NAME grainwash_kernel_lint
           COMMAND sh -c "command -v clang-14 >/dev/null 2>&1 || exit 77; exec clang-14 -x cl -cl-std=CL1.2 -fsyntax-only -Xclang -finclude-default-header \"$0\""
                   ${grainwash_kernel_source})
  set_tests_properties(grainwash_kernel_lint PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# The host kernels compile the kernel file as C++; its OpenCL pragma means nothing there.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/ocl/denoisekernel.cpp PROPERTIES
                            COMPILE_OPTIONS -Wno-unknown-pragmas OBJECT_DEPENDS ${grainwash_kernel_source})
