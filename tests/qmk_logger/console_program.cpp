// A small program for the console tests: initialises logging from its arguments and logs a
// fixed scenario, so that the tests see the real standard output of a real process.
//
//   qmk_logger_console_program <scenario> [level=<level>] [with_time] [filter=<directives>]

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qmk_logger/init.h"
#include "qmk_logger/log.h"

namespace {

constexpr std::string_view kTarget = "console::test";

void events() {
  QMK_TRACE(kTarget, "Trace message");
  QMK_DEBUG(kTarget, "Debug message");
  QMK_INFO(kTarget, "Info message");
  QMK_WARN(kTarget, "Warn message", tarnwick::qmk_logger::field("job_id", 3));
  QMK_ERROR(kTarget, "Error message", tarnwick::qmk_logger::error("error", "Failed", {"cause"}));
  QMK_WARN("h2::codec", "H2 warn");
  QMK_ERROR("h2", "H2 error");
}

void spans() {
  tarnwick::qmk_logger::Span shown =
      QMK_SPAN(tarnwick::qmk_logger::Level::Info, kTarget, "process_effect",
               tarnwick::qmk_logger::field("job_id", 3));
  tarnwick::qmk_logger::Span detail =
      QMK_SPAN(tarnwick::qmk_logger::Level::Debug, kTarget, "detail");
  auto a = shown.enter();
  auto b = detail.enter();
  QMK_INFO(kTarget, "Inside");
}

// With "warn,[outer]=trace" and the console at info: the span at debug is shown nowhere, yet the
// events inside it pass at info.
void context_span() {
  tarnwick::qmk_logger::Span outer = QMK_SPAN(tarnwick::qmk_logger::Level::Debug, kTarget, "outer");
  auto entered = outer.enter();
  QMK_INFO(kTarget, "Inside outer");
  QMK_DEBUG(kTarget, "Debug inside outer");
}

void threads() {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  // Long lines, so that an interleaving would show.
  const std::string padding(600, 'x');
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) {
        QMK_INFO(kTarget, "Line", tarnwick::qmk_logger::field("thread", t),
                 tarnwick::qmk_logger::field("i", i),
                 tarnwick::qmk_logger::display("padding", padding));
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view scenario = argv[1];
  tarnwick::qmk_logger::Config config;
  config.console.level = tarnwick::qmk_logger::Level::Info;
  config.console.without_time = true;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("level=")) {
      config.console.level = *tarnwick::qmk_logger::parse_level(arg.substr(6));
    } else if (arg == "with_time") {
      config.console.without_time = false;
    } else if (arg.starts_with("filter=")) {
      config.global_filter = std::string(arg.substr(7));
    }
  }

  tarnwick::qmk_logger::Guard guard = tarnwick::qmk_logger::init(config);
  if (scenario == "events") {
    events();
  } else if (scenario == "spans") {
    spans();
  } else if (scenario == "context_span") {
    context_span();
  } else if (scenario == "threads") {
    threads();
  } else if (scenario == "twice") {
    QMK_INFO(kTarget, "First init");
    tarnwick::qmk_logger::Guard second = tarnwick::qmk_logger::init(config);
    QMK_INFO(kTarget, "Not reached");
  } else if (scenario == "flush") {
    QMK_INFO(kTarget, "Before exit");
    tarnwick::qmk_logger::flush(std::chrono::milliseconds(500));
    std::_Exit(5);
  } else {
    return 2;
  }
  return 0;
}
