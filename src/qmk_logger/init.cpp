#include "qmk_logger/init.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "qmk_logger/colour.h"
#include "qmk_logger/console_channel.h"
#include "qmk_logger/dispatcher.h"
#include "qmk_logger/file_output.h"
#include "qmk_logger/filter.h"
#include "qmk_logger/journal_output.h"
#include "qmk_logger/otel_output.h"

namespace tarnwick::qmk_logger {

namespace {

[[noreturn]] void fatal(std::string_view message) {
  write_all(2, std::string(message) + "\n");
  std::abort();
}

Filter global_filter(const std::optional<std::string>& text) {
  if (text) {
    // The configuration reader already refused texts that do not parse; this only guards.
    if (auto parsed = parse_filter(*text)) return std::move(*parsed);
  }
  // The result is dereferenced unchecked, so the default filter text must stay one that parses.
  return *parse_filter(kDefaultFilter);
}

ChannelEntry console_entry(const ConsoleConfig& console) {
  if (console.level == Level::Off) return ChannelEntry{};
  // The check looks at standard error, once.
  const bool colours = console_colours(process_env, isatty(2) == 1);
  LineStyle style{!console.without_time, true, colours};
  return ChannelEntry{console.level, std::make_unique<ConsoleChannel>(style, 1)};
}

}  // namespace

Guard::Guard(std::vector<std::unique_ptr<GuardSlot>> slots) : slots_(std::move(slots)) {
  std::erase(slots_, nullptr);
}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    shut_down();
    slots_ = std::move(other.slots_);
  }
  return *this;
}

Guard::~Guard() { shut_down(); }

bool Guard::holds(std::string_view name) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [name](const auto& slot) { return slot->name() == name; });
}

void Guard::shut_down() {
  for (auto& slot : slots_) {
    slot->shutdown();
    slot.reset();
  }
  slots_.clear();
}

Guard init(Config config) {
  std::vector<ChannelEntry> channels;
  // Console and journal are always in the list (perhaps empty); file and OpenTelemetry only
  // when they exist.
  channels.push_back(console_entry(config.console));
  channels.push_back(make_journal_entry(config.journald));
  std::vector<std::unique_ptr<GuardSlot>> slots;
  // In the order of the shutdown as well as of the channels.
  std::optional<Output> outputs[] = {make_file_output(config.file), make_otel_output(config.otel)};
  for (std::optional<Output>& output : outputs) {
    if (!output) continue;
    channels.push_back(std::move(output->entry));
    slots.push_back(std::move(output->slot));
  }
  if (!install(
          std::make_unique<Dispatcher>(global_filter(config.global_filter), std::move(channels)))) {
    fatal("setting default subscriber failed");
  }
  return Guard(std::move(slots));
}

void flush(std::chrono::milliseconds timeout) {
  // The timeout becomes one fixed point on the steady clock, which changes to the system time do
  // not shift.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Before anything is installed there is nothing to flush, and the call returns at once.
  if (const Dispatcher* dispatcher = installed_dispatcher()) dispatcher->flush(deadline);
}

}  // namespace tarnwick::qmk_logger
