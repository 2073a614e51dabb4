/*
 * Feeds encoded job requests to the probe's handlers and checks the scheduler command or the error
 * that comes back. Helpers build the subject and the payload, in the older or the compact create
 * form, and expect_command compares the resulting variant with an expected index, job number and
 * interval. Tables cover how token and trigger select the command; further tests look at
 * decryption, log lines, damaged or oversized input, reply bytes and the YAML reader. The tests
 * share one key pair, with which the handlers decrypt what the tests encrypt.
 */
#include "probe/job.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "next.pb.h"
#include "protobuf_messages/codec.h"
#include "qmk_crypto/testing.h"
#include "qmk_logger/capture.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::probe {
namespace {

using momo::SensorSettings;
using qmk_logger::Level;
using scheduler::SchedulerCommand;

const char* const kPrefix = "probe.0000000000000000000000000000000a";

// job_subject("sensor7", "create") gives the prefix followed by ".jobs.sensor7.create". The prefix
// has two tokens, so the job token is the fourth of five.
std::string job_subject(std::string_view token, std::string_view action) {
  return std::string(kPrefix) + ".jobs." + std::string(token) + "." + std::string(action);
}

// Generated at the first call and then kept for the whole process, because making a key pair is
// slow. Encryption in the tests and decryption in the handlers must use this same key, or the
// password tests fail.
const qmk_crypto::PrivateKey& run_key() {
  static const qmk_crypto::PrivateKey key = qmk_crypto::generate_key_pair();
  return key;
}

// Built from iterators and not from a C string, so zero bytes in the encoded message survive.
std::string bytes_of(const google::protobuf::Message& message) {
  const std::vector<std::uint8_t> bytes = protobuf_messages::encode_to_vec(message);
  return std::string(bytes.begin(), bytes.end());
}

// What a produced command should be: its alternative, job number and interval (Create only).
struct Expected {
  // Position of the alternative in the SchedulerCommand variant, one of the constants below.
  std::size_t index;
  // 0 for a command that carries no job number.
  std::int32_t job;
  // Compared for a Create command only; other rows can leave it out.
  std::uint64_t seconds = 0;
};

// These numbers repeat the order of the alternatives in SchedulerCommand. If an alternative is
// moved or inserted there, they have to follow, or the tables compare against the wrong command.
constexpr std::size_t kCreate = 0;
constexpr std::size_t kScan = 1;
constexpr std::size_t kDestroy = 2;
constexpr std::size_t kScanPaused = 3;
constexpr std::size_t kMetaScan = 4;
constexpr std::size_t kCheck = 5;
constexpr std::size_t kDestroyAll = 6;

std::int32_t job_of(const SchedulerCommand& c) {
  return std::visit(
      [](const auto& alternative) -> std::int32_t {
        // Decided at compile time for each alternative, so one without a job_id member still
        // compiles and yields 0. That is why the clear command is expected with job 0.
        if constexpr (requires { alternative.job_id; }) {
          return alternative.job_id;
        } else {
          return 0;
        }
      },
      c);
}

// The pointer leads into the command itself, so it is valid only while that command lives and
// keeps its alternative. It is null for an alternative without settings.
const SensorSettings* settings_of(const SchedulerCommand& c) {
  // The return type is written out because std::visit needs the same type from every alternative,
  // and the nullptr branch would otherwise deduce a type of its own.
  return std::visit(
      [](const auto& alternative) -> const SensorSettings* {
        if constexpr (requires { alternative.settings; }) {
          return &alternative.settings;
        } else {
          return nullptr;
        }
      },
      c);
}

// A failed ASSERT leaves only this function, not the test that called it. Callers that go on to
// use the command therefore assert once more that there is one.
void expect_command(const std::expected<SchedulerCommand, Error>& got, const Expected& want) {
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->index(), want.index) << scheduler::debug(*got);
  EXPECT_EQ(job_of(*got), want.job);
  if (const auto* create = std::get_if<scheduler::CreateCommand>(&*got)) {
    // The trigger is itself a variant; a Create command with anything but an interval fails at the
    // next assertion.
    const auto* interval = std::get_if<scheduler::IntervalTrigger>(&create->trigger);
    ASSERT_NE(interval, nullptr);
    EXPECT_EQ(interval->seconds, want.seconds);
  }
}

