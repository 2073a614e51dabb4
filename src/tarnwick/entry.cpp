/*
 * Turns the argument list into an exit status: the command line is parsed, the configuration
 * loaded, a runtime built, and the start-up coroutine run on it to its end. Configuration failures
 * and start-up outcomes travel as MainError values and become a status through report; parse exits
 * and runtime failures write their own text and return directly. The printing subcommands share
 * write_out, which flushes after each text.
 */
#include "tarnwick/entry.h"

#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "config/cli_load.h"
#include "config/cli_parse.h"
#include "config/render.h"
#include "qmk_logger/init.h"
#include "qmk_logger/log.h"
#include "runtime/runtime.h"
#include "tarnwick/nkey.h"
#include "tarnwick/start_up.h"

namespace tarnwick::main {
namespace {

constexpr const char* kTarget = "tarnwick";

// Writes all of it; a closed or full output is not worth a crash, so failures are dropped.
void write_out(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

MainError print_text(const std::expected<std::string, config::ConversionError>& text,
                     std::FILE* out) {
  if (!text) return MainError::config_conversion(text.error());
  write_out(out, *text + "\n");
  return MainError::success();
}

MainError generate_nkey(cli::KeyPairType type, std::FILE* out) {
  auto pair = create_nkey(type);
  if (!pair) return MainError::generate_nkey(pair.error().display());
  // The stream itself is asked, so output redirected to a file or a pipe makes isatty return 0 and
  // passes false.
  write_out(out, nkey_output(*pair, isatty(fileno(out)) == 1));
  return MainError::success();
}

}  // namespace

std::optional<MainError> serve_one_shot(const config::Config& config,
                                        const cli::Subcommand& subcommand, std::FILE* out) {
  if (const auto* example = std::get_if<cli::ExampleConfig>(&subcommand)) {
    return print_text(config::render(config::example_config(), example->format), out);
  }
  if (const auto* print = std::get_if<cli::PrintConfig>(&subcommand)) {
    // The loaded configuration goes through the redacting renderer; only the built-in example goes
    // through the plain one.
    return print_text(config::render_redacted(config, print->format), out);
  }
  if (const auto* nkey = std::get_if<cli::GenerateNkey>(&subcommand)) {
    return generate_nkey(nkey->keypair_type, out);
  }
  if (std::holds_alternative<cli::GenerateGuid>(subcommand)) {
    write_out(out, boost::uuids::to_string(boost::uuids::random_generator()()) + "\n");
    return MainError::success();
  }
  // There is no return in this branch: after the warning, control falls through to the empty
  // result.
  if (std::holds_alternative<cli::ServiceRun>(subcommand)) {
    QMK_WARN(kTarget, "The 'service-run' command is deprecated and can be omitted.");
  }
  return std::nullopt;
}

// Both parameters are taken by value so that the coroutine frame owns them; references could
// dangle once the coroutine is suspended.
boost::asio::awaitable<std::optional<MainError>> async_main(config::Config config,
                                                            cli::Subcommand subcommand) {
  MainError outcome = co_await start_up_and_run(std::move(config), std::move(subcommand));
  co_return outcome;
}

int run(const std::vector<std::string>& args) {
  auto parsed = cli::parse_command_line(args);
  if (!parsed) {
    const cli::ParseExit& exit = parsed.error();
    write_out(stdout, exit.out);
    write_out(stderr, exit.err);
    return exit.status;
  }
  cli::Cli command_line = std::move(*parsed);
  cli::Subcommand subcommand = cli::take_subcommand(command_line);

  auto loaded = cli::load_config(command_line);
  // A configuration that does not load ends with status 3, whereas a runtime that cannot be built
  // ends with 1.
  if (!loaded) return report(MainError::config(loaded.error()));

  // One thread with slim, one per core otherwise.
  auto built = runtime::Runtime::build(loaded->probe.slim);
  if (!built) {
    write_out(stderr, built.error().display() + "\n");
    return 1;
  }
  runtime::Runtime& rt = **built;
  // The slim setting has to be read before this line, because the configuration is moved out of
  // `loaded` here.
  auto outcome = rt.block_on(async_main(std::move(*loaded), std::move(subcommand)));
  // Tasks still running are dropped with the runtime, before the outcome is reported.
  rt.shutdown();
  if (!outcome) {
    write_out(stderr,
              "tarnwick: the start-up ended unexpectedly (" + outcome.error().display() + ")\n");
    return 1;
  }
  if (*outcome) return report(**outcome);

  write_out(stderr, std::string(kRunPhaseMissing) + "\n");
  return 1;
}

}  // namespace tarnwick::main
