#pragma once

#include <cstdint>

namespace tarnwick::qmk_logger {

// A small number per thread, stable for the thread's life: 1 for the main thread, then 2, 3, ...
// in the order other threads first ask.
std::uint32_t thread_number();

}  // namespace tarnwick::qmk_logger