// The older create form (protocols 3 and 4): YAML sensor data in the first source.
struct OldTrigger {
  // None leaves the trigger out of the request altogether, which is not the same as an interval of
  // 0 ms.
  enum class Kind { None, Interval, SingleShot, Async } kind = Kind::None;
  std::uint64_t milliseconds = 0;
};

// Without a config the request gets no source at all. The trigger branches call the mutable
// accessor even where there is no value to set, because the call alone marks the trigger as
// present.
std::string create_request(std::optional<std::string> config, OldTrigger trigger) {
  autogen::next::CreateJobRequest request;
  // The second source names a host of its own. If a handler read or merged it, the case "periodic
  // job without host" would find a host and no longer fail.
  if (config) {
    auto* source = request.add_sources();
    source->set_type("sensor");
    source->set_config(*config);
    source->set_id("first");
    // Only the first source counts.
    request.add_sources()->set_config("settings: {host: other}");
  }
  switch (trigger.kind) {
    case OldTrigger::Kind::None:
      break;
    case OldTrigger::Kind::Interval:
      request.mutable_interval()->set_milliseconds(trigger.milliseconds);
      break;
    case OldTrigger::Kind::SingleShot:
      request.mutable_singleshot();
      break;
    case OldTrigger::Kind::Async:
      request.mutable_async();
      break;
  }
  return bytes_of(request);
}

// The compact form (protocol 5).
struct NewTrigger {
  enum class Kind { None, Interval, SingleShot, At } kind = Kind::None;
  std::uint64_t seconds = 0;
  // Used by At only; an empty list still produces an At trigger, without offsets.
  std::vector<std::uint32_t> offsets = {};
};

std::string create_request_v5(std::optional<autogen::next::SensorDataMessage> data,
                              const NewTrigger& trigger) {
  autogen::next::CreateJobRequestV5 request;
  // A message that is present but empty is encoded as such, which the handler must tell from
  // missing data.
  if (data) *request.mutable_data() = *data;
  switch (trigger.kind) {
    case NewTrigger::Kind::None:
      break;
    case NewTrigger::Kind::Interval:
      request.mutable_interval()->set_seconds(trigger.seconds);
      break;
    case NewTrigger::Kind::SingleShot:
      request.mutable_singleshot();
      break;
    case NewTrigger::Kind::At:
      for (std::uint32_t offset : trigger.offsets) request.mutable_at()->add_offset(offset);
      // With no offsets the loop above never touches the field, so this call is what makes it
      // present.
      if (trigger.offsets.empty()) request.mutable_at();
      break;
  }
  return bytes_of(request);
}

autogen::next::SensorDataMessage data_with(const std::map<std::string, std::string>& settings) {
  autogen::next::SensorDataMessage data;
  for (const auto& [key, value] : settings) (*data.mutable_settings())[key] = value;
  return data;
}

const std::string kHostA = "settings:\n  host: a\n";

struct CreateCase {
  const char* name;
  std::string token;
  // nullopt builds a request without sources, unlike an empty text.
  std::optional<std::string> config;
  OldTrigger trigger;
  std::optional<Expected> command;  // else the error's text
  // Looked at only when command is empty.
  std::string error = {};
};

