#include "nats_client/library_error.h"

#include <string>

namespace tarnwick::nats_client::detail {

Error library_error(natsStatus status, const Redactor* redactor) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string text;
  if (detail != nullptr && *detail != '\0' && last == status) {
    text = detail;
  } else {
    text = natsStatus_GetText(status);
  }
  if (redactor != nullptr) text = redactor->scrub(std::move(text));
  return Error{static_cast<int>(status), std::move(text)};
}

}  // namespace tarnwick::nats_client::detail
