/*
 * Sets up logging for the process and winds it down. The configuration becomes a list of channels,
 * which goes with the filter into one installed dispatcher, while the parts that need an orderly
 * end go into the guard returned to the caller. Ending the guard shuts those parts down; a flush
 * instead goes through the installed dispatcher and needs no guard.
 */
#include "qmk_logger/init.h"

#include <unistd.h>

#include <cstdlib>

#include "qmk_logger/colour.h"
#include "qmk_logger/console_channel.h"
#include "qmk_logger/dispatcher.h"
#include "qmk_logger/file_output.h"
#include "qmk_logger/filter.h"
#include "qmk_logger/journal_output.h"
#include "qmk_logger/otel_output.h"

namespace qmk_logger {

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

Guard::Guard(std::unique_ptr<GuardSlot> file_writer, std::unique_ptr<GuardSlot> tracer_provider)
    : file_writer_(std::move(file_writer)), tracer_provider_(std::move(tracer_provider)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The outputs held so far are shut down before they are replaced; the move alone would destroy
    // their slots without calling shutdown(). The test above keeps a self-move from ending live
    // outputs.
    shut_down();
    file_writer_ = std::move(other.file_writer_);
    tracer_provider_ = std::move(other.tracer_provider_);
  }
  return *this;
}

Guard::~Guard() { shut_down(); }

void Guard::shut_down() {
  // Moved-from and default guards hold null here and do nothing, and the reset makes a repeated
  // call harmless.
  if (file_writer_) {
    file_writer_->shutdown();
    file_writer_.reset();
  }
  if (tracer_provider_) {
    tracer_provider_->shutdown();
    tracer_provider_.reset();
  }
}

Guard init(Config config) {
  std::vector<ChannelEntry> channels;
  // Console and journal are always in the list (perhaps empty); file and OpenTelemetry only
  // when they exist.
  channels.push_back(console_entry(config.console));
  channels.push_back(make_journal_entry(config.journald));
  std::unique_ptr<GuardSlot> file_writer;
  if (auto file = make_file_output(config.file)) {
    channels.push_back(std::move(file->entry));
    // The entry goes to the dispatcher and the slot to the guard, so the two are owned separately
    // from here on.
    file_writer = std::move(file->slot);
  }
  std::unique_ptr<GuardSlot> tracer_provider;
  if (auto otel = make_otel_output(config.otel)) {
    channels.push_back(std::move(otel->entry));
    tracer_provider = std::move(otel->slot);
  }
  if (!install(
          std::make_unique<Dispatcher>(global_filter(config.global_filter), std::move(channels)))) {
    fatal("setting default subscriber failed");
  }
  return Guard(std::move(file_writer), std::move(tracer_provider));
}

void flush(std::chrono::milliseconds timeout) {
  // The timeout becomes one fixed point on the steady clock, which changes to the system time do
  // not shift.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Before anything is installed there is nothing to flush, and the call returns at once.
  if (const Dispatcher* dispatcher = installed_dispatcher()) dispatcher->flush(deadline);
}

}  // namespace qmk_logger