// Milliseconds are divided by 1000 without rounding: 1999 becomes 1 s and a periodic job, 999
// becomes 0 and a job that runs once. Single shot and async run once too. A token that starts with
// "meta" or "check" selects its command before the trigger counts, so a missing trigger is no
// error there.
TEST(ProbeJobCreate, OlderFormTable) {
  using K = OldTrigger::Kind;
  // A host is demanded of periodic jobs only, which is why data without settings passes with a
  // single shot. In "sensor-4" the minus belongs to the number, giving job -4.
  const CreateCase cases[] = {
      {"interval of 60000 ms", "sensor7", kHostA, {K::Interval, 60000}, Expected{kCreate, 7, 60}},
      {"1999 ms truncate to 1 s", "sensor7", kHostA, {K::Interval, 1999}, Expected{kCreate, 7, 1}},
      {"exactly 1000 ms", "sensor7", kHostA, {K::Interval, 1000}, Expected{kCreate, 7, 1}},
      {"999 ms run once", "sensor7", kHostA, {K::Interval, 999}, Expected{kScanPaused, 7}},
      {"0 ms run once", "sensor7", kHostA, {K::Interval, 0}, Expected{kScanPaused, 7}},
      {"single shot", "sensor7", kHostA, {K::SingleShot}, Expected{kScanPaused, 7}},
      {"async", "sensor7", kHostA, {K::Async}, Expected{kScanPaused, 7}},
      {"no trigger", "sensor7", kHostA, {K::None}, std::nullopt, "Missing trigger"},
      {"meta-scan without trigger", "meta3", kHostA, {K::None}, Expected{kMetaScan, 3}},
      {"check without trigger", "check3", kHostA, {K::None}, Expected{kCheck, 3}},
      {"meta-scan ignores its interval",
       "meta3",
       kHostA,
       {K::Interval, 60000},
       Expected{kMetaScan, 3}},
      {"negative job number", "sensor-4", kHostA, {K::SingleShot}, Expected{kScanPaused, -4}},
      {"unknown keys only give empty data, which runs once",
       "sensor7",
       "other: 1\nmore: [a]\n",
       {K::SingleShot},
       Expected{kScanPaused, 7}},
      {"periodic job without host",
       "sensor7",
       "settings:\n  sensorkind: a.b.c\n",
       {K::Interval, 60000},
       std::nullopt,
       "No host in sensor settings"},
      {"an empty host counts as a host",
       "sensor7",
       "settings:\n  host: ''\n",
       {K::Interval, 60000},
       Expected{kCreate, 7, 60}},
      {"settings given twice",
       "sensor7",
       "settings: {host: a}\nsettings: {host: b}\n",
       {K::Interval, 60000},
       std::nullopt,
       "Invalid sensor data message"},
      {"config that is no YAML mapping",
       "sensor7",
       "- a\n- b\n",
       {K::SingleShot},
       std::nullopt,
       "Invalid sensor data message"},
      {"config with a broken YAML text",
       "sensor7",
       "settings: {host: a",
       {K::SingleShot},
       std::nullopt,
       "Invalid sensor data message"},
      {"no sources at all",
       "sensor7",
       std::nullopt,
       {K::SingleShot},
       std::nullopt,
       "Invalid sensor data message"},
      {"password that is not encrypted",
       "sensor7",
       "passwords:\n  secret: not-base64!\n",
       {K::SingleShot},
       std::nullopt,
       "Failed to decrypt"},
      {"bad job token",
       "abc",
       kHostA,
       {K::SingleShot},
       std::nullopt,
       "The requested job ID could not be parsed: " + job_subject("abc", "create")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = handle_create_job(job_subject(c.token, "create"),
                                 create_request(c.config, c.trigger), run_key());
    if (c.command) {
      expect_command(got, *c.command);
    } else {
      // If a command came back against expectation, its debug text shows which one.
      ASSERT_FALSE(got.has_value()) << scheduler::debug(*got);
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

// The password goes in encrypted and must come out as plain text in the settings, while neither it
// nor the YAML source may reach the log.
TEST(ProbeJobCreate, OlderFormCarriesTheDecryptedSettings) {
  const std::string secret = "s3cr3t";
  const std::string config =
      "settings:\n  host: a\n  simulate: '1'\nchannels:\n  3: cpu\n"
      "name: ping\npasswords:\n  pw: " +
      qmk_crypto::testing::encrypt_rsa(run_key(), secret) + "\n";
  qmk_logger::testing::Capture capture;
  auto got =
      handle_create_job(job_subject("sensor7", "create"),
                        create_request(config, {OldTrigger::Kind::Interval, 60000}), run_key());
  expect_command(got, {kCreate, 7, 60});
  // Repeated after expect_command, whose failed assertion would not stop this test before the
  // dereference below.
  ASSERT_TRUE(got);
  autogen::next::SensorDataMessage want = data_with({{"host", "a"}, {"simulate", "1"}});
  (*want.mutable_channels())[3] = "cpu";
  (*want.mutable_passwords())["pw"] = secret;
  want.set_name("ping");
  // The expected side is built from plain text, so the comparison holds only if decryption worked
  // and settings, channels and name were all carried over.
  EXPECT_TRUE(*settings_of(*got) == SensorSettings::from_decrypted(want));

  EXPECT_TRUE(capture.contains(Level::Debug, "probe::job", "simulating: true"));
  EXPECT_TRUE(capture.contains(Level::Debug, "probe::job", "Trying to create"));
  EXPECT_TRUE(capture.wait_for(
      [](const auto& e) {
        return e.level == Level::Trace && e.target == "probe::job" &&
               e.field("message_type") == "protobuf_messages::autogen::next::CreateJobRequest";
      },
      std::chrono::milliseconds(0)));
  // No log line shows the secret or the YAML text that holds it.
  for (const auto& event : capture.events()) {
    // Searches the full text of each line. The word "passwords" stands for the YAML config as a
    // whole: a line that printed the config would contain it.
    EXPECT_EQ(event.text.find(secret), std::string::npos) << event.text;
    EXPECT_EQ(event.text.find("passwords"), std::string::npos) << event.text;
  }
}

struct CreateV5Case {
  const char* name;
  std::string token;
  // nullopt leaves the data field out and is refused; a present but empty message is accepted for
  // a job that runs once.
  std::optional<autogen::next::SensorDataMessage> data;
  NewTrigger trigger;
  std::optional<Expected> command;
  std::string error = {};
};

// The compact form gives whole seconds, so 60 stays 60 and only 0 turns into a single run. An At
// trigger is refused for a sensor job but not looked at for a meta-scan, just like a missing
// trigger for a check.
TEST(ProbeJobCreate, CompactFormTable) {
  using K = NewTrigger::Kind;
  const auto host_a = data_with({{"host", "a"}});
  // Starts as a copy of host_a so that the host is present and the password is the one thing wrong
  // with it.
  autogen::next::SensorDataMessage bad_password = host_a;
  (*bad_password.mutable_passwords())["pw"] = "@not|a|value";
  const CreateV5Case cases[] = {
      {"interval of 60 s", "sensor7", host_a, {K::Interval, 60}, Expected{kCreate, 7, 60}},
      {"interval of 0 s runs once", "sensor7", host_a, {K::Interval, 0}, Expected{kScanPaused, 7}},
      {"single shot", "sensor7", host_a, {K::SingleShot}, Expected{kScanPaused, 7}},
      {"at",
       "sensor7",
       host_a,
       {K::At, 0, {3600}},
       std::nullopt,
       "Invalid trigger (only interval supported)"},
      {"no trigger", "sensor7", host_a, {K::None}, std::nullopt, "Missing trigger"},
      {"meta-scan with at", "meta3", host_a, {K::At, 0, {3600}}, Expected{kMetaScan, 3}},
      {"check without trigger", "check3", host_a, {K::None}, Expected{kCheck, 3}},
      {"no data",
       "sensor7",
       std::nullopt,
       {K::Interval, 60},
       std::nullopt,
       "Invalid sensor data message"},
      {"empty data runs once",
       "sensor7",
       autogen::next::SensorDataMessage{},
       {K::SingleShot},
       Expected{kScanPaused, 7}},
      {"periodic without host",
       "sensor7",
       data_with({{"sensorkind", "a.b.c"}}),
       {K::Interval, 60},
       std::nullopt,
       "No host in sensor settings"},
      {"undecryptable password",
       "sensor7",
       bad_password,
       {K::Interval, 60},
       std::nullopt,
       "Failed to decrypt"},
      {"bad job token",
       "sensor",
       host_a,
       {K::Interval, 60},
       std::nullopt,
       "The requested job ID could not be parsed: " + job_subject("sensor", "create")},
  };
  // The job token and the payload are put together anew for each row, so no row depends on an
  // earlier one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = handle_create_job_v5(job_subject(c.token, "create"),
                                    create_request_v5(c.data, c.trigger), run_key());
    if (c.command) {
      expect_command(got, *c.command);
    } else {
      ASSERT_FALSE(got.has_value()) << scheduler::debug(*got);
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

// Settings as large as the server takes make no log line of megabytes: the request's debug text
// is cut, at a character's start, and its length shown.
TEST(ProbeJobCreate, LargeSettingsMakeShortLogLines) {
  qmk_logger::testing::Capture capture;
  // Filled with a two-byte character up to 900 * 1024 = 921600 bytes. A cut that ignored character
  // boundaries could leave half a character, which the is_utf8 check below would notice.
  std::string large;
  while (large.size() < 900 * 1024) large += "\xc3\xa9";
  auto got = handle_create_job_v5(job_subject("sensor7", "create"),
                                  create_request_v5(data_with({{"host", "a"}, {"big", large}}),
                                                    {NewTrigger::Kind::Interval, 60}),
                                  run_key());
  ASSERT_TRUE(got.has_value());
  // Counts the shortened fields, so the test cannot pass merely because no request was logged.
  std::size_t cut = 0;
  for (const auto& e : capture.events()) {
    EXPECT_LT(e.text.size(), 8192u) << e.text.substr(0, 200);
    // The two log lines use different field names for the request, so both are tried on every
    // event.
    for (const char* name : {"request", "create_request"}) {
      const auto field = e.field(name);
      // Only a field that ends with the length note has been cut; others are left aside.
      if (!field || !field->ends_with(" bytes)")) continue;
      ++cut;
      EXPECT_TRUE(qmk_logger::is_utf8(*field));
    }
  }
  // The TRACE line of the decoded request and the DEBUG line "Trying to create".
  EXPECT_EQ(cut, 2u);
}

// One message holds a password in each of the two encrypted forms, so the handler has to recognise
// the form for every value and not once per request.
TEST(ProbeJobCreate, CompactFormDecryptsBothForms) {
  autogen::next::SensorDataMessage data = data_with({{"host", "a"}});
  (*data.mutable_passwords())["rsa"] = qmk_crypto::testing::encrypt_rsa(run_key(), "one");
  (*data.mutable_passwords())["hybrid"] = qmk_crypto::testing::encrypt_hybrid(run_key(), "two");
  auto got =
      handle_create_job_v5(job_subject("sensor9", "create"),
                           create_request_v5(data, {NewTrigger::Kind::Interval, 30}), run_key());
  expect_command(got, {kCreate, 9, 30});
  ASSERT_TRUE(got);
  autogen::next::SensorDataMessage want = data_with({{"host", "a"}});
  (*want.mutable_passwords())["rsa"] = "one";
  (*want.mutable_passwords())["hybrid"] = "two";
  EXPECT_TRUE(*settings_of(*got) == SensorSettings::from_decrypted(want));
}

TEST(ProbeJobCreate, AtTriggerIsLoggedWithItsOffsets) {
  qmk_logger::testing::Capture capture;
  auto got = handle_create_job_v5(
      job_subject("sensor7", "create"),
      create_request_v5(data_with({{"host", "a"}}), {NewTrigger::Kind::At, 0, {3600, 7200}}),
      run_key());
  ASSERT_FALSE(got);
  // Kept in a variable so that begin() and end() belong to the same container and the iterator
  // found stays valid for the checks below.
  const auto events = capture.events();
  const auto at = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "'At' trigger is not supported.";
  });
  // Must be an assertion that stops the test, as the next lines dereference the iterator.
  ASSERT_NE(at, events.end());
  EXPECT_EQ(at->level, Level::Error);
  EXPECT_EQ(at->target, "probe::job");
  EXPECT_EQ(at->field("spec"), "[3600, 7200]");
  // The compact form has no simulate line.
  for (const auto& e : events) EXPECT_NE(e.message.rfind("simulating", 0), 0u);
}

TEST(ProbeJobCreate, MalformedPayloadsAreInvalidRequests) {
  // Tag 0x0a announces a length-delimited field 1 and 0x05 its length, but one byte follows
  // instead of five.
  const std::string truncated = "\x0a\x05\x0a";  // a length beyond the buffer
  const std::string subject = job_subject("sensor7", "create");
  EXPECT_EQ(handle_create_job(subject, truncated, run_key()).error().display(),
            "Received invalid job request");
  EXPECT_EQ(handle_create_job_v5(subject, truncated, run_key()).error().display(),
            "Received invalid job request");
  // The job token is read before the payload.
  EXPECT_EQ(handle_create_job(job_subject("x", "create"), truncated, run_key()).error().kind,
            ErrorKind::InvalidJobId);
}

// What the core sends is outside input: nesting deep enough to exhaust a recursive reader, or a
// document that would grow without bound if its aliases were expanded, must end in an answer.
TEST(ProbeJobCreate, HostileInputIsRefusedOrRead) {
  const std::string subject = job_subject("sensor7", "create");
  // 200000 opening brackets under a key the reader does not know. A reader that recursed once per
  // level could run out of stack even though the value is of no interest.
  const std::string deep_yaml = "other: " + std::string(200000, '[') + std::string(200000, ']');
  // Each level from b to z lists the level below it six times. Expanded, z would hold 10 * 6^25
  // scalars, roughly 2.8 * 10^20, from a document of a few kilobytes.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'z'; ++level) {
    const std::string below(1, static_cast<char>(level - 1));
    laughs += std::string(1, level) + ": &" + level + " [*" + below + ", *" + below + ", *" +
              below + ", *" + below + ", *" + below + ", *" + below + "]\n";
  }
  // The wanted key comes last, so the reader has to get past all the alias levels to reach it.
  laughs += "settings: {host: a}\n";
  for (const std::string& yaml : {deep_yaml, laughs}) {
    auto got =
        handle_create_job(subject, create_request(yaml, {OldTrigger::Kind::SingleShot}), run_key());
    // Both outcomes are accepted, a command or an error; what counts is that the call returns. If
    // it is an error, it has to be the one for sensor data.
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidSensorData);
    }
  }
  // Unknown groups nested far beyond any real message.
  std::string groups;
  // 0x7b is 15 * 8 + 3, and wire type 3 opens a group. None of the 100000 groups is closed. All
  // four decoders must refuse them, including those for requests that need nothing from their
  // body.
  for (int i = 0; i < 100000; ++i) groups += '\x7b';  // field 15, start of a group
  EXPECT_EQ(handle_create_job(subject, groups, run_key()).error().kind,
            ErrorKind::InvalidJobRequest);
  EXPECT_EQ(handle_create_job_v5(subject, groups, run_key()).error().kind,
            ErrorKind::InvalidJobRequest);
  EXPECT_EQ(decode_delete(job_subject("sensor7", "delete"), groups).error().kind,
            ErrorKind::InvalidJobRequest);
  EXPECT_EQ(decode_delete_all(groups).error().kind, ErrorKind::InvalidJobRequest);
}

