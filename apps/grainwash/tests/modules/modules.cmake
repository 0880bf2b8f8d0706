# The fake OpenCL library the device tests load through the test-build hook: "full" exports all 88
# entry points, "cl11" leaves out the OpenCL 1.2 ones.
set(grainwash_fake_opencl_dir ${CMAKE_CURRENT_BINARY_DIR}/testmodules)
foreach(variant full cl11)
  set(module ${prefix}_fakeopencl_${variant})
  add_library(${module} MODULE ${area}/tests/modules/fakeopencl.cpp ${area}/tests/modules/fakeopenclstubs.cpp)
  if(variant STREQUAL "cl11")
    target_compile_definitions(${module} PRIVATE FAKECL_OPENCL11)
  endif()
  set_target_properties(${module} PROPERTIES PREFIX "lib" OUTPUT_NAME fakeopencl_${variant}
                        LIBRARY_OUTPUT_DIRECTORY ${grainwash_fake_opencl_dir})
  if(TARGET ${prefix}_testsupport)
    add_dependencies(${prefix}_testsupport ${module})
  endif()
endforeach()
if(TARGET ${prefix}_testsupport)
  target_compile_definitions(${prefix}_testsupport PRIVATE GRAINWASH_FAKE_OPENCL_DIR="${grainwash_fake_opencl_dir}")
  target_include_directories(${prefix}_testsupport PUBLIC ${area}/tests/modules)
endif()
