// The library's options for a connection, made without a server: which secrets each login puts
// where the callbacks sign with them, and the failures the library reports while they are made.

#include "nats_client/options.h"

#include <gtest/gtest.h>

#include <string>

#include "helpers.h"
#include "nats_client/link.h"

namespace tarnwick::nats_client {
namespace {

using namespace testing;

struct Made {
  std::expected<detail::OptionsPtr, Error> options;
  std::string jwt;
  std::string seed;
};

Made make(const config::NatsConfig& config,
          const std::optional<detail::Credentials>& credentials = std::nullopt,
          const detail::Redactor& redactor = {}) {
  detail::LinkState state;
  auto box = std::make_unique<detail::LinkBox>();
  auto options = detail::make_options(config, credentials, false, state, box.get(), redactor);
  return Made{std::move(options), state.jwt, state.seed};
}

TEST(Options, EachLoginKeepsOnlyTheSecretsItSignsWith) {
  struct Case {
    std::string_view name;
    std::string url;
    config::Authentication authentication;
    std::optional<detail::Credentials> credentials;
    std::string jwt;
    std::string seed;
  };
  const Case cases[] = {
      {"no login", "nats://127.0.0.1:4222", config::UserPassword{}, std::nullopt, "", ""},
      {"configured user and password", "nats://127.0.0.1:4222",
       config::UserPassword{"probe", "secret"}, std::nullopt, "", ""},
      {"the URL's user and password", "nats://probe:se%40cret@127.0.0.1:4222",
       config::UserPassword{}, std::nullopt, "", ""},
      {"an NKey seed", "nats://127.0.0.1:4222", config::NKey{"SUAseed"}, std::nullopt, "",
       "SUAseed"},
      {"a credentials file", "tls://127.0.0.1:4222", config::CredentialsFile{"/creds"},
       detail::Credentials{"eyJ.jwt", "SUAfile"}, "eyJ.jwt", "SUAfile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Made made = make(config_for(c.url, c.authentication), c.credentials);
    ASSERT_TRUE(made.options) << made.options.error().debug();
    EXPECT_NE(made.options->get(), nullptr);
    EXPECT_EQ(made.jwt, c.jwt);
    EXPECT_EQ(made.seed, c.seed);
  }
}

TEST(Options, ConnectToTheConfiguredAddressWithoutRetrying) {
  // Nothing listens on port 1 of the loopback address: the first attempt is refused at once.
  const Made made = make(config_for("nats://127.0.0.1:1"));
  ASSERT_TRUE(made.options);
  natsConnection* nc = nullptr;
  EXPECT_EQ(natsConnection_Connect(&nc, made.options->get()), NATS_NO_SERVER);
  EXPECT_EQ(nc, nullptr);
}

TEST(Options, AMissingCaFileFailsWithTheLibrarysTextScrubbed) {
  config::NatsConfig config = config_for("tls://127.0.0.1:4222");
  config.server_ca = "/nonexistent/secret-dir/ca.pem";
  detail::Redactor redactor;
  redactor.add("secret-dir");
  const Made made = make(config, std::nullopt, redactor);
  ASSERT_FALSE(made.options);
  EXPECT_NE(made.options.error().status, NATS_OK);
  EXPECT_FALSE(made.options.error().text.empty());
  EXPECT_EQ(made.options.error().text.find("secret-dir"), std::string::npos)
      << made.options.error().text;
}

}  // namespace
}  // namespace tarnwick::nats_client
