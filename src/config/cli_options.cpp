#include "config/cli_options.h"

// The tables below name only the fields each entry sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnwick::config {
namespace {

// Section titles for the help. They are constants because the option entries keep only views of
// them. An option without a title, such as --name, goes with the options that have no heading.
constexpr std::string_view kNats = "NATS Configuration";
constexpr std::string_view kMomo = "Momo Configuration";
constexpr std::string_view kLogging = "Logging";
constexpr std::string_view kObservability = "Observability";

// The names offered for the level options. The list does not restrict input: parse_level in the
// parser does that, so a new level has to be added in both places.
std::vector<PossibleValue> levels() {
  return {{"trace", ""}, {"debug", ""}, {"info", ""}, {"warn", ""}, {"error", ""}, {"off", ""}};
}

std::vector<PossibleValue> booleans() { return {{"true", ""}, {"false", ""}}; }

// Built once and kept, since the option table holds views.
std::string_view global_filter_long_help() {
  static const std::string text =
      "A filter applied to all logs.\n"
      "\n"
      "The syntax of the filter directives is described in the documentation at " +
      std::string(kManualAddress);
  return text;
}

// The order of the calls matters twice: it is the order of the help, and parse_command_line
// converts values in this order, so with two bad values the one listed first here is reported.
// Each text must be a literal or otherwise live as long as the program, since the entries hold
// views. Fields in an entry must follow the order of OptionSpec, as designated initializers
// require.
std::vector<OptionSpec> make_global_options() {
  std::vector<OptionSpec> options;
  auto add = [&options](OptionSpec spec) { options.push_back(std::move(spec)); };

  add({.id = "id",
       .long_name = "id",
       .value_name = "ID",
       .help = "Persistent ID of the probe itself"});
  // The long name is also listed in kSecretOptions and the letter k is written out in
  // shown_argument, both in the parser. Renaming either here without changing it there would let
  // error reports show the key.
  add({.id = "access_key",
       .long_name = "access-key",
       .short_name = 'k',
       .value_name = "ACCESS_KEY",
       .help = "Access key to validate for VELK core"});
  add({.id = "name",
       .long_name = "name",
       .value_name = "NAME",
       .help = "Human-readable name of the probe"});
  // The one global option that does not become a key in the command-line layer; load_config passes
  // it to the loader separately.
  add({.id = "config",
       .long_name = "config",
       .value_name = "CONFIG",
       .help = "Path to the configuration file"});
  add({.id = "max_scheduling_delay",
       .long_name = "max-scheduling-delay",
       .value_name = "MAX_SCHEDULING_DELAY",
       .help = "Maximum random deviation in scheduling time (in seconds). Useful for reducing "
               "spike system load. Set to '0' to disable"});
  add({.id = "heartbeat_interval",
       .long_name = "heartbeat-interval",
       .value_name = "HEARTBEAT_INTERVAL",
       .help = "Interval (seconds) in which heartbeat messages are sent to the NATS server"});
  // Hidden only takes the option out of the help. It is registered and stored like the others, and
  // it needs an explicit value because its arity is the default, One.
  add({.id = "slim",
       .long_name = "slim",
       .value_name = "SLIM",
       .help = "Slim mode",
       .hidden = true,
       .possible_values = booleans()});

  // The value can contain a password, so parse_command_line sends it through hide_url_password
  // before quoting it in an error.
  add({.id = "nats-url",
       .long_name = "nats-url",
       .value_name = "nats-url",
       .help = "Url to the NATS server of the form `[<nats|tls>://]<address>[:<port>]`",
       .long_help = "Url to the NATS server of the form `[<nats|tls>://]<address>[:<port>]`.\n"
                    "\n"
                    "If no schema is provided `tls://` is assumed and if no port is supplied "
                    "port 23561 is set.",
       .heading = kNats});
  // This entry and the next three are looked up by id in parse_command_line, where the rules for
  // combining them are set. Changing one of these ids makes that lookup throw on each start.
  add({.id = "nats-auth-user",
       .long_name = "nats-user",
       .value_name = "nats-auth-user",
       .help = "Username to use for authentication with the NATS server",
       .heading = kNats});
  add({.id = "nats-auth-password",
       .long_name = "nats-password",
       .value_name = "nats-auth-password",
       .help = "Password to use for authentication with the NATS server",
       .heading = kNats});
  add({.id = "nats-auth-nkey-seed",
       .long_name = "nats-nkey-seed",
       .value_name = "nats-auth-nkey-seed",
       .help = "NKey Seed to use for authentication with the NATS server",
       .heading = kNats});
  add({.id = "nats-auth-creds-file",
       .long_name = "nats-creds-file-path",
       .value_name = "nats-auth-creds-file",
       .help = "Path to credentials file to use for authentication with the NATS server",
       .heading = kNats});
  // An example of the names an option goes through: the id nats-timeout finds the setter, the user
  // types --nats-request-timeout, an error shows "--nats-request-timeout <nats-timeout>", and the
  // value ends up under the keys nats and request_timeout.
  add({.id = "nats-timeout",
       .long_name = "nats-request-timeout",
       .value_name = "nats-timeout",
       .help = "Timeout in seconds for request replies from the NATS server",
       .heading = kNats});
  add({.id = "nats-server-ca",
       .long_name = "nats-server-ca",
       .value_name = "nats-server-ca",
       .help = "Path to the CA certificate of the NATS server's certificate",
       .long_help = "Path to the CA certificate of the NATS server's certificate.\n"
                    "\n"
                    "When set only server certificates signed by this CA are trusted. If this "
                    "is not set the system's trust store is used to validate a server's "
                    "certificate.",
       .heading = kNats});
  add({.id = "nats-client-name",
       .long_name = "nats-client-name",
       .value_name = "nats-client-name",
       .help = "Name of the client which will be logged at the NATS server",
       .heading = kNats});

  add({.id = "momo-source-dir",
       .long_name = "momo-dir",
       .value_name = "momo-source-dir",
       .help = "Path to the momo directory",
       .heading = kMomo});
  // Passed on as a plain unsigned number, while the NATS timeout is held as a duration in seconds
  // on its way to the layer.
  add({.id = "momo-source-timeout",
       .long_name = "momo-timeout",
       .value_name = "momo-source-timeout",
       .help = "Timeout of the momo",
       .heading = kMomo});
  add({.id = "momo-source-channel-size",
       .long_name = "momo-channel-size",
       .value_name = "momo-source-channel-size",
       .help = "Maximum number of elements to queue",
       .heading = kMomo});

  add({.id = "file-level",
       .long_name = "file-level",
       .value_name = "file-level",
       .help = "Log level for file logs (requires \"--file-directory\" set)",
       .long_help = "Log level for file logs (requires \"--file-directory\" set).\n"
                    "\n"
                    "The option 'off' turns off file logging completely.",
       .heading = kLogging,
       .possible_values = levels()});
  add({.id = "file-directory",
       .long_name = "file-directory",
       .value_name = "DIRECTORY",
       .help = "Directory for rotated log files",
       .heading = kLogging});
  // The size is parsed to a byte count and written to the layer as text again by format_byte_size,
  // so the layer need not hold the exact spelling the user chose.
  add({.id = "file-max-size",
       .long_name = "file-max-size",
       .value_name = "MAX_SIZE",
       .help = "Size of log files when they get rotated",
       .long_help = "Size of log files when they get rotated.\n"
                    "\n"
                    "This option supports byte units like '1 kiB', and '0.5MB' but also unit "
                    "less numbers like '1000'.",
       .heading = kLogging});
  add({.id = "file-max-files-kept",
       .long_name = "file-max-files-kept",
       .value_name = "MAX_FILES_KEPT",
       .help = "Number of rotated log files kept",
       .heading = kLogging});
  add({.id = "console-level",
       .long_name = "console-level",
       .value_name = "console-level",
       .help = "Log level for the console output",
       .long_help = "Log level for the console output.\n"
                    "\n"
                    "The option 'off' turns off console logging completely",
       .heading = kLogging,
       .possible_values = levels()});
  // The only entry with an optional value. "--console-without-time" alone counts as true,
  // "--console-without-time=false" as false, and "--console-without-time=" as an empty value that
  // goes to parse_bool.
  add({.id = "console-without-time",
       .long_name = "console-without-time",
       .value_name = "console-without-time",
       .help = "Remove the timestamp from console logs",
       .long_help = "Remove the timestamp from console logs.\n"
                    "\n"
                    "Setting the flag will remove the timestamp from console log entries.",
       .heading = kLogging,
       .arity = Arity::Optional,
       .possible_values = booleans()});
  add({.id = "global-filter",
       .long_name = "global-filter",
       .value_name = "GLOBAL_FILTER",
       .help = "A filter applied to all logs",
       .long_help = global_filter_long_help(),
       .heading = kLogging});
  // Unlike console-without-time this one takes exactly one value, so it has to be given as true or
  // false and cannot stand alone.
  add({.id = "otel-enabled",
       .long_name = "otel-enabled",
       .value_name = "ENABLED",
       .help = "Enable to send open telemetry spans to a collector",
       .long_help = "Enable to send open telemetry spans to a collector.\n"
                    "\n"
                    "If enabled, the data is exported to localhost on port 4318 by default. The "
                    "export can be configured via environment variables, see "
                    "https://opentelemetry.io/docs/languages/sdk-configuration/otlp-exporter/\n"
                    "\n"
                    "Only export via HTTP is supported.",
       .heading = kLogging,
       .possible_values = booleans()});
  add({.id = "journald-level",
       .long_name = "journald-level",
       .value_name = "journald-level",
       .help = "Log level for journald logging",
       .long_help = "Log level for journald logging.\n"
                    "\n"
                    "The option 'off' turns off journald logging completely",
       .heading = kLogging,
       .possible_values = levels()});
  add({.id = "journald-field-prefix",
       .long_name = "journald-field-prefix",
       .value_name = "journald-field-prefix",
       .help = "Prefix for meta data fields for journald logging",
       .heading = kLogging});

  add({.id = "qmk-observability-endpoint-enabled",
       .long_name = "enable-observability-endpoint",
       .value_name = "qmk-observability-endpoint-enabled",
       .help = "Enables or disables the HTTP endpoint to retrieve application metrics",
       .heading = kObservability,
       .possible_values = booleans()});
  add({.id = "qmk-observability-check-interval",
       .long_name = "check-interval",
       .value_name = "qmk-observability-check-interval",
       .help = "Interval in seconds in which the process metrics are refreshed",
       .heading = kObservability});
  // The possible values are written into the long help by hand, because the custom form carries an
  // address and is not a fixed name. That form contains a space, so in a shell it must be quoted
  // to arrive as one argument.
  add({.id = "qmk-observability-interface",
       .long_name = "observability-interface",
       .value_name = "qmk-observability-interface",
       .help = "The network interface on which the server should listen",
       .long_help = "The network interface on which the server should listen.\n"
                    "\n"
                    "- localhost will bind to 127.0.0.1\n"
                    "\n"
                    "- allinterfaces will bind to 0.0.0.0\n"
                    "\n"
                    "- !custom x.x.x.x will bind to x.x.x.x\n"
                    "\n"
                    "If you configure a custom interface, make sure to use yaml syntax to "
                    "specify the interface: \"!custom 1.1.1.1\".\n"
                    "\n"
                    "[ possible values: localhost, allinterfaces, !custom]",
       .heading = kObservability});
  // Set independently of the interface: each of the two is optional and is written to the layer by
  // itself.
  add({.id = "qmk-observability-port",
       .long_name = "observability-port",
       .value_name = "qmk-observability-port",
       .help = "The port on which the server will listen",
       .heading = kObservability});
  return options;
}

std::vector<SubcommandSpec> make_subcommands() {
  // Copied into both subcommands that print a configuration. Its id is part of the parser's
  // storage key, as in "print-config/format", and the parser also looks the option up by it. The
  // default named here is only shown; the value really used when none is given is
  // ConfigFormat::Yaml in parse_command_line, so the two must be changed together.
  const PositionalSpec format{
      .id = "format",
      .value_name = "FORMAT",
      .help = "The format the config should be printed in",
      .possible_values = {{"dotenv", "Format for .env file"}, {"yaml", "Format for .yaml file"}},
      .default_value = "yaml"};
  // Each name needs its own branch at the end of parse_command_line. A subcommand without one
  // would be accepted but leave cli.subcommand unset, as if none had been given. The user default
  // of keypair-type is likewise repeated there as KeyPairType::User.
  return {
      {.name = "example-config", .about = "Print example configuration", .positionals = {format}},
      {.name = "print-config", .about = "Print the loaded configuration", .positionals = {format}},
      {.name = "service-run",
       .about = "DEPRECATED: There is no differentiation between interactive and service anymore",
       .hidden = true},
      {.name = "generate-nkey",
       .about = "Generate a new NKey with the given keypair type",
       .hidden = true,
       .options = {{.id = "keypair_type",
                    .long_name = "keypair-type",
                    .value_name = "KEYPAIR_TYPE",
                    .default_value = "user"}}},
      {.name = "generate-guid",
       .about = "Generate a guid, for example as a valid tenant name",
       .hidden = true},
  };
}

}  // namespace

std::string long_about() {
  return "This is the configuration for the Quenmark Tarnwick for VELK.\n"
         "\n"
         "For on installation and configuration visit: " +
         std::string(kManualAddress);
}

const std::vector<OptionSpec>& global_options() {
  // Initialized once, on the first call, and never changed afterwards. The parser can therefore
  // use the ids as map keys without copying them.
  static const std::vector<OptionSpec> options = make_global_options();
  return options;
}

const std::vector<SubcommandSpec>& subcommands() {
  static const std::vector<SubcommandSpec> commands = make_subcommands();
  return commands;
}

// Compares the whole name exactly and also finds hidden subcommands, so "help service-run" works
// although the help does not list it. For "help" itself it returns null, as that command is not in
// the table; the parser tests for it separately. The pointer refers to the kept table and must not
// be freed.
const SubcommandSpec* find_subcommand(std::string_view name) {
  for (const auto& command : subcommands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace tarnwick::config
