/*
 * Renders an element as text, giving the number of its bytes instead of their contents.
 */
#include "publisher_queue/packed_element.h"

#include <fmt/format.h>

namespace tarnwick::publisher_queue {

std::string debug(const PackedElement& element) {
  return fmt::format("PackedElement {{ job_id: {}, bytes: {} }}", element.job_id,
                     element.bytes.size());
}

}  // namespace tarnwick::publisher_queue
