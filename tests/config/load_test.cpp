#include "config/load.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qmk_logger/capture.h"
#include "test_support.h"

namespace tarnwick::config {

namespace {

namespace tc = tarnwick::config;
using testing::ScopedEnvironment;
using testing::TempDir;

tc::LoadRequest with_file(const std::filesystem::path& path) {
  tc::LoadRequest request;
  request.config_file = path;
  return request;
}

bool any_program_variable_left() {
  // Takes a new snapshot of the environment on each call, so it sees removals made by a load()
  // that has just finished.
  for (const auto& [name, value] : tc::process_environment()) {
    if (ScopedEnvironment::matches(name)) return true;
  }
  return false;
}

TEST(Load, NothingGivenIsTheDefaultConfiguration) {
  // The result equals the defaults only if no program variable is set while load() runs.
  ScopedEnvironment env;
  auto config = tc::load({});
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(*config, tc::Config::defaults());
}

TEST(Load, ReadErrors) {
  TempDir dir;
  auto good = dir.write("good.yaml", "name: from-file\n");
  auto bad_utf8 = dir.write("bad.yaml", "name: \"\xff\"\n");
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> option;
    std::vector<std::pair<std::string, std::string>> env;
    std::string text;
  };
  // In the first case the variable names a readable file, yet the missing file given by the option
  // must still fail: the option wins and there is no fallback. An empty variable counts as set and
  // names an empty path, so it is an error and not the same as no variable.
  const Case cases[] = {
      {"missing file named by the option",
       dir.path() / "missing.yaml",
       {{"TARNWICK__CONFIG_FILE", good.string()}},
       "No such file or directory"},
      {"empty variable",
       std::nullopt,
       {{"TARNWICK__CONFIG_FILE", ""}},
       "No such file or directory"},
      {"a directory", dir.path(), {}, "Is a directory"},
      {"invalid UTF-8", bad_utf8, {}, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so the variables of one case do not reach the next.
    ScopedEnvironment env(c.env);
    tc::LoadRequest request;
    request.config_file = c.option;
    auto config = tc::load(request);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, tc::ConfigLoadErrorKind::Read);
    EXPECT_EQ(config.error().text, c.text);
    // text is the bare reason from the system, without the path; display() puts the sentence in
    // front of it.
    EXPECT_EQ(config.error().display(), "Failed to read config file: " + c.text);
    // After an error the variables stay in place.
    for (const auto& [name, value] : c.env) EXPECT_NE(std::getenv(name.c_str()), nullptr);
  }
}

TEST(Load, FileVariableIsMatchedExactly) {
  TempDir dir;
  auto good = dir.write("good.yaml", "name: from-file\n");
  {
    ScopedEnvironment env({{"TARNWICK__CONFIG_FILE", good.string()}});
    auto config = tc::load({});
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->probe.name, "from-file");
    // The variable that names the file is removed after a successful load, like those that set
    // values.
    EXPECT_EQ(std::getenv("TARNWICK__CONFIG_FILE"), nullptr);
  }
  {
    ScopedEnvironment env({{"tarnwick__config_file", good.string()}});
    auto config = tc::load({});
    ASSERT_TRUE(config.has_value()) << config.error().display();
    // The default name shows that good.yaml was not opened: other variables match in any case, but
    // the one that selects the file needs its exact upper-case name.
    EXPECT_EQ(config->probe.name, "tarnwick-node");
    // Read by the environment layer, so removed as well.
    EXPECT_EQ(std::getenv("tarnwick__config_file"), nullptr);
  }
  {
    // A value that is not valid UTF-8 names no file, so there is nothing to fail on.
    ScopedEnvironment env({{"TARNWICK__CONFIG_FILE", (dir.path() / "missing\xff").string()}});
    auto config = tc::load({});
    ASSERT_TRUE(config.has_value()) << config.error().display();
    // The load goes on without a file, so the name is the default one.
    EXPECT_EQ(config->probe.name, "tarnwick-node");
  }
}