// A create whose aliases would copy one large scalar thousands of times is answered as invalid
// sensor data; so is one that would decrypt one value thousands of times.
TEST(ProbeJobCreate, AliasAmplificationIsInvalidSensorData) {
  const std::string subject = job_subject("sensor7", "create");
  // For count 2 and key "persistent" the last line reads "persistent: {p0: *v, p1: *v}", with both
  // aliases standing for the scalar under "base". The request stays small while the data it
  // describes grows with count.
  auto aliases = [](const std::string& key, const std::string& scalar, std::size_t count) {
    std::string yaml = "settings: {host: a}\nbase: &v '" + scalar + "'\n" + key + ": {";
    for (std::size_t i = 0; i < count; ++i)
      yaml += (i == 0 ? "p" : ", p") + std::to_string(i) + ": *v";
    return yaml + "}\n";
  };
  // A properly encrypted value, so the expected error comes from the number of aliases; a value
  // that could not be decrypted would give "Failed to decrypt".
  const std::string encrypted = qmk_crypto::testing::encrypt_rsa(run_key(), "secret");
  // 2000 copies of 256 KiB would take 500 MiB and 8000 copies 2000 MiB. The third document would
  // ask for 10000 private key operations.
  for (const std::string& yaml : {aliases("persistent", std::string(256 * 1024, 'x'), 2000),
                                  aliases("persistent", std::string(256 * 1024, 'x'), 8000),
                                  aliases("passwords", encrypted, 10000)}) {
    auto got =
        handle_create_job(subject, create_request(yaml, {OldTrigger::Kind::SingleShot}), run_key());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "Invalid sensor data message");
  }
}

