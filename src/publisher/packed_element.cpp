/*
 * Formats a queue element as text; the doubled braces in the format string print as single ones.
 */
#include "publisher/packed_element.h"

#include <fmt/format.h>

namespace publisher {

std::string debug(const PackedElement& element) {
  return fmt::format("PackedElement {{ job_id: {}, bytes: {} }}", element.job_id,
                     element.bytes.size());
}

}  // namespace publisher
