/*
 * Answers the subcommands that only print, writing to the stream the caller passes. Each branch
 * produces its text first and then goes through write_out, so a rendering or key failure is
 * returned with nothing written, and an output failure becomes the command's outcome.
 */
#include "tarnwick/one_shot.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "config/render.h"
#include "qmk_logger/log.h"
#include "tarnwick/nkey_output.h"

namespace tarnwick {
namespace {

constexpr const char* kTarget = "tarnwick";

// Writes all of it and flushes it: a short write, or a failure at the flush, is the command's
// failure, so that a script never takes a missing or cut-off output for the real one.
MainError write_out(std::FILE* out, const std::string& text) {
  // Cleared so that a value left by an earlier call is not reported as the cause of this failure.
  errno = 0;
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), out);
  // The flush is part of the test because fwrite may only fill the buffer; a full disk can then
  // show up first in fflush.
  if (written == text.size() && std::fflush(out) == 0 && std::ferror(out) == 0) {
    return MainError::success();
  }
  // EIO stands in when the failure left errno at zero, as when only the stream's error flag was
  // already set.
  const int cause = errno != 0 ? errno : EIO;
  // The error flag is sticky: left set, it would make the ferror test fail for a later write to
  // this stream.
  std::clearerr(out);
  return MainError::output(std::strerror(cause));
}

MainError print_text(const std::expected<std::string, config::ConversionError>& text,
                     std::FILE* out) {
  if (!text) return MainError::config_conversion(text.error());
  return write_out(out, *text + "\n");
}

MainError generate_nkey(config::KeyPairType type, std::FILE* out) {
  auto pair = nats_client::create_nkey(type);
  if (!pair) return MainError::generate_nkey(pair.error().display());
  return write_out(out, nkey_output(*pair, isatty(fileno(out)) == 1));
}

}  // namespace

std::optional<MainError> serve_one_shot(const config::Config& config,
                                        const config::Subcommand& subcommand, std::FILE* out) {
  if (const auto* example = std::get_if<config::ExampleConfig>(&subcommand)) {
    return print_text(config::render(config::example_config(), example->format), out);
  }
  if (const auto* print = std::get_if<config::PrintConfig>(&subcommand)) {
    // Uses the redacting renderer because this is the loaded configuration, not the example.
    return print_text(config::render_redacted(config, print->format), out);
  }
  if (const auto* nkey = std::get_if<config::GenerateNkey>(&subcommand)) {
    return generate_nkey(nkey->keypair_type, out);
  }
  if (std::holds_alternative<config::GenerateGuid>(subcommand)) {
    return write_out(out, boost::uuids::to_string(boost::uuids::random_generator()()) + "\n");
  }
  if (std::holds_alternative<config::ServiceRun>(subcommand)) {
    QMK_WARN(kTarget, "The 'service-run' command is deprecated and can be omitted.");
  }
  // Reached after the service-run warning and for alternatives not tested above.
  return std::nullopt;
}

}  // namespace tarnwick
