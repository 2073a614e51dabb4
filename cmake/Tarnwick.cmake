# Shared build helpers for every component.

# Our own code is held to a warning-free standard; generated and third-party code is not.
function(tarnwick_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

# tarnwick_component(<name> SOURCES ... [DEPS ...])
# One static library per component, named after it; headers are included as "<name>/header.h"
# from src/.
function(tarnwick_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tarnwick_warnings(${name})
endfunction()

# tarnwick_test(<name> SOURCES ... [DEPS ...] [INTEGRATION] [LABEL <label>] [TIMEOUT <s>])
# A GoogleTest executable registered with CTest. Unit tests carry the label "unit" and run again
# under the sanitizers; integration tests (real servers, real binary) carry "integration". LABEL
# names a suite of its own instead (the fault suite, "fault", which CI runs apart from the rest).
function(tarnwick_test name)
  cmake_parse_arguments(ARG "INTEGRATION" "TIMEOUT;LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                                             ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  tarnwick_warnings(${name})
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  elseif(ARG_INTEGRATION)
    set(label integration)
  else()
    set(label unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT})
endfunction()
