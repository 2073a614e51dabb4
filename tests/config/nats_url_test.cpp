#include "config/nats_url.h"

#include <gtest/gtest.h>

namespace tarnwick::config {

namespace {

using tarnwick::config::NatsUrlErrorKind;
using tarnwick::config::parse_nats_url;
using namespace std::string_view_literals;

struct Accepted {
  const char* given;
  const char* text;
  const char* host;
  int port;  // -1: none
};

TEST(NatsUrl, AcceptedForms) {
  const Accepted cases[] = {
      {"nats://10.0.0.5:4222", "nats://10.0.0.5:4222", "10.0.0.5", 4222},
      {"10.0.0.5:4222", "tls://10.0.0.5:4222", "10.0.0.5", 4222},
      {"localhost", "tls://localhost", "localhost", -1},
      {"tls://localhost:23561", "tls://localhost:23561", "localhost", 23561},
      {"tls://h:", "tls://h", "h", -1},
      {"tls://h:0004222", "tls://h:4222", "h", 4222},
      {"tls://[::1]:4222", "tls://[::1]:4222", "[::1]", 4222},
      {"tls://[0:0:0:0:0:0:0:1]", "tls://[::1]", "[::1]", -1},
      {"tls://[2001:DB8:0:0:1:0:0:1]", "tls://[2001:db8::1:0:0:1]", "[2001:db8::1:0:0:1]", -1},
      {"nats://user:pa ss@host/a/./b/../c?q=1#f", "nats://user:pa%20ss@host/a/c?q=1#f", "host", -1},
      {"tls://Host.Example", "tls://Host.Example", "Host.Example", -1},  // opaque: case kept
      {"tls://h \t", "tls://h", "h", -1},
      {"tls://h\t:42\n22", "tls://h:4222", "h", 4222},
      {"nats://a://b", "nats://a//b", "a", -1},  // judged by the text before the first "://"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto url = parse_nats_url(c.given);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->host(), c.host);
    if (c.port < 0) {
      EXPECT_FALSE(url->port().has_value());
      EXPECT_EQ(url->connect_port(), 23561);
    } else {
      EXPECT_EQ(url->port(), c.port);
      EXPECT_EQ(url->connect_port(), c.port);
    }
  }
}

TEST(NatsUrl, TwoSeparatorsAreJudgedByTheFirst) {
  // The host part "a:" ends at the first ":", and "//b" is the path.
  auto url = parse_nats_url("nats://a://b");
  // "a:" followed by "//b": the port is empty, the path is "//b".
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path(), "//b");
  EXPECT_FALSE(parse_nats_url("http://a://b").has_value());
}

TEST(NatsUrl, Refused) {
  struct Refused {
    std::string_view given;
    NatsUrlErrorKind kind;
  };
  const Refused cases[] = {
      {"HTTP://x", NatsUrlErrorKind::UnsupportedSchema},
      {"TLS://x", NatsUrlErrorKind::UnsupportedSchema},
      {"Nats://h", NatsUrlErrorKind::UnsupportedSchema},
      {"://h", NatsUrlErrorKind::UnsupportedSchema},
      {" tls://h", NatsUrlErrorKind::UnsupportedSchema},
      {"tls://h:99999", NatsUrlErrorKind::InvalidUrl},
      {"tls://h:65536", NatsUrlErrorKind::InvalidUrl},
      {"tls://h:12a", NatsUrlErrorKind::InvalidUrl},
      {"tls://:4222", NatsUrlErrorKind::InvalidUrl},
      {"tls://user@", NatsUrlErrorKind::InvalidUrl},
      {"tls://[::1", NatsUrlErrorKind::InvalidUrl},
      {"tls://[zz::1]", NatsUrlErrorKind::InvalidUrl},
      {"tls://[::1\0junk]:4222"sv, NatsUrlErrorKind::InvalidUrl},  // nothing hides behind a NUL
      {"tls://a<b", NatsUrlErrorKind::InvalidUrl},
      {"tls://a^b", NatsUrlErrorKind::InvalidUrl},
      {"h:port", NatsUrlErrorKind::InvalidUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto url = parse_nats_url(c.given);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().kind, c.kind);
  }
}

TEST(NatsUrl, DisplayTexts) {
  EXPECT_EQ(parse_nats_url("http://x").error().display(),
            "The given schema is not supported, only 'nats' and 'tls' are supported");
  EXPECT_EQ(parse_nats_url("tls://h:99999").error().display(), "The given URL is not valid");
}

TEST(NatsUrl, PasswordNeverShown) {
  auto url = parse_nats_url("nats://alice:s3cret@host:4222");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->text(), "nats://alice:s3cret@host:4222");
  EXPECT_EQ(url->redacted_text(), "nats://alice:<redacted>@host:4222");
  EXPECT_EQ(url->debug().find("s3cret"), std::string::npos);
  EXPECT_NE(url->debug().find("alice"), std::string::npos);
  EXPECT_NE(url->debug().find("<redacted>"), std::string::npos);
  // An invalid URL's fault is never part of the display text.
  auto bad = parse_nats_url("nats://alice:s3cret@:1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display().find("s3cret"), std::string::npos);
}

// Raw texts in error reports: the password goes, everything else stays as written.
TEST(NatsUrl, PasswordHiddenInRawTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"tls://alice:s3cret@core:4222", "tls://alice:<redacted>@core:4222"},
      {"alice:s3cret@core", "alice:<redacted>@core"},
      {"ftp://alice:s3cret@core@x/path", "ftp://alice:<redacted>@x/path"},
      {"\"nats://a:b:c@h\"", "\"nats://a:<redacted>@h\""},
      {"tls://alice@core:4222", "tls://alice@core:4222"},
      // Unencoded characters in a password do not end it early.
      {"tls://alice:s/3?c#r@et@core", "tls://alice:<redacted>@core"},
      {"nats://alice:s3cret@", "nats://alice:<redacted>@"},
      {"tls://core:4222/path", "tls://core:4222/path"},
      {"a@b:c", "a@b:c"},
      {"alice:s3cret@core://x", "alice:<redacted>@core://x"},
      {"localhost", "localhost"},
      {"", ""},
      // Without an "@", what follows the colon is a password unless it is a port.
      {"nats://u:SECRET", "nats://u:<redacted>"},
      {"u:SECRET", "u:<redacted>"},
      {"tls://u:SE/CR?E#T", "tls://u:<redacted>"},
      {"nats://u:123456", "nats://u:<redacted>"},
      {"\"nats://u:SECRET\"", "\"nats://u:<redacted>\""},
      {"nats://core:4222", "nats://core:4222"},
      {"core:4222/x:y", "core:4222/x:y"},
      {"nats://[::1]:4222", "nats://[::1]:4222"},
      {"nats://[::1]:SECRET", "nats://[::1]:<redacted>"},
      {"nats://core:", "nats://core:"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tarnwick::config::hide_url_password(text), shown);
  }
}

TEST(NatsUrl, DefaultUrl) {
  const auto& url = tarnwick::config::default_nats_url();
  EXPECT_EQ(url.text(), "tls://localhost:23561");
  EXPECT_EQ(url.scheme(), "tls");
  EXPECT_EQ(url.port(), 23561);
  EXPECT_EQ(url.debug(),
            "Url { scheme: \"tls\", username: \"\", password: None, host: Some(\"localhost\"), "
            "port: Some(23561), path: \"\", query: None, fragment: None }");
}

}  // namespace

}  // namespace tarnwick::config
