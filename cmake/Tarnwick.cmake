# Shared build helpers for every component.

# Our own code is held to a warning-free standard; generated and third-party code is not. The
# warnings fail the build only with TARNWICK_WERROR (CI and developers): another compiler or
# library version may warn where ours does not, and a packager's build must not fail on that.
function(tarnwick_warnings target)
  if(TARNWICK_WERROR)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
    # g++ 12 at -O3 reports an overlap in libstdc++'s char_traits.h for some `"text" + string`
    # it inlines, a fault of that compiler and not of the code; there it stays a warning.
    target_compile_options(${target} PRIVATE
      $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:-Wno-error=restrict>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  endif()
endfunction()

# A library name in a DEPS list that is no target would only show at link time, as a missing
# "-l<name>"; every such name is kept here and checked once the whole tree is configured.
set(TARNWICK_NOT_TARGETS ${CMAKE_DL_LIBS})

function(tarnwick_expect_targets user)
  foreach(dep IN LISTS ARGN)
    if(NOT dep MATCHES "::" AND NOT dep IN_LIST TARNWICK_NOT_TARGETS)
      set_property(GLOBAL APPEND PROPERTY TARNWICK_EXPECTED_TARGETS "${user}>${dep}")
    endif()
  endforeach()
endfunction()

function(tarnwick_check_targets)
  get_property(pairs GLOBAL PROPERTY TARNWICK_EXPECTED_TARGETS)
  foreach(pair IN LISTS pairs)
    string(REPLACE ">" ";" parts "${pair}")
    list(GET parts 0 user)
    list(GET parts 1 dep)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${user} depends on ${dep}, which is no target of this build")
    endif()
  endforeach()
endfunction()

# tarnwick_component(<name> SOURCES ... [DEPS ...])
# One static library per component, named after it; headers are included as "<name>/header.h"
# from src/.
function(tarnwick_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tarnwick_expect_targets(${name} ${ARG_DEPS})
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
  tarnwick_expect_targets(${name} ${ARG_DEPS})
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
