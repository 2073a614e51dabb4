/*
 * Checks that the debug text of a queue element gives the job id and the payload's length, not its
 * bytes.
 */
#include "publisher_queue/packed_element.h"

#include <gtest/gtest.h>

namespace tarnwick::publisher_queue {
namespace {

TEST(PackedElement, DebugShowsThePayloadByItsLengthOnly) {
  EXPECT_EQ(debug(PackedElement{7, {0x73, 0x65, 0x63}}), "PackedElement { job_id: 7, bytes: 3 }");
  EXPECT_EQ(debug(PackedElement{-1, {}}), "PackedElement { job_id: -1, bytes: 0 }");
}

}  // namespace
}  // namespace tarnwick::publisher_queue