TEST(Load, InvalidFiles) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* text;  // nullptr: any
  };
  // When the whole document has the wrong type, the message gives only the kind of value found, so
  // 5 is reported as an unsigned integer. A bad value under a known key is shown together with its
  // key, as with the 0 for scheduler.channel_size.
  const Case cases[] = {
      {"- a\n- b\n", "invalid type: found a sequence, expected struct Config in YAML source text"},
      // A file that is no configuration may hold a secret: its value is not echoed.
      {"hunter2\n", "invalid type: found string, expected struct Config in YAML source text"},
      {"5\n", "invalid type: found unsigned integer, expected struct Config in YAML source text"},
      {"a: [1\n", nullptr},
      {"name: a\nname: b\n", "duplicate key `name` at line 2 column 1"},
      {"- 1\n", nullptr},
      {"scheduler: {channel_size: 0}\n",
       "invalid value: found unsigned integer `0`, expected a non-zero unsigned 64-bit integer "
       "for key \"scheduler.channel_size\" in YAML source text"},
      {"id: 5f3c9a12\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ScopedEnvironment env;
    auto config = tc::load(with_file(dir.write("c.yaml", c.content)));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, tc::ConfigLoadErrorKind::Invalid);
    // The guard is needed because comparing a std::string with a null pointer is undefined
    // behaviour.
    if (c.text) {
      EXPECT_EQ(config.error().text, c.text);
    }
    EXPECT_TRUE(config.error().display().starts_with("Invalid configuration: "));
    EXPECT_TRUE(config.error().display().ends_with("."));
  }
}

TEST(Load, Precedence) {
  TempDir dir;
  // Keys in the file are matched by exact case, so Name does not set name. The unknown key foo is
  // skipped without an error.
  auto file = dir.write("c.yaml",
                        "heartbeat_interval: 60\nnats:\n  url: nats://file:4222\nName: ignored\n"
                        "foo: {bar: baz}\n");
  {
    // The file outranks the environment, so 60 wins over 90. The delay of 7 comes through because
    // the file does not set it, and within nats the url comes from the file and client_name from
    // the environment: the layers are joined key by key.
    ScopedEnvironment env({{"TARNWICK__HEARTBEAT_INTERVAL", "90"},
                           {"TARNWICK__NATS__CLIENT_NAME", "from-env"},
                           {"TARNWICK__MAX_SCHEDULING_DELAY", "7"}});
    auto config = tc::load(with_file(file));
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->probe.heartbeat_interval, std::chrono::seconds(60));
    EXPECT_EQ(config->probe.max_scheduling_delay, std::chrono::seconds(7));
    EXPECT_EQ(config->nats.url.text(), "nats://file:4222");
    EXPECT_EQ(config->nats.client_name, "from-env");
    EXPECT_EQ(config->probe.name, "tarnwick-node");
  }
  {
    ScopedEnvironment env({{"TARNWICK__HEARTBEAT_INTERVAL", "90"}, {"TARNWICK__Name", "env"}});
    tc::LoadRequest request = with_file(file);
    // All layers set this key: 120 here, 60 in the file, 90 in the environment and 30 by default.
    // The command line ranks highest.
    request.command_line.set_unsigned({"heartbeat_interval"}, 120);
    request.command_line.ensure_map({"nats"});
    auto config = tc::load(request);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->probe.heartbeat_interval, std::chrono::seconds(120));
    // Variable names are lowered in case, so TARNWICK__Name does set name, unlike Name in the
    // file.
    EXPECT_EQ(config->probe.name, "env");
    EXPECT_EQ(config->nats.url.text(), "nats://file:4222");  // an empty map hides nothing
  }
}