TEST(ProbeJobRequests, DeleteTriggerAndClear) {
  const std::string empty;
  // Field 1 as a varint with value 5, then field 2 with the one byte "z". Skipping it is right for
  // any request type that does not know these fields.
  const std::string unknown_fields = "\x08\x05\x12\x01z";  // well-formed fields of any numbers
  // A varint tag with no value after it.
  const std::string truncated = "\x08";
  struct Case {
    const char* name;
    // Holds the result itself: the decoders run while the table is built, and the loop below only
    // compares.
    std::expected<SchedulerCommand, Error> got;
    std::optional<Expected> command;
    std::string error = {};
  };
  // Delete and trigger use just the number of the job token, whether it begins with sensor, meta
  // or check. "probe.x.jobs" ends before the job token and is answered like one that cannot be
  // parsed. The clear request takes no subject, hence job 0.
  const Case cases[] = {
      {"delete sensor-5", decode_delete(job_subject("sensor-5", "delete"), empty),
       Expected{kDestroy, -5}},
      {"delete skips unknown fields",
       decode_delete(job_subject("check2", "delete"), unknown_fields), Expected{kDestroy, 2}},
      {"delete abc", decode_delete(job_subject("abc", "delete"), empty), std::nullopt,
       "The requested job ID could not be parsed: " + job_subject("abc", "delete")},
      {"delete with a broken body", decode_delete(job_subject("sensor5", "delete"), truncated),
       std::nullopt, "Received invalid job request"},
      {"trigger meta5", decode_trigger(job_subject("meta5", "trigger"), empty), Expected{kScan, 5}},
      {"trigger sensor5", decode_trigger(job_subject("sensor5", "trigger"), empty),
       Expected{kScan, 5}},
      {"trigger on a short subject", decode_trigger("probe.x.jobs", empty), std::nullopt,
       "The requested job ID could not be parsed: probe.x.jobs"},
      {"trigger with a broken body", decode_trigger(job_subject("sensor5", "trigger"), truncated),
       std::nullopt, "Received invalid job request"},
      {"clear", decode_delete_all(empty), Expected{kDestroyAll, 0}},
      {"clear skips unknown fields", decode_delete_all(unknown_fields), Expected{kDestroyAll, 0}},
      {"clear with a broken body", decode_delete_all(truncated), std::nullopt,
       "Received invalid job request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.command) {
      expect_command(c.got, *c.command);
    } else {
      ASSERT_FALSE(c.got.has_value());
      EXPECT_EQ(c.got.error().display(), c.error);
    }
  }
}

