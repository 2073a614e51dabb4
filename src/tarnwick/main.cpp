#include <csignal>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "config/cli_secrets.h"
#include "qmk_logger/init.h"
#include "tarnwick/program.h"

int main(int argc, char** argv) {
  // A closed standard output (a pipe whose reader went away) must not kill the process; the
  // writes report the failure instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Every local user can read the argument vector in /proc for as long as the process runs;
  // the parser reads the copy, so the secrets in the original go at once.
  if (argc > 1) {
    tarnwick::config::overwrite_secrets(std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
  }
  const int status = tarnwick::run(args);
  tarnwick::qmk_logger::flush(std::chrono::milliseconds(1000));
  // Process-wide singletons are never destroyed: plug-in threads may still run.
  std::_Exit(status);
}