TEST(Load, AuthenticationComesWholeFromOneLayer) {
  TempDir dir;
  // The keys present select the kind of authentication: seed gives an NKey, path a
  // CredentialsFile, and user needs password beside it.
  auto seed_file = dir.write("seed.yaml", "nats:\n  authentication:\n    seed: FILESEED\n");
  auto user_file = dir.write("user.yaml", "nats:\n  authentication:\n    user: only\n");
  {
    ScopedEnvironment env;
    tc::LoadRequest request = with_file(seed_file);
    // Authentication is the exception to joining key by key: the highest layer that has any of it
    // supplies all of it. The seed in the file is therefore ignored here and does not clash with
    // the pair.
    request.command_line.set_text({"nats", "authentication", "user"}, "cli-user");
    request.command_line.set_text({"nats", "authentication", "password"}, "cli-pw");
    auto config = tc::load(request);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->nats.authentication,
              tc::Authentication(tc::UserPassword{"cli-user", "cli-pw"}));
  }
  {
    ScopedEnvironment env;
    auto config = tc::load(with_file(seed_file));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->nats.authentication, tc::Authentication(tc::NKey{"FILESEED"}));
  }
  {
    // The file holds the user and the environment the password. Joined key by key they would make
    // a complete pair, so this failure shows that the two are not mixed: the file ranks higher and
    // its lone user is incomplete.
    ScopedEnvironment env({{"TARNWICK__NATS__AUTHENTICATION__PASSWORD", "pw"}});
    auto config = tc::load(with_file(user_file));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().display(), "Invalid configuration: NATS Authentication missing.");
    // A failed load must leave the variables in place, here even though the file was read without
    // trouble.
    EXPECT_NE(std::getenv("TARNWICK__NATS__AUTHENTICATION__PASSWORD"), nullptr);
  }
  {
    ScopedEnvironment env({{"TARNWICK__NATS__AUTHENTICATION__PATH", "/x"}});
    auto config = tc::load({});
    ASSERT_TRUE(config.has_value()) << config.error().display();
    // A single path is complete by itself, and the empty default user and password below it do not
    // get in the way.
    EXPECT_EQ(config->nats.authentication, tc::Authentication(tc::CredentialsFile{"/x"}));
  }
  {
    // A command-line layer with a lone user is read alone and fails, whatever lies below.
    ScopedEnvironment env;
    tc::LoadRequest request = with_file(seed_file);
    request.command_line.set_text({"nats", "authentication", "user"}, "cli-user");
    auto config = tc::load(request);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text, "NATS Authentication missing");
  }
}

TEST(Load, EnvironmentTextsKeepTheirText) {
  // The type of the target field decides how a value is read. 007 must reach the text field
  // access_key with its zeros, not as 7, while 16 becomes a number for channel_size; true is text
  // for client_name and a boolean for slim.
  ScopedEnvironment env({{"TARNWICK__NAME", "123"},
                         {"TARNWICK__ACCESS_KEY", "007"},
                         {"TARNWICK__NATS__CLIENT_NAME", "true"},
                         {"TARNWICK__NATS__AUTHENTICATION__USER", "42"},
                         {"TARNWICK__NATS__AUTHENTICATION__PASSWORD", "0042"},
                         {"TARNWICK__LOGGING__CONSOLE__LEVEL", "4"},
                         {"TARNWICK__SLIM", "true"},
                         {"TARNWICK__MOMO__CHANNEL_SIZE", "16"}});
  auto config = tc::load({});
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->probe.name, "123");
  EXPECT_EQ(config->probe.access_key, "007");
  EXPECT_EQ(config->nats.client_name, "true");
  EXPECT_EQ(config->nats.authentication, tc::Authentication(tc::UserPassword{"42", "0042"}));
  // A level may be given as a number, and 4 stands for Debug.
  EXPECT_EQ(config->logging.console.level, qmk_logger::Level::Debug);
  EXPECT_TRUE(config->probe.slim);
  EXPECT_EQ(config->momo.channel_size, 16u);
}

TEST(Load, EnvironmentNumbersStayNumbersForNumericKeys) {
  // x16 is not a number and so stays text, which a numeric key refuses. The message names the
  // environment as the origin, so a user knows where to look.
  ScopedEnvironment env({{"TARNWICK__MOMO__CHANNEL_SIZE", "x16"}});
  auto config = tc::load({});
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text,
            "invalid type: found string \"x16\", expected a non-zero unsigned 64-bit integer for "
            "key \"momo.channel_size\" in `TARNWICK__` environment variable(s)");
}

