// Credentials files and NKey seeds.

#include "nats_client/credentials.h"

#include <gtest/gtest.h>

#include "support/nats_server.h"

namespace tarnwick::nats_client::detail {
namespace {

// Each case is parsed as a whole text and must give either both values or one error message. The
// full sample shows that the text between the two blocks is skipped, and the second case that CR
// LF ends and spaces around a line do not reach the values.
TEST(ParseCredentials, Blocks) {
  struct Case {
    std::string name;
    std::string text;
    std::expected<std::pair<std::string, std::string>, std::string> expected;
  };
  const std::string full =
      "-----BEGIN NATS USER JWT-----\neyJ0.eyJq.sig\n------END NATS USER JWT------\n\n"
      "************************* IMPORTANT *************************\n"
      "NKEY Seed printed below can be used to sign and prove identity.\n\n"
      "-----BEGIN USER NKEY SEED-----\nSUAMLK\n------END USER NKEY SEED------\n";
  // A text with neither block reports the missing JWT, not the missing seed, so the order in which
  // the two are reported is part of what is checked.
  const Case cases[] = {
      {"a whole file", full, std::pair<std::string, std::string>{"eyJ0.eyJq.sig", "SUAMLK"}},
      {"CR LF line ends and indentation",
       "-----BEGIN NATS USER JWT-----\r\n  eyJ0.x.y  \r\n------END NATS USER JWT------\r\n"
       "-----BEGIN USER NKEY SEED-----\r\nSUXYZ\r\n------END USER NKEY SEED------\r\n",
       std::pair<std::string, std::string>{"eyJ0.x.y", "SUXYZ"}},
      {"no JWT", "-----BEGIN USER NKEY SEED-----\nSUX\n------END USER NKEY SEED------\n",
       std::unexpected(std::string("no user JWT found"))},
      {"no seed", "-----BEGIN NATS USER JWT-----\neyJ0\n------END NATS USER JWT------\n",
       std::unexpected(std::string("no user seed found"))},
      {"empty", "", std::unexpected(std::string("no user JWT found"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_credentials(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->jwt, c.expected->first);
      EXPECT_EQ(parsed->seed, c.expected->second);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.expected.error());
    }
  }
}

TEST(LoadCredentials, MissingFileNamesItWithTheSystemError) {
  // The directory does not exist either, so opening fails with the system's "No such file or
  // directory", which must follow the quoted path.
  auto loaded = load_credentials("/nonexistent/dir/probe.creds");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "loading creds file '/nonexistent/dir/probe.creds': No such file or directory");
}

TEST(NkeyPublicKey, FromSeed) {
  const tarnwick::testing::NkeyUser user = tarnwick::testing::make_nkey_user();
  auto public_key = nkey_public_key(user.seed);
  ASSERT_TRUE(public_key) << public_key.error();
  EXPECT_EQ(*public_key, user.public_key);

  std::string damaged = user.seed;
  // The swap is sure to change the character, since an 'A' becomes 'B' and anything else becomes
  // 'A'. Length and alphabet stay valid, so the refusal has to come from a check of the content.
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  // The last entry is a well-formed key of the wrong kind: a public key must not be taken for a
  // seed.
  for (const std::string& bad :
       {std::string("not base32!"), std::string("SUAB"), damaged, user.public_key}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(nkey_public_key(bad));
  }
}

}  // namespace
}  // namespace tarnwick::nats_client::detail
