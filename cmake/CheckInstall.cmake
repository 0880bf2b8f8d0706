# Installs the build BUILD into a scratch prefix under SCRATCH and fails unless exactly the three
# programs land there, in bin/: libraries, tests and the test tools are never installed.
file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${SCRATCH} OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD} failed")
endif()
file(GLOB_RECURSE installed RELATIVE ${SCRATCH} ${SCRATCH}/*)
list(SORT installed)
file(REMOVE_RECURSE ${SCRATCH})
set(expected bin/grainwash bin/gridcal bin/irrscope)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}; expected: ${expected}")
endif()
