# Installs the build at BUILD_DIR into the fresh prefix PREFIX and checks what a package gets: the
# program, which runs from there, the C interface for module authors and the filter document.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${error}")
endif()
foreach(file IN ITEMS bin/tarnwick include/momo_c_api.h share/doc/tarnwick/filter.md)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/tarnwick --version RESULT_VARIABLE status
                OUTPUT_VARIABLE version ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR NOT version MATCHES "^tarnwick [0-9]")
  message(FATAL_ERROR "the installed program did not run: ${status} ${version} ${error}")
endif()
file(REMOVE_RECURSE ${PREFIX})
