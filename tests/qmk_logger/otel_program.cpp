// A small program for the OpenTelemetry tests: initialises logging with only the OpenTelemetry
// channel (the console off) from the process environment, logs a span with an event inside and
// one outside, and drops the guard.
//
//   qmk_logger_otel_program

#include <cstdio>

#include "qmk_logger/init.h"
#include "qmk_logger/log.h"

int main() {
  tarnwick::qmk_logger::Config config;
  config.console.level = tarnwick::qmk_logger::Level::Off;
  config.otel.enabled = true;
  tarnwick::qmk_logger::Guard guard = tarnwick::qmk_logger::init(config);
  std::printf("tracer_provider=%d\n", guard.holds("tracer provider") ? 1 : 0);
  std::fflush(stdout);
  {
    tarnwick::qmk_logger::Span job =
        QMK_SPAN(tarnwick::qmk_logger::Level::Info, "probe::jobs", "process_job",
                 tarnwick::qmk_logger::field("job_id", 3));
    auto entered = job.enter();
    {
      tarnwick::qmk_logger::Span step =
          QMK_SPAN(tarnwick::qmk_logger::Level::Debug, "probe::jobs", "step");
      auto inner = step.enter();
      QMK_INFO("probe::jobs", "Inside", tarnwick::qmk_logger::field("attempt", 1));
    }
  }
  QMK_INFO("probe::jobs", "Outside");
  return 0;
}
