// A small program for the journal tests, where the process-wide dispatcher matters:
//
//   qmk_logger_journal_program init
//     initialises logging with the journal at info (on a host whose journal socket is missing or
//     present) and logs one event, which the console shows.
//   qmk_logger_journal_program dispatch <socket path>
//     installs a dispatcher whose only channel is the journal at <socket path>, at info, and logs
//     inside spans of different levels.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qmk_logger/dispatcher.h"
#include "qmk_logger/filter.h"
#include "qmk_logger/init.h"
#include "qmk_logger/journal_output.h"
#include "qmk_logger/log.h"

namespace {

constexpr std::string_view kTarget = "journal::test";

int init_scenario() {
  tarnwick::qmk_logger::Config config;
  config.console.level = tarnwick::qmk_logger::Level::Info;
  config.journald =
      tarnwick::qmk_logger::JournaldConfig{tarnwick::qmk_logger::Level::Info, "TARNWICK"};
  tarnwick::qmk_logger::Guard guard = tarnwick::qmk_logger::init(config);
  QMK_INFO(kTarget, "After init");
  return 0;
}

int dispatch_scenario(std::string_view path) {
  std::vector<tarnwick::qmk_logger::ChannelEntry> channels;
  channels.push_back(tarnwick::qmk_logger::make_journal_entry(
      tarnwick::qmk_logger::JournaldConfig{tarnwick::qmk_logger::Level::Info, "QMK"}, path));
  if (!channels.back().channel) return 3;
  auto filter = tarnwick::qmk_logger::parse_filter("trace,h2=error");
  if (!filter) return 4;
  if (!tarnwick::qmk_logger::install(std::make_unique<tarnwick::qmk_logger::Dispatcher>(
          std::move(*filter), std::move(channels)))) {
    return 5;
  }
  QMK_DEBUG(kTarget, "Not shown");
  QMK_INFO("h2::codec", "Not shown either");
  tarnwick::qmk_logger::Span shown =
      QMK_SPAN(tarnwick::qmk_logger::Level::Info, kTarget, "process_effect",
               tarnwick::qmk_logger::field("job_id", 3));
  tarnwick::qmk_logger::Span hidden = QMK_SPAN(tarnwick::qmk_logger::Level::Debug, kTarget,
                                               "detail", tarnwick::qmk_logger::field("depth", 1));
  {
    auto a = shown.enter();
    auto b = hidden.enter();
    QMK_WARN(kTarget, "Inside", tarnwick::qmk_logger::field("host", "db1"));
  }
  QMK_ERROR(kTarget, "Last");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view scenario = argv[1];
  if (scenario == "init") return init_scenario();
  if (scenario == "dispatch" && argc == 3) return dispatch_scenario(argv[2]);
  return 2;
}
