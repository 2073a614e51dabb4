#include "momo/quote.h"

#include "qmk_logger/debug_text.h"

namespace tarnwick::momo {

std::string debug_quote(std::string_view text) { return qmk_logger::debug_quoted(text); }

std::string debug_path(const std::filesystem::path& path) {
  return qmk_logger::debug_quoted_path(path);
}

}  // namespace tarnwick::momo