TEST(ProbeJobRequests, DecodedRequestsAreTracedWithTheirType) {
  qmk_logger::testing::Capture capture;
  ASSERT_TRUE(decode_delete(job_subject("sensor1", "delete"), ""));
  ASSERT_TRUE(decode_trigger(job_subject("sensor1", "trigger"), ""));
  ASSERT_TRUE(decode_delete_all(""));
  std::vector<std::string> types;
  for (const auto& e : capture.events()) {
    // Events without the field are skipped, so the list holds the types in the order of the calls
    // above.
    if (auto type = e.field("message_type")) types.push_back(*type);
  }
  // The clear request names no job and logs no type.
  EXPECT_EQ(types,
            (std::vector<std::string>{"protobuf_messages::autogen::next::DeleteJobRequest",
                                      "protobuf_messages::autogen::next::TriggerJobRequest"}));
}

// A null pointer stands for success and gives an empty message in field 1: tag 0x0a, length 0. The
// size 2 is passed to std::string because the literal would otherwise end at its zero byte.
TEST(ProbeJobReplies, Bytes) {
  const Error missing = Error::missing_trigger();
  EXPECT_EQ(create_job_response(nullptr), std::string("\x0a\x00", 2));
  EXPECT_EQ(delete_job_response(nullptr), std::string("\x0a\x00", 2));
  EXPECT_EQ(trigger_job_response(nullptr), std::string("\x0a\x00", 2));
  // 0x1a is 3 * 8 + 2, field 3 with an empty message. A failed trigger is reported without its
  // reason, unlike create and delete, whose replies carry the display text.
  EXPECT_EQ(trigger_job_response(&missing), std::string("\x1a\x00", 2));

  auto created =
      protobuf_messages::decode<autogen::next::CreateJobResponse>(create_job_response(&missing));
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->has_error());
  EXPECT_EQ(created->error().message(), "Missing trigger");
  EXPECT_EQ(created->error().code(), 2);

  const Error bad_id = Error::invalid_job_id("probe.x.jobs.abc.delete");
  auto deleted =
      protobuf_messages::decode<autogen::next::DeleteJobResponse>(delete_job_response(&bad_id));
  ASSERT_TRUE(deleted);
  ASSERT_TRUE(deleted->has_error());
  EXPECT_EQ(deleted->error().message(),
            "The requested job ID could not be parsed: probe.x.jobs.abc.delete");
}

