#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// The whole process for the arguments after the program name: parse the command line, load the
// configuration, build the runtime and run the start-up sequence on it. Returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace tarnwick