TEST(Load, VariablesAreRemovedAfterSuccessWhateverTheirCase) {
  // Five of the six are removed, including the bare prefix, the malformed NATS name and the
  // unknown key, none of which sets anything. TARNWICKX lacks the double underscore and is not
  // touched.
  ScopedEnvironment env({{"TARNWICK__NAME", "upper"},
                         {"tarnwick__momo__timeout", "5"},
                         {"TARNWICK__", "bare"},
                         {"TARNWICK__NATS____URL", "ignored"},
                         {"TARNWICK__UNKNOWN_KEY", "x"},
                         {"TARNWICKX", "stays"}});
  // Has to exist before load() runs, because it collects the log events whose count is checked
  // below.
  qmk_logger::testing::Capture capture;
  auto config = tc::load({});
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->momo.timeout, std::chrono::seconds(5));
  EXPECT_FALSE(any_program_variable_left());
  EXPECT_EQ(
      capture.count(qmk_logger::Level::Trace, "tarnwick::cli", "removed environment variable"), 5u);
  bool named = false;
  for (const auto& event : capture.events()) {
    // The event carries the name in its original lower case, with quotes as part of the field's
    // text.
    named = named ||
            event.field("env_var") == std::optional<std::string>("\"tarnwick__momo__timeout\"");
  }
  EXPECT_TRUE(named);
  // load() leaves this variable alone, so the test takes it out by hand before it can reach later
  // tests.
  ASSERT_NE(std::getenv("TARNWICKX"), nullptr);
  ::unsetenv("TARNWICKX");
}

TEST(Load, RefusesSettingsThatWouldMisbehave) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* text;
  };
  // These values have the right type and are refused for their size. The messages state the
  // smallest accepted value, and the last case only demands a refusal, whatever its text.
  const Case cases[] = {
      {"heartbeat_interval: 0\n",
       "invalid value: found unsigned integer `0`, expected a heartbeat interval of at least 1 "
       "second for key \"heartbeat_interval\" in YAML source text"},
      {"job_data_publisher: {maximum_messages_per_pack: 0}\n",
       "invalid value: found unsigned integer `0`, expected at least 1 message per pack for key "
       "\"job_data_publisher.maximum_messages_per_pack\" in YAML source text"},
      {"fastlane_publisher: [5, 0]\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ScopedEnvironment env;
    auto config = tc::load(with_file(dir.write("c.yaml", c.content)));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, tc::ConfigLoadErrorKind::Invalid);
    if (c.text) {
      EXPECT_EQ(config.error().text, c.text);
    }
  }
}

TEST(Load, SecretsAreNotEchoed) {
  TempDir dir;
  ScopedEnvironment env;
  // Without quotes the key is a YAML number, which a text field refuses when it comes from a file.
  // The error must report this without showing the digits.
  auto config = tc::load(with_file(dir.write("c.yaml", "access_key: 31415926\n")));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display().find("31415926"), std::string::npos);
  // The URL has no host between @ and the port, so it is refused, and the message must not repeat
  // the password inside it.
  auto url = tc::load(with_file(dir.write("u.yaml", "nats: {url: 'nats://u:topsecret@:1'}\n")));
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().display().find("topsecret"), std::string::npos);
}

TEST(Load, CommandLinePathsMustBeUtf8) {
  ScopedEnvironment env;
  tc::LoadRequest request;
  // The setter reports nothing at this point; the bad byte only surfaces as an Invalid error once
  // load() looks at the layer.
  request.command_line.set_path({"momo", "dir"}, std::filesystem::path("mods\xff"));
  auto config = tc::load(request);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(),
            "Invalid configuration: path contains invalid UTF-8 characters.");
}

TEST(Load, FileOnlyFileRecordNeedsDirectory) {
  // Setting the level alone is enough to bring a logging.file record into being, and its directory
  // has no default, so the load fails instead of leaving file logging off.
  ScopedEnvironment env({{"TARNWICK__LOGGING__FILE__LEVEL", "debug"}});
  auto config = tc::load({});
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text,
            "missing field `directory` for key \"logging.file\" in `TARNWICK__` environment "
            "variable(s)");
}

}  // namespace

}  // namespace tarnwick::config
