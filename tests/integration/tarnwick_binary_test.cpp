// The real binary as a subprocess: command line, help, version, exit statuses and printing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "integration/run_binary.h"
#include "support/temp_dir.h"

namespace {

using tarnwick::run_tarnwick;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using tarnwick::testing::TempDir;

TEST(TarnwickBinary, Version) {
  for (const std::string flag : {"-V", "--version"}) {
    const auto run = run_tarnwick({flag});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "tarnwick 3.6.1\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(TarnwickBinary, ShortHelp) {
  const auto run = run_tarnwick({"-h"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string& help = run.out;
  EXPECT_THAT(help, StartsWith("Tarnwick for VELK\n\nUsage: tarnwick [OPTIONS] [COMMAND]\n"));
  EXPECT_THAT(help, HasSubstr("Commands:\n  example-config  Print example configuration\n"
                              "  print-config    Print the loaded configuration\n  help  "));
  EXPECT_THAT(help, HasSubstr("  -k, --access-key <ACCESS_KEY>"));
  EXPECT_THAT(help, HasSubstr("      --id <ID>"));
  EXPECT_THAT(help, HasSubstr("Persistent ID of the probe itself\n"));
  EXPECT_THAT(help, HasSubstr("\nNATS Configuration:\n      --nats-url <nats-url>"));
  EXPECT_THAT(help, HasSubstr("Url to the NATS server of the form "
                              "`[<nats|tls>://]<address>[:<port>]`\n"));
  EXPECT_THAT(help, HasSubstr("\nMomo Configuration:\n      --momo-dir <momo-source-dir>"));
  EXPECT_THAT(help, HasSubstr("\nLogging:\n      --file-level <file-level>"));
  EXPECT_THAT(help, HasSubstr("--console-without-time [<console-without-time>]"));
  EXPECT_THAT(help, HasSubstr("\nObservability:\n      --enable-observability-endpoint "
                              "<qmk-observability-endpoint-enabled>"));
  EXPECT_THAT(help, HasSubstr("The network interface on which the server should listen\n"));
  EXPECT_THAT(help, Not(HasSubstr("slim")));
  EXPECT_THAT(help, Not(HasSubstr("service-run")));
  EXPECT_THAT(help, Not(HasSubstr("generate-")));
  EXPECT_THAT(help, Not(HasSubstr("If no schema is provided")));
}

TEST(TarnwickBinary, LongHelp) {
  const auto run = run_tarnwick({"--help"});
  EXPECT_EQ(run.status, 0);
  const std::string& help = run.out;
  EXPECT_THAT(help, StartsWith("This is the configuration for the Quenmark Tarnwick for VELK.\n\n"
                               "For on installation and configuration visit: "));
  EXPECT_THAT(
      help,
      HasSubstr(
          "      --nats-url <nats-url>\n"
          "          Url to the NATS server of the form `[<nats|tls>://]<address>[:<port>]`.\n"
          "\n"
          "          If no schema is provided `tls://` is assumed and if no port is supplied port "
          "23561 is set.\n"));
  EXPECT_THAT(
      help,
      HasSubstr(
          "      --observability-interface <qmk-observability-interface>\n"
          "          The network interface on which the server should listen.\n\n"
          "          - localhost will bind to 127.0.0.1\n\n"
          "          - allinterfaces will bind to 0.0.0.0\n\n"
          "          - !custom x.x.x.x will bind to x.x.x.x\n\n"
          "          If you configure a custom interface, make sure to use yaml syntax to specify "
          "the interface: \"!custom 1.1.1.1\".\n\n"
          "          [ possible values: localhost, allinterfaces, !custom]\n"));
  EXPECT_THAT(help, HasSubstr("When set only server certificates signed by this CA are trusted."));
  EXPECT_THAT(help, HasSubstr("The option 'off' turns off file logging completely."));
  EXPECT_THAT(help, HasSubstr("  example-config  "));
  EXPECT_THAT(help, HasSubstr("  help  "));
  EXPECT_THAT(help, Not(HasSubstr("slim")));
  EXPECT_THAT(help, Not(HasSubstr("generate-guid")));
}

TEST(TarnwickBinary, SubcommandHelp) {
  const auto run = run_tarnwick({"print-config", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("Usage: tarnwick print-config [FORMAT]"));
  EXPECT_THAT(run.out, HasSubstr("The format the config should be printed in"));
  EXPECT_THAT(run.out, HasSubstr("- dotenv: Format for .env file\n"));
  EXPECT_THAT(run.out, HasSubstr("- yaml:   Format for .yaml file\n"));
  EXPECT_THAT(run.out, HasSubstr("[default: yaml]"));
  const auto nkey = run_tarnwick({"help", "generate-nkey"});
  EXPECT_EQ(nkey.status, 0);
  EXPECT_THAT(nkey.out, HasSubstr("Generate a new NKey with the given keypair type"));
  EXPECT_THAT(nkey.out, HasSubstr("--keypair-type <KEYPAIR_TYPE>"));
}

TEST(TarnwickBinary, UsageErrorsExitTwoBeforeLoading) {
  const std::vector<std::string> cases[] = {
      {"--slim"},
      {"--slim", "1"},
      {"print-config", "--format", "dotenv"},
      {"print-config", "xml"},
      {"print-config", "--name", "x"},
      {"--nats-user", "u"},
      {"--nats-user", "u", "--nats-password", "p", "--nats-nkey-seed", "s"},
      {"--observability-port", "65536"},
      {"--nats-request-timeout", "1.5"},
      {"--bogus"},
      // A config file that does not exist is never looked at: the usage error comes first.
      {"--config", "/nonexistent/x.yaml", "--slim", "maybe"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto run = run_tarnwick(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith("error: "));
    EXPECT_THAT(run.err, HasSubstr("Usage: tarnwick"));
  }
}

TEST(TarnwickBinary, PrintConfigOfTheDefaults) {
  const auto yaml = run_tarnwick({"print-config"});
  EXPECT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_EQ(yaml.err, "");
  EXPECT_THAT(yaml.out, StartsWith("id: 00000000-0000-0000-0000-000000000000\n"
                                   "access_key: <redacted>\nname: tarnwick-node\n"));
  EXPECT_THAT(yaml.out, HasSubstr("  authentication:\n    user: ''\n    password: <redacted>\n"));
  EXPECT_THAT(yaml.out, testing::EndsWith("  process_check_interval: 10\n\n"));

  const auto dotenv = run_tarnwick({"print-config", "dotenv"});
  EXPECT_EQ(dotenv.status, 0) << dotenv.err;
  EXPECT_THAT(dotenv.out, StartsWith("TARNWICK__id=\"00000000-0000-0000-0000-000000000000\"\n"
                                     "TARNWICK__access_key=\"<redacted>\"\n"));
  EXPECT_THAT(dotenv.out,
              testing::EndsWith("TARNWICK__observability__process_check_interval=10\n\n"));
  // One line per leaf, then the empty line.
  EXPECT_EQ(std::count(dotenv.out.begin(), dotenv.out.end(), '\n'), 31);
}

TEST(TarnwickBinary, PrintConfigShowsTheMergedLayersWithSecretsHidden) {
  TempDir dir;
  const auto file = dir.write("c.yaml",
                              "name: from-file\nheartbeat_interval: 12\n"
                              "nats:\n  authentication:\n    seed: FILESEEDSECRET\n"
                              "  url: nats://bob:URLPASSWORDSECRET@core:4222\n");
  const auto run = run_tarnwick({"--config", file.string(), "-k", "KEYSECRET",
                                 "--nats-request-timeout", "+20", "print-config", "dotenv"},
                                {"TARNWICK__MOMO__TIMEOUT=99"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("TARNWICK__name=\"from-file\"\n"));
  EXPECT_THAT(run.out, HasSubstr("TARNWICK__heartbeat_interval=12\n"));
  EXPECT_THAT(run.out, HasSubstr("TARNWICK__nats__authentication__seed=\"<redacted>\"\n"));
  EXPECT_THAT(run.out, HasSubstr("TARNWICK__nats__request_timeout=20\n"));
  EXPECT_THAT(run.out, HasSubstr("TARNWICK__momo__timeout=99\n"));
  EXPECT_THAT(run.out, HasSubstr("bob"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("SECRET")));
}

TEST(TarnwickBinary, ConversionFailureExitsThreeWithNothingOnStdout) {
  const auto run =
      run_tarnwick({"--observability-interface", "!custom 10.1.2.3", "print-config", "dotenv"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Could not convert config to dotenv format (unsupported type: newtype within enum)\n");
  const auto yaml = run_tarnwick({"--observability-interface", "!custom 10.1.2.3", "print-config"});
  EXPECT_EQ(yaml.status, 0);
  EXPECT_THAT(yaml.out, HasSubstr("    interface: !custom 10.1.2.3\n"));
}

TEST(TarnwickBinary, ExampleConfig) {
  const auto first = run_tarnwick({"example-config", "dotenv"});
  const auto second = run_tarnwick({"example-config", "dotenv"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0);
  const std::regex id_line("^TARNWICK__id=\"([0-9a-f-]{36})\"\n");
  std::smatch a;
  std::smatch b;
  ASSERT_TRUE(std::regex_search(first.out, a, id_line)) << first.out;
  ASSERT_TRUE(std::regex_search(second.out, b, id_line));
  EXPECT_NE(a[1].str(), b[1].str());
  EXPECT_EQ(boost::uuids::string_generator()(a[1].str()).version(),
            boost::uuids::uuid::version_random_number_based);
  EXPECT_EQ(first.out.substr(a[0].length()), second.out.substr(b[0].length()));
  EXPECT_THAT(first.out, HasSubstr("TARNWICK__nats__authentication__seed=\"SPLAINDUMMYVALUEABC\"\n"
                                   "TARNWICK__nats__request_timeout=15\n"));
  EXPECT_THAT(first.out, testing::EndsWith("process_check_interval=10\n\n"));

  const auto yaml = run_tarnwick({"example-config"});
  EXPECT_EQ(yaml.status, 0);
  EXPECT_THAT(yaml.out, HasSubstr("nats:\n  url: tls://localhost:23561\n  authentication:\n"
                                  "    seed: SPLAINDUMMYVALUEABC\n"));
}

TEST(TarnwickBinary, ConfigurationErrorsExitThree) {
  TempDir dir;
  const auto missing = run_tarnwick({"--config", (dir.path() / "none.yaml").string()});
  EXPECT_EQ(missing.status, 3);
  EXPECT_THAT(missing.err, StartsWith("Failed to read config file: "));
  EXPECT_EQ(missing.out, "");

  const auto zero = run_tarnwick({"--momo-channel-size", "0", "print-config"});
  EXPECT_EQ(zero.status, 3);
  EXPECT_THAT(zero.err, StartsWith("Invalid configuration: "));
  EXPECT_THAT(zero.err, testing::EndsWith(".\n"));
  EXPECT_EQ(zero.out, "");

  const auto file_level = run_tarnwick({"--file-level", "debug", "print-config"});
  EXPECT_EQ(file_level.status, 3);
  EXPECT_THAT(file_level.err, HasSubstr("directory"));
}

TEST(TarnwickBinary, NilProbeIdIsRefusedWhenTheProbeRuns) {
  // Both runtimes, and service-run, reach the check.
  const std::vector<std::string> cases[] = {
      {}, {"service-run"}, {"--slim", "true"}, {"--slim", "false", "service-run"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto run = run_tarnwick(args);
    EXPECT_EQ(run.status, 3);
    const std::regex message(
        "The Probe-ID must be a non-null UUIDv4, such as '[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
        "[89ab][0-9a-f]{3}-[0-9a-f]{12}'\n$");
    EXPECT_TRUE(std::regex_search(run.err, message)) << run.err;
  }
  const auto service = run_tarnwick({"service-run"});
  EXPECT_THAT(service.out + service.err,
              HasSubstr("The 'service-run' command is deprecated and can be omitted."));
}

TEST(TarnwickBinary, AStartThatFailsIsOneLineOnStandardError) {
  // With a probe ID the probe starts (it runs until a signal, see start_up_binary_test); a
  // credentials file that cannot be read stops it at the NATS set-up.
  TempDir dir;
  const auto run = run_tarnwick({"--id", "5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34", "--momo-dir",
                                 (dir.path() / "modules").string(), "--nats-creds-file-path",
                                 (dir.path() / "none.creds").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_THAT(run.err, StartsWith("Could not set up NATS ("));
}

TEST(TarnwickBinary, OneShotCommandsPrepareNoModuleDirectory) {
  // They print and end before the probe sets anything up: not even the module directory of a
  // first start is made.
  TempDir dir;
  const auto modules = dir.path() / "MonitoringModules";
  const std::vector<std::string> commands[] = {
      {"example-config"}, {"print-config", "dotenv"}, {"generate-guid"}, {"generate-nkey"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(testing::PrintToString(command));
    std::vector<std::string> args = {"--id", "5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34", "--momo-dir",
                                     modules.string()};
    args.insert(args.end(), command.begin(), command.end());
    const auto run = run_tarnwick(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(run.out.empty());
    EXPECT_FALSE(std::filesystem::exists(modules));
  }
}

TEST(TarnwickBinary, GenerateGuid) {
  const auto run = run_tarnwick({"generate-guid"});
  EXPECT_EQ(run.status, 0);
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n$");
  EXPECT_TRUE(std::regex_match(run.out, uuid)) << run.out;
}

TEST(TarnwickBinary, GenerateNkeyToAFileGivesTwoBareLines) {
  const auto run = run_tarnwick({"generate-nkey", "--keypair-type", "account"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::regex lines("^SA[A-Z2-7]{56}\nA[A-Z2-7]{55}\n$");
  EXPECT_TRUE(std::regex_match(run.out, lines)) << run.out;
}

TEST(TarnwickBinary, GenerateNkeyOnATerminalLabelsTheLines) {
  const auto run = run_tarnwick({"generate-nkey"}, {}, /*terminal=*/true);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::regex lines(
      "^Remember that the seed is private - treat it as a secret.\n"
      "seed_nkey: SU[A-Z2-7]{56}\npublic_nkey: U[A-Z2-7]{55}\n$");
  EXPECT_TRUE(std::regex_match(run.out, lines)) << run.out;
}

}  // namespace

namespace {

// The exit status of a shell command line, or -1 when it did not exit normally.
int shell_status(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every one-shot command whose output cannot be written says so on standard error and fails:
// a script must not take a missing output for a success.
TEST(TarnwickBinary, UnwritableStandardOutputFailsTheCommand) {
  const std::string binary = TARNWICK_BINARY;
  TempDir dir;
  const std::string err = (dir.path() / "err").string();
  const struct {
    std::string output;  // the redirection of standard output
    std::string cause;
  } outputs[] = {{">/dev/full", "(No space left on device)"}, {">&-", "(Bad file descriptor)"}};
  const std::string commands[] = {"print-config", "print-config dotenv", "example-config",
                                  "generate-guid", "generate-nkey"};
  for (const auto& output : outputs) {
    for (const auto& command : commands) {
      SCOPED_TRACE(command + " " + output.output);
      EXPECT_EQ(
          shell_status("'" + binary + "' " + command + " " + output.output + " 2>'" + err + "'"),
          1);
      std::ifstream in(err);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "Could not write to standard output " + output.cause + "\n");
    }
  }
  // A pipe whose reader is gone: the writer sees a broken pipe (or wrote into the pipe before
  // the reader left) instead of being killed by the signal.
  const int piped = shell_status(
      "bash -c 'set -o pipefail; \"$0\" example-config 2>/dev/null | true' '" + binary + "'");
  EXPECT_TRUE(piped == 0 || piped == 1) << piped;
}

}  // namespace

namespace {

TEST(TarnwickBinary, EnvironmentTextsStayTexts) {
  const auto yaml =
      run_tarnwick({"print-config"}, {"TARNWICK__NAME=0123", "tarnwick__nats__client_name=true"});
  EXPECT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_THAT(yaml.out, HasSubstr("\nname: '0123'\n"));
  EXPECT_THAT(yaml.out, HasSubstr("  client_name: 'true'\n"));
  const auto dotenv = run_tarnwick({"print-config", "dotenv"}, {"TARNWICK__NAME=0123"});
  EXPECT_THAT(dotenv.out, HasSubstr("TARNWICK__name=\"0123\"\n"));
}

}  // namespace

namespace {

// The whole example configuration, its fresh id masked and the host's node name filled in.
TEST(TarnwickBinary, ExampleConfigGolden) {
  struct utsname host {};
  ASSERT_EQ(uname(&host), 0);
  const std::string node = host.nodename;
  const std::string masked = "00000000-0000-4000-8000-000000000000";
  auto mask = [&masked](std::string text) {
    static const std::regex id(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_replace(text, id, masked, std::regex_constants::format_first_only);
  };

  const auto dotenv = run_tarnwick({"example-config", "dotenv"});
  ASSERT_EQ(dotenv.status, 0) << dotenv.err;
  EXPECT_EQ(mask(dotenv.out),
            "TARNWICK__id=\"" + masked +
                "\"\n"
                "TARNWICK__access_key=\"DUMMY_ENTRY_TOKEN_HERE_ABC\"\n"
                "TARNWICK__name=\"tarnwick-node@" +
                node +
                "\"\n"
                "TARNWICK__max_scheduling_delay=300\n"
                "TARNWICK__heartbeat_interval=30\n"
                "TARNWICK__slim=\"false\"\n"
                "TARNWICK__nats__url=\"tls://localhost:23561\"\n"
                "TARNWICK__nats__authentication__seed=\"SPLAINDUMMYVALUEABC\"\n"
                "TARNWICK__nats__request_timeout=15\n"
                "TARNWICK__nats__server_ca=\"/etc/quenmark/tarnwick/certs/example.crt\"\n"
                "TARNWICK__nats__client_name=\"Client Name (displayed on NATS Server)\"\n"
                "TARNWICK__momo__dir=\"MonitoringModules/\"\n"
                "TARNWICK__momo__timeout=1200\n"
                "TARNWICK__momo__channel_size=1024\n"
                "TARNWICK__scheduler__channel_size=1024\n"
                "TARNWICK__logging__console__level=\"info\"\n"
                "TARNWICK__logging__console__without_time=\"true\"\n"
                "TARNWICK__logging__otel__enabled=\"false\"\n"
                "TARNWICK__logging__journald__level=\"off\"\n"
                "TARNWICK__logging__journald__field_prefix=\"TARNWICK\"\n"
                "TARNWICK__job_data_publisher__channel_size=1000000\n"
                "TARNWICK__job_data_publisher__maximum_messages_per_pack=1000\n"
                "TARNWICK__job_data_publisher__retry_publication_delay=5\n"
                "TARNWICK__fastlane_publisher__channel_size=10000\n"
                "TARNWICK__fastlane_publisher__maximum_messages_per_pack=1000\n"
                "TARNWICK__fastlane_publisher__retry_publication_delay=5\n"
                "TARNWICK__observability__enable_endpoint=\"true\"\n"
                "TARNWICK__observability__endpoint__interface=\"localhost\"\n"
                "TARNWICK__observability__endpoint__port=23562\n"
                "TARNWICK__observability__process_check_interval=10\n"
                "\n");

  const auto yaml = run_tarnwick({"example-config"});
  ASSERT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_EQ(mask(yaml.out), "id: " + masked +
                                "\n"
                                "access_key: DUMMY_ENTRY_TOKEN_HERE_ABC\n"
                                "name: tarnwick-node@" +
                                node +
                                "\n"
                                "max_scheduling_delay: 300\n"
                                "heartbeat_interval: 30\n"
                                "slim: false\n"
                                "nats:\n"
                                "  url: tls://localhost:23561\n"
                                "  authentication:\n"
                                "    seed: SPLAINDUMMYVALUEABC\n"
                                "  request_timeout: 15\n"
                                "  server_ca: /etc/quenmark/tarnwick/certs/example.crt\n"
                                "  client_name: Client Name (displayed on NATS Server)\n"
                                "momo:\n"
                                "  dir: MonitoringModules/\n"
                                "  timeout: 1200\n"
                                "  channel_size: 1024\n"
                                "scheduler:\n"
                                "  channel_size: 1024\n"
                                "logging:\n"
                                "  console:\n"
                                "    level: info\n"
                                "    without_time: true\n"
                                "  otel:\n"
                                "    enabled: false\n"
                                "  journald:\n"
                                "    level: off\n"
                                "    field_prefix: TARNWICK\n"
                                "job_data_publisher:\n"
                                "  channel_size: 1000000\n"
                                "  maximum_messages_per_pack: 1000\n"
                                "  retry_publication_delay: 5\n"
                                "fastlane_publisher:\n"
                                "  channel_size: 10000\n"
                                "  maximum_messages_per_pack: 1000\n"
                                "  retry_publication_delay: 5\n"
                                "observability:\n"
                                "  enable_endpoint: true\n"
                                "  endpoint:\n"
                                "    interface: localhost\n"
                                "    port: 23562\n"
                                "  process_check_interval: 10\n"
                                "\n");
}

}  // namespace

namespace {

// A file that sets every key, optional ones included, with values that differ from the defaults.
constexpr std::string_view kEveryKeyYaml = R"(id: 5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34
access_key: filekey
name: file-name
max_scheduling_delay: 11
heartbeat_interval: 12
channel_capacity: 13
slim: true
nats:
  url: nats://core.example:4222
  authentication:
    user: alice
    password: pw
  request_timeout: 14
  server_ca: /etc/ca.pem
  client_name: say "hi" \ there
momo:
  dir: /opt/mods/
  timeout: 15
  channel_size: 16
scheduler:
  channel_size: 17
logging:
  console:
    level: debug
    without_time: false
  global_filter: info,probe=debug
  file:
    level: warn
    directory: /var/log/tarnwick
    max_size: 2 MiB
    max_files_kept: 3
  otel:
    enabled: false
  journald:
    level: error
    field_prefix: PFX
job_data_publisher:
  channel_size: 18
  maximum_messages_per_pack: 19
  retry_publication_delay: 20
fastlane_publisher:
  channel_size: 21
  maximum_messages_per_pack: 22
  retry_publication_delay: 23
observability:
  enable_endpoint: false
  endpoint:
    interface: allinterfaces
    port: 24
  process_check_interval: 25
)";

// The dotenv lines as environment entries: the quotes taken off and the escapes undone, as an
// environment file reader does.
std::vector<std::string> as_environment(const std::string& dotenv) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < dotenv.size()) {
    const std::size_t end = dotenv.find('\n', start);
    const std::string line = dotenv.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::size_t equals = line.find('=');
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string plain;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        plain += value[i];
      }
      value = plain;
    }
    entries.push_back(line.substr(0, equals + 1) + value);
  }
  return entries;
}

// Every key printed in its place, and the printed lines, used as the environment, give the same
// configuration again: the names are the ones the environment layer reads.
TEST(TarnwickBinary, PrintConfigOfEveryKeyAndItsEnvironmentRoundTrip) {
  TempDir dir;
  const auto file = dir.write("every.yaml", std::string(kEveryKeyYaml));
  const auto dotenv = run_tarnwick({"--config", file.string(), "print-config", "dotenv"});
  ASSERT_EQ(dotenv.status, 0) << dotenv.err;
  EXPECT_EQ(dotenv.out,
            "TARNWICK__id=\"5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34\"\n"
            "TARNWICK__access_key=\"<redacted>\"\n"
            "TARNWICK__name=\"file-name\"\n"
            "TARNWICK__max_scheduling_delay=11\n"
            "TARNWICK__heartbeat_interval=12\n"
            "TARNWICK__channel_capacity=13\n"
            "TARNWICK__slim=\"true\"\n"
            "TARNWICK__nats__url=\"nats://core.example:4222\"\n"
            "TARNWICK__nats__authentication__user=\"alice\"\n"
            "TARNWICK__nats__authentication__password=\"<redacted>\"\n"
            "TARNWICK__nats__request_timeout=14\n"
            "TARNWICK__nats__server_ca=\"/etc/ca.pem\"\n"
            "TARNWICK__nats__client_name=\"say \\\"hi\\\" \\\\ there\"\n"
            "TARNWICK__momo__dir=\"/opt/mods/\"\n"
            "TARNWICK__momo__timeout=15\n"
            "TARNWICK__momo__channel_size=16\n"
            "TARNWICK__scheduler__channel_size=17\n"
            "TARNWICK__logging__console__level=\"debug\"\n"
            "TARNWICK__logging__console__without_time=\"false\"\n"
            "TARNWICK__logging__global_filter=\"info,probe=debug\"\n"
            "TARNWICK__logging__file__level=\"warn\"\n"
            "TARNWICK__logging__file__directory=\"/var/log/tarnwick\"\n"
            "TARNWICK__logging__file__max_size=\"2 MiB\"\n"
            "TARNWICK__logging__file__max_files_kept=3\n"
            "TARNWICK__logging__otel__enabled=\"false\"\n"
            "TARNWICK__logging__journald__level=\"error\"\n"
            "TARNWICK__logging__journald__field_prefix=\"PFX\"\n"
            "TARNWICK__job_data_publisher__channel_size=18\n"
            "TARNWICK__job_data_publisher__maximum_messages_per_pack=19\n"
            "TARNWICK__job_data_publisher__retry_publication_delay=20\n"
            "TARNWICK__fastlane_publisher__channel_size=21\n"
            "TARNWICK__fastlane_publisher__maximum_messages_per_pack=22\n"
            "TARNWICK__fastlane_publisher__retry_publication_delay=23\n"
            "TARNWICK__observability__enable_endpoint=\"false\"\n"
            "TARNWICK__observability__endpoint__interface=\"allinterfaces\"\n"
            "TARNWICK__observability__endpoint__port=24\n"
            "TARNWICK__observability__process_check_interval=25\n"
            "\n");
  const auto yaml = run_tarnwick({"--config", file.string(), "print-config"});
  ASSERT_EQ(yaml.status, 0) << yaml.err;

  const std::vector<std::string> environment = as_environment(dotenv.out);
  const auto again = run_tarnwick({"print-config", "dotenv"}, environment);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, dotenv.out);
  const auto again_yaml = run_tarnwick({"print-config"}, environment);
  EXPECT_EQ(again_yaml.out, yaml.out);
}

}  // namespace
