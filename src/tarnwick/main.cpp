#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "qmk_logger/init.h"
#include "tarnwick/program.h"

int main(int argc, char** argv) {
  // A closed standard output (a pipe whose reader went away) must not kill the process; the
  // writes report the failure instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = tarnwick::main::run(args);
  qmk_logger::flush(std::chrono::milliseconds(1000));
  // Process-wide singletons are never destroyed: plug-in threads may still run.
  std::_Exit(status);
}
