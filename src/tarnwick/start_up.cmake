# The start-up and shutdown sequence: the signal handler, the wiring of every component, the run
# phase over the five main tasks and the orderly end of the momo source.

if(CMAKE_SCRIPT_MODE_FILE)
  # Run as a script at every build (see below): writes the revision source, and touches it only
  # when the revision or the state of the tree changed.
  execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE revision RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
    set(revision "0000000000000000000000000000000000000000")
  endif()
  # No optional locks: the build must never hold up a commit in the same tree.
  execute_process(COMMAND git -C ${SOURCE_DIR} --no-optional-locks status --porcelain
                          --untracked-files=no
                  OUTPUT_VARIABLE changes RESULT_VARIABLE status ERROR_QUIET)
  set(suffix "")
  if(NOT status EQUAL 0 OR NOT changes STREQUAL "")
    set(suffix "-dirty")
  endif()
  file(CONFIGURE OUTPUT ${OUTPUT} CONTENT [=[
#include "tarnwick/revision.h"

namespace tarnwick::main {
std::string_view source_revision() { return "@revision@"; }
std::string_view revision_suffix() { return "@suffix@"; }
}  // namespace tarnwick::main
]=] @ONLY)
  return()
endif()

set(tarnwick_revision_source ${CMAKE_CURRENT_BINARY_DIR}/generated/revision.cpp)
add_custom_target(tarnwick_revision
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${tarnwick_revision_source}
          -P ${CMAKE_CURRENT_LIST_FILE}
  BYPRODUCTS ${tarnwick_revision_source}
  COMMENT "Reading the source revision"
  VERBATIM)

tarnwick_component(tarnwick_start_up
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/program.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_phase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/start_up.cpp
    ${tarnwick_revision_source}
  DEPS tarnwick_entry tarnwick_core momo momo_source scheduler nats_client publisher probe
       monitoring_endpoint qmk_crypto qmk_logger runtime config Boost::headers)
add_dependencies(tarnwick_start_up tarnwick_revision)
list(APPEND TARNWICK_EXECUTABLE_DEPS tarnwick_start_up)
