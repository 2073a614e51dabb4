#include <gtest/gtest.h>

#include "config/env_layer.h"
#include "config/layer_tree.h"
#include "config/load.h"
#include "config/readers.h"
#include "config/yaml_layer.h"
#include "test_support.h"

namespace tarnwick::config {

namespace {

namespace tc = tarnwick::config;
using tc::Node;

// Only a label: yaml_layer gets the text itself, and each node can report this source afterwards.
const tc::Source kFile{tc::SourceKind::File, "f.yaml"};

TEST(YamlLayer, ScalarsAreTypedByTheCoreSchema) {
  // Quoting decides between true the boolean and 'true' the string, and likewise for "8". The
  // large numbers sit on the type limits: k is 2^64, one past the unsigned 64-bit range, n is
  // 2^128 - 1 and o is 2^128.
  auto layer = tc::yaml_layer(
      "a: 1\nb: -2\nc: 1.5\nd: true\ne: 'true'\nf: ~\ng:\nh: \"8\"\ni: 0x10\nj: text\n"
      "k: 18446744073709551616\nl: !custom 10.1.2.3\nm: [1, two]\n"
      "n: 340282366920938463463374607431768211455\no: 340282366920938463463374607431768211456\n",
      kFile);
  ASSERT_TRUE(layer.has_value()) << layer.error();
  const auto& e = layer->entries();
  EXPECT_EQ(e.at("a").kind(), Node::Kind::Number);
  EXPECT_EQ(e.at("b").number_value().signed_value, -2);
  EXPECT_TRUE(e.at("c").number_value().is_float());
  EXPECT_EQ(e.at("d").kind(), Node::Kind::Bool);
  EXPECT_EQ(e.at("e").kind(), Node::Kind::String);
  // A tilde and a missing value both give an empty node, and the key itself is still present.
  EXPECT_TRUE(e.at("f").is_empty());
  EXPECT_TRUE(e.at("g").is_empty());
  EXPECT_EQ(e.at("h").text(), "8");
  EXPECT_EQ(*e.at("i").number_value().as_unsigned(), 16u);
  EXPECT_EQ(e.at("j").text(), "text");
  EXPECT_TRUE(e.at("k").number_value().is_128());
  ASSERT_TRUE(e.at("l").is_dict());
  // A tagged scalar becomes a dictionary with one entry, keyed by the tag without its exclamation
  // mark. The defaults and command-line layers give a custom interface the same shape.
  EXPECT_EQ(e.at("l").entries().at("custom").text(), "10.1.2.3");
  EXPECT_EQ(e.at("m").elements().size(), 2u);
  // The whole 128-bit range holds integers; beyond it the float rule takes the digits.
  ASSERT_EQ(e.at("n").kind(), Node::Kind::Number);
  EXPECT_EQ(e.at("n").number_value().kind, tc::NumberKind::U128);
  EXPECT_EQ(e.at("n").number_value().text(), "340282366920938463463374607431768211455");
  EXPECT_TRUE(e.at("o").number_value().is_float());
  EXPECT_EQ(e.at("a").source(), kFile);
}

TEST(YamlLayer, EscapesGiveUtf8) {
  // In YAML \N is U+0085, \_ is U+00A0 and \L is U+2028. \x85 names a code point too, not a raw
  // byte, so it must give the same two UTF-8 bytes as \N. Escapes count in keys as well as in
  // values.
  auto layer = tc::yaml_layer(
      "a: \"nel\\Nx\"\nb: \"nb\\_sp\"\nc: \"\\u00e9\\N\\x85\\L\"\n\"k\\N\": 1\n", kFile);
  ASSERT_TRUE(layer.has_value()) << layer.error();
  EXPECT_EQ(layer->entries().at("a").text(), "nel\u0085x");
  EXPECT_EQ(layer->entries().at("b").text(), "nb\u00a0sp");
  EXPECT_EQ(layer->entries().at("c").text(), "\u00e9\u0085\u0085\u2028");
  EXPECT_EQ(layer->entries().count("k\u0085"), 1u);
}

TEST(YamlLayer, Refusals) {
  // In order: a list and a bare scalar where a mapping is needed, an unclosed list, a repeated key
  // at the top and in a nested mapping, and a list used as a key.
  for (const char* text : {"- a\n- b\n", "just text\n", "a: [1\n", "a: 1\na: 2\n",
                           "n: {x: 1, x: 2}\n", "? [a]\n: 1\n"}) {
    SCOPED_TRACE(text);
    auto layer = tc::yaml_layer(text, kFile);
    EXPECT_FALSE(layer.has_value());
  }
  // Deep nesting ends in an error, not in a stack overflow.
  for (char open : {'[', '{'}) {
    std::string deep = "a: " + std::string(100000, open);
    EXPECT_FALSE(tc::yaml_layer(deep, kFile).has_value());
  }
  // An empty document is a valid layer with no entries, so an empty file changes nothing.
  EXPECT_TRUE(tc::yaml_layer("", kFile)->entries().empty());
  EXPECT_TRUE(tc::yaml_layer("# only a comment\n", kFile)->entries().empty());
}

TEST(YamlLayer, AliasBombIsBounded) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each line holds ten aliases to the line before. a has 10 items, b stands for 100, and k, the
  // eleventh, for 10^11, from a text of only a few hundred bytes. The limit therefore has to apply
  // to the expanded size, not to the length of the input.
  for (char name = 'b'; name <= 'k'; ++name) {
    text += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = name;
  }
  auto layer = tc::yaml_layer(text, kFile);
  ASSERT_FALSE(layer.has_value());
  EXPECT_EQ(layer.error(), "YAML document too large");
}

TEST(EnvironmentLayer, NamesAndValues) {
  // Names lose the prefix, are lowered in case and split at each double underscore from the left,
  // so A___B gives a and _b. A name with an empty part, as in NATS____URL or NATS__, adds nothing
  // to the tree.
  auto layer = tc::environment_layer({
      {"TARNWICK__NATS__URL", "nats://h"},
      {"TARNWICK__NATS__REQUEST_TIMEOUT", "15"},
      {"tarnwick__name", "foo"},
      {"TARNWICK__Slim", "true"},
      {"TARNWICK__A___B", "x"},
      {"TARNWICK__NATS____URL", "ignored"},
      {"TARNWICK__NATS__", "ignored"},
      {"TARNWICK__", "ignored"},
      {"OTHER", "ignored"},
      {"TARNWICK_X", "ignored"},
      {"TARNWICK__NEG", "-4"},
      {"TARNWICK__BIG", "18446744073709551616"},
      {"TARNWICK__HUGE", "999999999999999999999999999999999999999999"},
      {"TARNWICK__FLOAT", "1.5"},
      // Unicode white space around the name and the key is trimmed as well.
      {"\u3000TARNWICK__ID", "i"},
      {"TARNWICK__MOMO__DIR\u00a0", "m"},
  });
  const Node& t = layer.tree;
  EXPECT_EQ(t.find({"nats", "url"})->text(), "nats://h");
  const Node* timeout = t.find({"nats", "request_timeout"});
  ASSERT_EQ(timeout->kind(), Node::Kind::Number);
  EXPECT_EQ(*timeout->number_value().as_unsigned(), 15u);
  // The number keeps its original spelling beside its value, so the digits can still be read as
  // text, leading zeros included.
  EXPECT_EQ(timeout->original_text(), std::optional<std::string>("15"));
  EXPECT_EQ(t.find({"name"})->text(), "foo");
  EXPECT_TRUE(t.find({"slim"})->boolean_value());
  EXPECT_EQ(t.find({"a", "_b"})->text(), "x");
  // Just url and request_timeout: the two malformed NATS names left no entry behind.
  EXPECT_EQ(t.find({"nats"})->entries().size(), 2u);
  EXPECT_EQ(t.find({""}), nullptr);
  EXPECT_EQ(t.find({"neg"})->number_value().signed_value, -4);
  EXPECT_TRUE(t.find({"big"})->number_value().is_128());
  // Digits beyond 128 bits stay text here, and so does 1.5 below, whereas the YAML layer turns
  // both into floats.
  EXPECT_EQ(t.find({"huge"})->kind(), Node::Kind::String);
  EXPECT_EQ(t.find({"float"})->kind(), Node::Kind::String);
  EXPECT_EQ(t.find({"id"})->text(), "i");
  EXPECT_EQ(t.find({"momo", "dir"})->text(), "m");
  EXPECT_EQ(t.find({"nats", "url"})->source().kind, tc::SourceKind::Environment);
  // Every variable with the prefix in any case is listed for removal, the ignored ones too.
  EXPECT_EQ(layer.names.size(), 14u);
  EXPECT_EQ(std::count(layer.names.begin(), layer.names.end(), "OTHER"), 0);
  EXPECT_EQ(std::count(layer.names.begin(), layer.names.end(), "tarnwick__name"), 1);
}

TEST(EnvironmentLayer, InvalidUtf8) {
  auto layer = tc::environment_layer({{"TARNWICK__NAME", "a\xff"}, {"TARNWICK__\xfe", "x"}});
  // The stray byte in the value becomes U+FFFD, which is EF BF BD in UTF-8. A variable whose name
  // is not valid UTF-8 is not listed for removal.
  EXPECT_EQ(layer.tree.find({"name"})->text(), "a\xEF\xBF\xBD");
  EXPECT_EQ(layer.names, std::vector<std::string>{"TARNWICK__NAME"});
}

TEST(Join, HighestLayerWinsKeyByKey) {
  Node high = testing::yaml_root("nats: {url: a}\nlist: [1]\nscalar: {x: 1}\n");
  Node low =
      testing::yaml_root("nats: {url: b, client_name: c}\nlist: [2, 3]\nscalar: 5\nonly_low: 1\n");
  Node joined = tc::join({&high, &low});
  EXPECT_EQ(joined.find({"nats", "url"})->text(), "a");
  EXPECT_EQ(joined.find({"nats", "client_name"})->text(), "c");
  EXPECT_EQ(joined.find({"list"})->elements().size(), 1u);
  EXPECT_TRUE(joined.find({"scalar"})->is_dict());
  EXPECT_NE(joined.find({"only_low"}), nullptr);
}

TEST(DefaultsLayer, ReadsBackToTheDefaults) {
  auto layer = tc::layer_tree(tc::Config::defaults(), {tc::SourceKind::Defaults, {}});
  ASSERT_TRUE(layer.has_value());
  // Probe fields sit at the top level of the tree, without a probe key. Optional values that are
  // not set are left out instead of being written as null.
  EXPECT_EQ(layer->find({"channel_capacity"}), nullptr);
  EXPECT_EQ(layer->find({"nats", "server_ca"}), nullptr);
  EXPECT_EQ(layer->find({"logging", "global_filter"}), nullptr);
  EXPECT_EQ(layer->find({"logging", "file"}), nullptr);
  EXPECT_EQ(layer->find({"logging", "journald", "field_prefix"})->text(), "TARNWICK");
  auto config = tc::visit_config(*layer);
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(*config, tc::Config::defaults());
}

TEST(DefaultsLayer, EveryValueRoundTrips) {
  tc::Config config;
  config.probe.channel_capacity = 9;
  config.probe.slim = true;
  config.nats.authentication = tc::CredentialsFile{"/c"};
  config.nats.server_ca = "/ca";
  config.logging.file = qmk_logger::FileConfig{qmk_logger::Level::Trace, "/l", 1536, 3};
  config.logging.global_filter = "warn";
  config.logging.journald.field_prefix.reset();
  config.observability.endpoint.interface =
      tc::NetworkInterface::custom(boost::asio::ip::make_address("2001:db8::1"));
  auto layer = tc::layer_tree(config, {tc::SourceKind::Defaults, {}});
  ASSERT_TRUE(layer.has_value());
  // 1536 / 1024 = 1.5, so the size is written in KiB, and the reader has to turn that text back
  // into exactly 1536.
  EXPECT_EQ(layer->find({"logging", "file", "max_size"})->text(), "1.5 KiB");
  EXPECT_EQ(layer->find({"observability", "endpoint", "interface", "custom"})->text(),
            "2001:db8::1");
  auto back = tc::visit_config(*layer);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // An absent journal prefix is left out, so the reader's own default comes back.
  EXPECT_EQ(back->logging.journald.field_prefix, std::optional<std::string>("QMK"));
  // Clears the one known difference so that the comparison can cover all other fields.
  back->logging.journald.field_prefix.reset();
  EXPECT_EQ(*back, config) << back->debug() << "\n" << config.debug();
  // The debug text printed on a mismatch omits slim, so a wrong value there would not show in it.
  EXPECT_TRUE(back->probe.slim);

  // One path that cannot be written as UTF-8 makes the whole layer fail; no partial tree is
  // returned.
  config.momo.dir = std::filesystem::path("bad\xff");
  auto bad = tc::layer_tree(config, {tc::SourceKind::Defaults, {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(CliLayer, Setters) {
  tc::CliLayer layer;
  layer.ensure_map({"nats"});
  layer.ensure_map({"momo"});
  layer.set_text({"nats", "authentication", "user"}, "u");
  layer.set_unsigned({"momo", "channel_size"}, 8);
  // observability was not prepared with ensure_map, so the setter has to create the dictionaries
  // on the way down itself.
  layer.set_interface({"observability", "endpoint", "interface"},
                      tc::NetworkInterface::custom(boost::asio::ip::make_address("10.1.2.3")));
  const Node& t = layer.tree();
  EXPECT_EQ(t.find({"nats", "authentication", "user"})->text(), "u");
  EXPECT_EQ(t.find({"nats", "authentication"})->entries().size(), 1u);
  EXPECT_EQ(t.find({"observability", "endpoint", "interface", "custom"})->text(), "10.1.2.3");
  EXPECT_EQ(t.find({"momo", "channel_size"})->source().kind, tc::SourceKind::CommandLine);
  EXPECT_FALSE(layer.error().has_value());
  // The byte 0xff cannot occur in UTF-8. The problem is kept in the layer and read through
  // error(), which is where load() can pick it up.
  layer.set_path({"momo", "dir"}, std::filesystem::path("x\xff"));
  EXPECT_EQ(layer.error(), std::optional<std::string>("path contains invalid UTF-8 characters"));
}

}  // namespace

}  // namespace tarnwick::config