// Unknown keys are passed over whatever they contain, but a known key must have the right shape:
// text values have to be scalars and channel keys integers. A repeated key is refused instead of
// letting one of the values win.
TEST(ProbeJobReadSensorData, Forms) {
  struct Case {
    const char* name;
    std::string yaml;
    bool ok;
  };
  const Case cases[] = {
      {"only a name", "name: ping\n", true},
      {"integer channel keys", "channels:\n  3: cpu\n", true},
      {"every key",
       "settings: {a: b}\npersistent: {c: d}\nchannels: {1: x}\n"
       "passwords: {e: f}\nname: n\n",
       true},
      {"unknown keys are skipped", "other: {deep: [1, 2]}\n", true},
      {"a key given twice", "name: a\nname: b\n", false},
      {"a scalar document", "just text", false},
      {"a mapping as a text value", "settings: {host: {nested: 1}}\n", false},
      {"a text channel key", "channels: {cpu: x}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_sensor_data(c.yaml);
    EXPECT_EQ(got.has_value(), c.ok);
    // Every kind of unusable document leads to the same error kind, so callers need not tell YAML
    // faults from wrong shapes.
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidSensorData);
    }
  }
  auto named = read_sensor_data("name: ping\nchannels:\n  3: cpu\n");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name(), "ping");
  EXPECT_EQ(named->channels().at(3), "cpu");
  // Sections that the document leaves out come back as empty maps and are not an error.
  EXPECT_TRUE(named->settings().empty());
  EXPECT_TRUE(named->passwords().empty());
}

}  // namespace
}  // namespace tarnwick::probe
