/*
 * Names events and converts between the completions of plug-in calls and the wider set of event
 * kinds. Both conversions add or subtract one offset, so they depend on the two enums listing the
 * completions in the same order.
 */
#include "momo_source/instance/event.h"

namespace tarnwick::momo_source::instance {

namespace {
// The seven commands take the values 0 to 6, so the offset is 7: ScanFinished is 4 as a completion
// and 4 + 7 = 11 as an event kind. A new command must go before CreationSucceeded, and a new
// completion at the same place in both enums.
constexpr int kFirstCompletion = static_cast<int>(EventKind::CreationSucceeded);
}

const char* name(OperationCompleted completed) {
  return name(static_cast<EventKind>(kFirstCompletion + static_cast<int>(completed)));
}

const char* name(EventKind kind) {
  switch (kind) {
    case EventKind::Create:
      return "Create";
    case EventKind::Simulate:
      return "Simulate";
    case EventKind::Scan:
      return "Scan";
    case EventKind::Destroy:
      return "Destroy";
    case EventKind::ScanPaused:
      return "ScanPaused";
    case EventKind::MetaScan:
      return "MetaScan";
    case EventKind::Check:
      return "Check";
    case EventKind::CreationSucceeded:
      return "CreationSucceeded";
    case EventKind::CreationFailed:
      return "CreationFailed";
    case EventKind::DestructionSucceeded:
      return "DestructionSucceeded";
    case EventKind::DestructionFailed:
      return "DestructionFailed";
    case EventKind::ScanFinished:
      return "ScanFinished";
    case EventKind::MetaScanFinished:
      return "MetaScanFinished";
    case EventKind::CheckFinished:
      return "CheckFinished";
    case EventKind::Timeout:
      return "Timeout";
  }
  return "?";
}

Event Event::completed(OperationCompleted c) {
  return {static_cast<EventKind>(kFirstCompletion + static_cast<int>(c)), std::nullopt};
}

std::optional<OperationCompleted> Event::completion() const {
  const int k = static_cast<int>(kind);
  // Anything below the offset is a command; Timeout, at 14, gives 14 - 7 = 7.
  if (k < kFirstCompletion) return std::nullopt;
  return static_cast<OperationCompleted>(k - kFirstCompletion);
}

std::string Event::debug() const {
  std::string out = name(kind);
  if (settings) out += "(" + settings->debug() + ")";
  return out;
}

}  // namespace tarnwick::momo_source::instance
