/*
 * Turns the argument vector into a Cli, or into a ParseExit that holds the text and status to end
 * with. CLI11 splits the line and checks which options may go together, while each value stays raw
 * text; a table keyed by option id then converts that text and stores the result in the Cli. Help,
 * version and usage errors travel back through std::unexpected, so nothing is printed here. The
 * reports built here for extra arguments and refused values pass through helpers that hide
 * secrets. The option specs, the CLI11 options and the setter table must agree on ids, because a
 * failed at() lookup throws.
 */
#include "config/cli_parse.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "config/cli_help.h"
#include "config/cli_options.h"
#include "config/cli_values.h"
#include "config/nats_url.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::config {
namespace {

// Options whose values are secrets: an error report never repeats what was given for them.
constexpr std::string_view kSecretOptions[] = {"access-key", "nats-password", "nats-nkey-seed"};

// Takes the long name without its dashes: "access-key" matches, "--access-key" does not.
bool is_secret_option(std::string_view long_name) {
  return std::find(std::begin(kSecretOptions), std::end(kSecretOptions), long_name) !=
         std::end(kSecretOptions);
}

// A command-line argument as an error report may show it: the value of a secret option that
// is attached to it ("--access-key=x", "-kx") is replaced.
std::string shown_argument(std::string_view argument) {
  if (argument.starts_with("--")) {
    // The first "=" ends the name, so a value may contain more of them. In "--access-key=a=b" it
    // is at index 12, the name is the 10 characters from index 2, and the result is
    // "--access-key=<redacted>".
    const auto equals = argument.find('=');
    const std::string_view name =
        argument.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
    // Without "=" the argument carries no value, and "--access-key" alone is shown as it stands.
    if (equals != std::string_view::npos && is_secret_option(name)) {
      return std::string(argument.substr(0, equals + 1)) + "<redacted>";
    }
    if (equals != std::string_view::npos && name == "nats-url") {
      return std::string(argument.substr(0, equals + 1)) +
             config::hide_url_password(argument.substr(equals + 1));
    }
  } else if (argument.starts_with("-k") && argument.size() > 2) {
    // More than two characters means a value is attached: "-kabc" becomes "-k<redacted>", while a
    // bare "-k" falls through and is shown.
    return "-k<redacted>";
  }
  if (!qmk_logger::is_utf8(argument)) return "<invalid UTF-8>";
  return std::string(argument);
}

// Adds the "error: " prefix, the usage text and the final newline, so callers pass a message
// without any of them. The text goes to err and out stays empty.
ParseExit usage_error(const std::string& message, const std::string& usage) {
  return {
      2, {}, "error: " + message + "\n\n" + usage + "\n\nFor more information, try '--help'.\n"};
}

// Gives the long name with the value name in angle brackets, or the long name alone when the
// option has no value name. The short name is not part of it.
std::string option_display(const OptionSpec& spec) {
  std::string shown = "--" + std::string(spec.long_name);
  if (!spec.value_name.empty()) shown += " <" + std::string(spec.value_name) + ">";
  return shown;
}

std::string invalid_value(std::string_view value, const std::string& target,
                          const ValueError& error, bool secret) {
  // The reason is compared as text, so this wording must stay equal to the one the value parsers
  // hand to ValueError::because. The value itself is not quoted in this case.
  if (error.reason == "invalid UTF-8") return "invalid UTF-8 was detected in one or more arguments";
  // A value also goes through shown_argument, because it may itself look like an option: a value
  // of "--access-key=x" is still hidden.
  std::string message = "invalid value '" +
                        (secret ? std::string("<redacted>") : shown_argument(value)) + "' for '" +
                        target + "'";
  // A filled word list selects this form, since ValueError::one_of leaves the reason empty. For a
  // refused boolean the second line reads "[possible values: true, false]".
  if (!error.possible_values.empty()) {
    message += "\n  [possible values: ";
    for (std::size_t i = 0; i < error.possible_values.size(); ++i) {
      if (i != 0) message += ", ";
      message += error.possible_values[i];
    }
    message += "]";
  } else {
    message += ": " + error.reason;
  }
  return message;
}

using Setter = std::function<std::optional<ValueError>(Cli&, std::string_view)>;

// Wraps a value parser and the place its result goes.
template <typename Parse, typename Store>
Setter setter(Parse parse, Store store) {
  // Both callables are captured by copy because the returned function outlives this call in the
  // static table. The type of the parsed value stays inside the lambda, which lets parsers of
  // different types share one Setter signature.
  return [parse, store](Cli& cli, std::string_view text) -> std::optional<ValueError> {
    auto value = parse(text);
    // The store step runs only for an accepted value, so a refused one leaves the Cli as it was.
    if (!value) return value.error();
    store(cli, std::move(*value));
    return std::nullopt;
  };
}

// Accepts any text, the empty one included. Unlike parse_text it makes no UTF-8 check, as a file
// name may hold other bytes.
ValueResult<std::filesystem::path> parse_path(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

// Creates the section on first use and returns the same one afterwards, so "file-level" followed
// by "file-directory" fills one FileCli. The section stays absent when none of its options was
// given.
FileCli& file(Cli& cli) {
  if (!cli.logging.file) cli.logging.file.emplace();
  return *cli.logging.file;
}
// Same rule as file(): the first console option creates the section and later ones add to it.
ConsoleCli& console(Cli& cli) {
  if (!cli.logging.console) cli.logging.console.emplace();
  return *cli.logging.console;
}
// Same rule again, for the journald section.
JournaldCli& journald(Cli& cli) {
  if (!cli.logging.journald) cli.logging.journald.emplace();
  return *cli.logging.journald;
}

// Keys are option ids, not long names: the id is "access_key" where the long name is "access-key".
// Each global option needs a row here, or the at() call in parse_command_line throws
// std::out_of_range.
const std::map<std::string_view, Setter>& setters() {
  // Built once, on the first call. The string_view keys point at string literals and so stay valid
  // for the whole run.
  static const std::map<std::string_view, Setter> table = {
      {"id", setter(cli_parse_uuid, [](Cli& c, auto v) { c.id = v; })},
      {"access_key", setter(parse_text, [](Cli& c, auto v) { c.access_key = std::move(v); })},
      {"name", setter(parse_text, [](Cli& c, auto v) { c.name = std::move(v); })},
      {"config", setter(parse_path, [](Cli& c, auto v) { c.config = std::move(v); })},
      {"max_scheduling_delay",
       setter(parse_u64, [](Cli& c, auto v) { c.max_scheduling_delay = v; })},
      {"heartbeat_interval", setter(parse_u64, [](Cli& c, auto v) { c.heartbeat_interval = v; })},
      {"slim", setter(parse_bool, [](Cli& c, auto v) { c.slim = v; })},
      {"nats-url", setter(parse_url, [](Cli& c, auto v) { c.nats.url = std::move(v); })},
      {"nats-auth-user",
       setter(parse_text, [](Cli& c, auto v) { c.nats.authentication.user = std::move(v); })},
      {"nats-auth-password",
       setter(parse_text, [](Cli& c, auto v) { c.nats.authentication.password = std::move(v); })},
      {"nats-auth-nkey-seed",
       setter(parse_text, [](Cli& c, auto v) { c.nats.authentication.seed = std::move(v); })},
      {"nats-auth-creds-file",
       setter(parse_path, [](Cli& c, auto v) { c.nats.authentication.path = std::move(v); })},
      {"nats-timeout", setter(parse_seconds, [](Cli& c, auto v) { c.nats.request_timeout = v; })},
      {"nats-server-ca",
       setter(parse_path, [](Cli& c, auto v) { c.nats.server_ca = std::move(v); })},
      {"nats-client-name",
       setter(parse_text, [](Cli& c, auto v) { c.nats.client_name = std::move(v); })},
      {"momo-source-dir", setter(parse_path, [](Cli& c, auto v) { c.momo.dir = std::move(v); })},
      {"momo-source-timeout", setter(parse_u64, [](Cli& c, auto v) { c.momo.timeout = v; })},
      {"momo-source-channel-size",
       setter(parse_u64, [](Cli& c, auto v) { c.momo.channel_size = v; })},
      {"file-level", setter(cli_parse_level, [](Cli& c, auto v) { file(c).level = v; })},
      {"file-directory",
       setter(parse_path, [](Cli& c, auto v) { file(c).directory = std::move(v); })},
      {"file-max-size", setter(parse_byte_size, [](Cli& c, auto v) { file(c).max_size = v; })},
      {"file-max-files-kept",
       setter(parse_nonzero_size, [](Cli& c, auto v) { file(c).max_files_kept = v; })},
      {"console-level", setter(cli_parse_level, [](Cli& c, auto v) { console(c).level = v; })},
      {"console-without-time",
       setter(parse_bool, [](Cli& c, auto v) { console(c).without_time = v; })},
      {"global-filter",
       setter(parse_global_filter, [](Cli& c, auto v) { c.logging.global_filter = std::move(v); })},
      {"otel-enabled",
       setter(parse_bool, [](Cli& c, auto v) { c.logging.otel = OtelCli{.enabled = v}; })},
      {"journald-level", setter(cli_parse_level, [](Cli& c, auto v) { journald(c).level = v; })},
      {"journald-field-prefix",
       setter(parse_text, [](Cli& c, auto v) { journald(c).field_prefix = std::move(v); })},
      {"qmk-observability-endpoint-enabled",
       setter(parse_bool, [](Cli& c, auto v) { c.observability.enable_endpoint = v; })},
      {"qmk-observability-check-interval",
       setter(parse_seconds, [](Cli& c, auto v) { c.observability.process_check_interval = v; })},
      {"qmk-observability-interface",
       setter(cli_parse_interface, [](Cli& c, auto v) { c.observability.endpoint.interface = v; })},
      {"qmk-observability-port",
       setter(parse_port, [](Cli& c, auto v) { c.observability.endpoint.port = v; })},
  };
  return table;
}

// Builds the name list CLI11 expects, such as "-k,--access-key". A short name of 0 means there is
// none, which leaves just the long form.
std::string cli11_name(const OptionSpec& spec) {
  std::string name;
  if (spec.short_name != 0) name = std::string("-") + spec.short_name + ",";
  return name + "--" + std::string(spec.long_name);
}

// The parsed subcommand (or none) of the application.
CLI::App* selected(CLI::App& app) {
  // Called without arguments, get_subcommands() lists the subcommands met on the command line, not
  // those defined. require_subcommand(0, 1) limits them to one, so the front is the only
  // candidate.
  auto chosen = app.get_subcommands();
  return chosen.empty() ? nullptr : chosen.front();
}

std::string help_for(CLI::App& app, HelpMode mode) {
  CLI::App* sub = selected(app);
  if (sub == nullptr) return root_help(mode);
  // "help" is registered apart from the subcommands() table, so it must be handled before the
  // lookup there.
  if (sub->get_name() == "help") return help_command_help(mode);
  const SubcommandSpec* spec = find_subcommand(sub->get_name());
  return spec != nullptr ? subcommand_help(*spec, mode) : root_help(mode);
}

// Chooses the usage text by the same steps as help_for, so that an error inside a subcommand shows
// the usage of that subcommand.
std::string usage_for(CLI::App& app) {
  CLI::App* sub = selected(app);
  if (sub == nullptr) return root_usage();
  if (sub->get_name() == "help") return help_usage();
  const SubcommandSpec* spec = find_subcommand(sub->get_name());
  return spec != nullptr ? subcommand_usage(*spec) : root_usage();
}

// The report of an unexpected argument names only the first one, with secrets hidden.
std::string extras_message(CLI::App& app) {
  std::vector<std::string> remaining;
  // Leftovers of the chosen subcommand are looked at first, and those of the root only if it has
  // none.
  if (CLI::App* sub = selected(app)) remaining = sub->remaining();
  if (remaining.empty()) remaining = app.remaining();
  if (remaining.empty()) return "unexpected argument found";
  return "unexpected argument '" + shown_argument(remaining.front()) + "' found";
}

// Searches the global options and the options of every subcommand, whichever subcommand was
// chosen, because it runs before the line is parsed.
bool is_long_name(std::string_view name) {
  const auto named = [name](const OptionSpec& spec) { return spec.long_name == name; };
  // begin() and end() come from separate calls, so global_options() has to return the same
  // container each time. The same goes for subcommands().
  if (std::any_of(global_options().begin(), global_options().end(), named)) return true;
  return std::any_of(subcommands().begin(), subcommands().end(), [&](const SubcommandSpec& sub) {
    return std::any_of(sub.options.begin(), sub.options.end(), named);
  });
}

// "--name=" gives the option an empty value. The parser library would take the next argument
// as the value instead, so such an argument is handed over as the option and an empty value.
// Arguments after "--" are left as they are.
std::vector<std::string> with_empty_values_split(const std::vector<std::string>& args) {
  std::vector<std::string> split;
  split.reserve(args.size());
  bool options_ended = false;
  for (const auto& arg : args) {
    // Once "--" has been seen this stays true for the rest of the loop, so a later "--name=" is
    // copied unchanged.
    options_ended = options_ended || arg == "--";
    // A size above 3 leaves at least one character for the name, which rules out "--=". For
    // "--name=a=" the candidate name is "name=a", which is no option, so the argument is kept
    // whole.
    if (!options_ended && arg.size() > 3 && arg.starts_with("--") && arg.ends_with('=') &&
        is_long_name(std::string_view(arg).substr(2, arg.size() - 3))) {
      split.push_back(arg.substr(0, arg.size() - 1));
      // The empty string becomes its own argument: "--name=" and "x" turn into "--name", "" and
      // "x", and "x" is no longer taken as the value.
      split.emplace_back();
      continue;
    }
    split.push_back(arg);
  }
  return split;
}

// Whether the option was given an empty value, as "--name=" or as "--name" and "".
bool given_empty(const std::vector<std::string>& args, std::string_view long_name) {
  // Needed because CLI11 reports "--opt" and "--opt=" alike, as an empty result; only the
  // arguments themselves tell them apart. The search ends at "--".
  const std::string option = "--" + std::string(long_name);
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == option + "=") return true;
    if (args[i] == option && i + 1 < args.size() && args[i + 1].empty()) return true;
  }
  return false;
}

}  // namespace

