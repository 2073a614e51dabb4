# Writes the source revision of the tree at SOURCE_DIR to OUTPUT, run as a script at every build;
# touches the file only when the revision or the state of the tree changed, so that an unchanged
# tree relinks nothing.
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

namespace tarnwick {
std::string_view source_revision() { return "@revision@"; }
std::string_view revision_suffix() { return "@suffix@"; }
}  // namespace tarnwick
]=] @ONLY)
