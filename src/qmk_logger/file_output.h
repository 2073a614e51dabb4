#pragma once

#include <optional>

#include "qmk_logger/config.h"
#include "qmk_logger/output.h"

namespace tarnwick::qmk_logger {

// The file channel and its writer, or nullopt when the section is absent, its level is off, or
// the writer cannot be built (then the reason is on standard error).
std::optional<Output> make_file_output(const std::optional<FileConfig>& file);

}  // namespace tarnwick::qmk_logger