// Works in a fixed order: define the options, parse, answer the help command, convert the global
// options, then read the subcommand. The first problem ends the call, so a bad global value is
// reported before a bad subcommand value.
std::expected<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  CLI::App app{std::string(kAbout), std::string(kProgramName)};
  // Two separate flags let CLI11 throw a different exception for each, which the handlers below
  // turn into short help for "-h" and long help for "--help".
  app.set_help_flag("-h");
  app.set_help_all_flag("--help");
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion));
  app.require_subcommand(0, 1);

  std::map<std::string_view, CLI::Option*> options;
  // CLI11 keeps a reference to each string until parsing is done. A std::map does not move its
  // entries when more are added; a container that does would leave those references dangling.
  std::map<std::string_view, std::string> storage;
  for (const auto& spec : global_options()) {
    CLI::Option* option = app.add_option(cli11_name(spec), storage[spec.id]);
    // Zero values are allowed here, so the option may stand alone; the loop after parsing then
    // reads it as "true".
    if (spec.arity == Arity::Optional) option->expected(0, 1);
    option->type_name(std::string(spec.value_name));
    options[spec.id] = option;
  }
  CLI::Option* user = options.at("nats-auth-user");
  CLI::Option* password = options.at("nats-auth-password");
  CLI::Option* seed = options.at("nats-auth-nkey-seed");
  CLI::Option* creds = options.at("nats-auth-creds-file");
  // User and password are accepted only as a pair. With the exclusions below, the valid choices
  // are no credentials, user with password, the seed alone, or the credentials file alone.
  user->needs(password);
  password->needs(user);
  user->excludes(seed)->excludes(creds);
  password->excludes(seed)->excludes(creds);
  seed->excludes(user)->excludes(password)->excludes(creds);
  creds->excludes(user)->excludes(password)->excludes(seed);

  std::map<std::string_view, CLI::App*> commands;
  // Keys join command and value id, so "example-config/format" and "print-config/format" have
  // separate strings.
  std::map<std::string, std::string> sub_storage;
  for (const auto& spec : subcommands()) {
    CLI::App* sub = app.add_subcommand(std::string(spec.name), std::string(spec.about));
    for (const auto& positional : spec.positionals) {
      // A name without dashes makes this a positional argument for CLI11.
      sub->add_option(std::string(positional.id),
                      sub_storage[std::string(spec.name) + "/" + std::string(positional.id)])
          ->type_name(std::string(positional.value_name));
    }
    // The command line uses the long name and the storage uses the id: "--keypair-type" is kept
    // under "generate-nkey/keypair_type".
    for (const auto& option : spec.options) {
      sub->add_option("--" + std::string(option.long_name),
                      sub_storage[std::string(spec.name) + "/" + std::string(option.id)])
          ->type_name(std::string(option.value_name));
    }
    commands[spec.name] = sub;
  }
  CLI::App* help_command = app.add_subcommand("help", "");
  std::string help_target;
  help_command->add_option("command", help_target);

  const std::vector<std::string> split = with_empty_values_split(args);
  // CLI11 takes arguments from the back of the vector, so they go in reversed. Splitting has to
  // come first, or an empty value would land on the wrong side of its option.
  std::vector<std::string> reversed(split.rbegin(), split.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(ParseExit{0, help_for(app, HelpMode::Short), {}});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(ParseExit{0, help_for(app, HelpMode::Long), {}});
  } catch (const CLI::CallForVersion&) {
    return std::unexpected(
        ParseExit{0, std::string(kProgramName) + " " + std::string(kVersion) + "\n", {}});
  } catch (const CLI::ExtrasError&) {
    return std::unexpected(usage_error(extras_message(app), usage_for(app)));
  } catch (const CLI::ParseError& error) {
    // The help, version and extras exceptions also derive from ParseError, so this handler has to
    // be last. Broken needs and excludes rules arrive here with the wording of CLI11.
    return std::unexpected(usage_error(error.what(), usage_for(app)));
  }

  // Answered before the global options are converted, so a bad option value does not stop "help"
  // from working.
  if (help_command->parsed()) {
    if (help_target.empty()) return std::unexpected(ParseExit{0, root_help(HelpMode::Long), {}});
    if (const SubcommandSpec* spec = find_subcommand(help_target)) {
      return std::unexpected(ParseExit{0, subcommand_help(*spec, HelpMode::Long), {}});
    }
    // "help" is missing from the subcommands() table, so "help help" needs its own case.
    if (help_target == "help") {
      return std::unexpected(ParseExit{0, help_command_help(HelpMode::Long), {}});
    }
    return std::unexpected(
        usage_error("unrecognized subcommand '" + shown_argument(help_target) + "'", help_usage()));
  }

  Cli cli;
  for (const auto& spec : global_options()) {
    const CLI::Option* option = options.at(spec.id);
    // An option that was not given keeps the default of its Cli field, and its setter does not
    // run.
    if (option->count() == 0) continue;
    const std::vector<std::string>& results = option->results();
    std::string value = results.empty() ? std::string() : results.front();
    // An option of optional value given alone means "true"; the parser library reports that
    // as an empty value, like an empty value that was given.
    if (spec.arity == Arity::Optional && value.empty() && !given_empty(args, spec.long_name)) {
      // "--opt" alone becomes "true" here. For "--opt=" the value stays empty and the setter
      // decides whether to accept it.
      value = "true";
    }
    if (auto error = setters().at(spec.id)(cli, value)) {
      // The URL has its password hidden before it is quoted, and values of secret options are
      // replaced whole. The root usage is shown even with a subcommand, because these options
      // belong to the root.
      return std::unexpected(usage_error(
          invalid_value(spec.id == "nats-url" ? config::hide_url_password(value) : value,
                        option_display(spec), *error, is_secret_option(spec.long_name)),
          root_usage()));
    }
  }

  for (const auto& spec : subcommands()) {
    CLI::App* sub = commands.at(spec.name);
    if (!sub->parsed()) continue;
    const std::string name(spec.name);
    if (name == "example-config" || name == "print-config") {
      ConfigFormat format = ConfigFormat::Yaml;
      const std::string& text = sub_storage[name + "/format"];
      // The count separates an omitted format, which stays Yaml, from an empty one, which
      // parse_format refuses.
      if (sub->get_option("format")->count() != 0) {
        auto parsed = parse_format(text);
        if (!parsed) {
          return std::unexpected(usage_error(invalid_value(text, "[FORMAT]", parsed.error(), false),
                                             subcommand_usage(spec)));
        }
        format = *parsed;
      }
      if (name == "example-config") {
        cli.subcommand = ExampleConfig{format};
      } else {
        cli.subcommand = PrintConfig{format};
      }
    } else if (name == "service-run") {
      cli.subcommand = ServiceRun{};
    } else if (name == "generate-nkey") {
      // User applies only when the option is absent; an unknown word selects Module in
      // parse_keypair_type.
      KeyPairType type = KeyPairType::User;
      if (sub->get_option("--keypair-type")->count() != 0) {
        const std::string& text = sub_storage[name + "/keypair_type"];
        // parse_keypair_type cannot refuse a value, so the encoding is checked here.
        if (!qmk_logger::is_utf8(text)) {
          return std::unexpected(usage_error("invalid UTF-8 was detected in one or more arguments",
                                             subcommand_usage(spec)));
        }
        type = parse_keypair_type(text);
      }
      cli.subcommand = GenerateNkey{type};
    } else if (name == "generate-guid") {
      cli.subcommand = GenerateGuid{};
    }
  }
  return cli;
}

}  // namespace tarnwick::config
