// A small program for the file output tests, where the process-wide dispatcher matters:
//
//   qmk_logger_file_program init <directory>
//     initialises logging with the console and the file channel at info in <directory>, logs a
//     debug event (shown nowhere), an event inside an info span and a last event, and drops the
//     guard, which writes the file out.

#include <string_view>

#include "qmk_logger/init.h"
#include "qmk_logger/log.h"

namespace {

constexpr std::string_view kTarget = "file::test";

int init_scenario(std::string_view directory) {
  tarnwick::qmk_logger::Config config;
  config.console.level = tarnwick::qmk_logger::Level::Info;
  config.file = tarnwick::qmk_logger::FileConfig{tarnwick::qmk_logger::Level::Info,
                                                 std::string(directory), 1 << 20, 2};
  tarnwick::qmk_logger::Guard guard = tarnwick::qmk_logger::init(config);
  QMK_INFO(kTarget, "After init",
           tarnwick::qmk_logger::field("has_file", guard.holds("file writer")));
  QMK_DEBUG(kTarget, "Not shown");
  tarnwick::qmk_logger::Span span =
      QMK_SPAN(tarnwick::qmk_logger::Level::Info, kTarget, "process_effect",
               tarnwick::qmk_logger::field("job_id", 3));
  {
    auto entered = span.enter();
    QMK_WARN(kTarget, "Inside", tarnwick::qmk_logger::field("host", "db1"));
  }
  QMK_ERROR(kTarget, "Last");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "init") return init_scenario(argv[2]);
  return 2;
}
