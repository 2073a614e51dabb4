#include "tarnwick/program.h"

#include <cstdio>
#include <string>
#include <utility>

#include "config/cli_load.h"
#include "config/cli_parse.h"
#include "runtime/runtime.h"
#include "tarnwick/main_error.h"
#include "tarnwick/start_up.h"

namespace tarnwick {
namespace {

// Writes all of it; a closed or full output is not worth a crash, so failures are dropped.
void write_out(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  auto parsed = config::parse_command_line(args);
  if (!parsed) {
    const config::ParseExit& exit = parsed.error();
    write_out(stdout, exit.out);
    write_out(stderr, exit.err);
    return exit.status;
  }
  config::Cli command_line = std::move(*parsed);
  config::Subcommand subcommand = config::take_subcommand(command_line);

  auto loaded = config::load_config(command_line);
  if (!loaded) return report(MainError::config(loaded.error()));

  // One thread with slim, one per core otherwise.
  auto built = runtime::Runtime::build(loaded->probe.slim);
  if (!built) {
    write_out(stderr, built.error().display() + "\n");
    return 1;
  }
  runtime::Runtime& rt = **built;
  config::Config config = std::move(*loaded);
  auto outcome = rt.block_on(start_up_and_run(std::move(config), std::move(subcommand)));
  // Tasks still running are dropped with the runtime, before the outcome is reported.
  rt.shutdown();
  if (!outcome) {
    write_out(stderr,
              "tarnwick: the start-up ended unexpectedly (" + outcome.error().display() + ")\n");
    return 1;
  }
  return report(*outcome);
}

}  // namespace tarnwick
