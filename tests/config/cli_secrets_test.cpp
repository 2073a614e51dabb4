#include "config/cli_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::config {

namespace {

using tarnwick::config::overwrite_secrets;

// The arguments as they read after the overwrite, through real char buffers like argv's.
std::vector<std::string> overwritten(const std::vector<std::string>& args) {
  std::vector<std::vector<char>> buffers;
  for (const auto& arg : args) {
    buffers.emplace_back(arg.begin(), arg.end());
    buffers.back().push_back('\0');
  }
  std::vector<char*> argv;
  for (auto& buffer : buffers) argv.push_back(buffer.data());
  overwrite_secrets(argv);
  std::vector<std::string> out;
  for (const auto& buffer : buffers) out.emplace_back(buffer.data());
  return out;
}

TEST(CliSecrets, EverySecretFormIsOverwrittenAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"separate values",
       {"--access-key", "key1", "--nats-user", "bob", "--nats-password", "pw2"},
       {"--access-key", "xxxx", "--nats-user", "bob", "--nats-password", "xxx"}},
      {"attached values",
       {"--access-key=key1", "--nats-nkey-seed=SUAB", "--nats-password="},
       {"--access-key=xxxx", "--nats-nkey-seed=xxxx", "--nats-password="}},
      {"short option", {"-k", "key1", "-kkey2"}, {"-k", "xxxx", "-kxxxx"}},
      {"seed", {"--nats-nkey-seed", "SUAB"}, {"--nats-nkey-seed", "xxxx"}},
      {"URL password",
       {"--nats-url", "nats://bob:pw@core:4222", "--nats-url=tls://bob:p@w@core"},
       {"--nats-url", "nats://bob:xx@core:4222", "--nats-url=tls://bob:xxx@core"}},
      {"URL without password",
       {"--nats-url", "nats://bob@core:4222", "--nats-url=core:4222"},
       {"--nats-url", "nats://bob@core:4222", "--nats-url=core:4222"}},
      {"a value that looks like an option is still the value",
       {"--access-key", "--name", "x"},
       {"--access-key", "xxxxxx", "x"}},
      {"other options keep their values",
       {"--name", "key1", "--config=-kx", "--nats-user=bob"},
       {"--name", "key1", "--config=-kx", "--nats-user=bob"}},
      {"nothing after the end of options", {"--", "-kkey"}, {"--", "-kkey"}},
      {"an option with its value missing", {"--access-key"}, {"--access-key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overwritten(c.args), c.after);
  }
}

}  // namespace

}  // namespace tarnwick::config
