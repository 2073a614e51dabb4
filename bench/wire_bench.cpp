// Decoding a job request and encoding a job-data result: the two wire paths every job takes.
// Goals per core: decode CreateJobRequestV5 (20 settings, 3 passwords) at 1 million/s or more
// (the compact decode the probe uses; the generated class is measured beside it),
// encode a sensor-result JobDataMessage with 10 channels at 2 million/s or more.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "momo/sensor_settings.h"
#include "protobuf_messages/compact_job_request.h"
#include "protobuf_messages/momo.h"
#include "protobuf_messages/next.h"

namespace {

namespace next = autogen::next;
namespace momo = autogen::momo;

// An encrypted setting value as the core sends it: base64 of a 2048-bit RSA ciphertext.
std::string encrypted_value(char fill) {
  std::string value(342, fill);
  value += "==";
  return value;
}

std::vector<std::uint8_t> create_request_bytes() {
  next::CreateJobRequestV5 request;
  auto& data = *request.mutable_data();
  auto& settings = *data.mutable_settings();
  settings["kind"] = "acme.network.ping";
  settings["host"] = "server-17.example.net";
  for (int i = 2; i < 20; ++i) {
    settings["setting_" + std::to_string(i)] = "value number " + std::to_string(i * 37);
  }
  auto& passwords = *data.mutable_passwords();
  passwords["password"] = encrypted_value('A');
  passwords["snmp_community"] = encrypted_value('B');
  passwords["api_token"] = encrypted_value('C');
  (*data.mutable_channels())[1] = "latency";
  (*data.mutable_channels())[2] = "packet loss";
  data.set_name("Ping server-17");
  request.mutable_interval()->set_seconds(60);
  return tarnwick::protobuf_messages::encode_to_vec(request);
}

// The same request with settings as short as most sensors' are ("host": "10.0.0.1",
// "port": "443", ...); the passwords stay encrypted and long.
std::vector<std::uint8_t> short_settings_request_bytes() {
  next::CreateJobRequestV5 request;
  auto& data = *request.mutable_data();
  auto& settings = *data.mutable_settings();
  const char* const pairs[][2] = {{"kind", "acme.network.ping"},
                                  {"host", "10.0.0.1"},
                                  {"port", "443"},
                                  {"timeout", "60"},
                                  {"retries", "3"},
                                  {"interval", "300"},
                                  {"ipv6", "false"},
                                  {"count", "5"},
                                  {"size", "56"},
                                  {"ttl", "64"},
                                  {"dscp", "0"},
                                  {"warn_ms", "200"},
                                  {"error_ms", "500"},
                                  {"loss_warn", "10"},
                                  {"loss_error", "50"},
                                  {"source", "eth0"},
                                  {"dns", "true"},
                                  {"tls", "true"},
                                  {"verify", "false"},
                                  {"user", "monitor"}};
  for (const auto& [key, value] : pairs) settings[key] = value;
  auto& passwords = *data.mutable_passwords();
  passwords["password"] = encrypted_value('A');
  passwords["snmp_community"] = encrypted_value('B');
  passwords["api_token"] = encrypted_value('C');
  (*data.mutable_channels())[1] = "latency";
  (*data.mutable_channels())[2] = "packet loss";
  data.set_name("Ping 10.0.0.1");
  request.mutable_interval()->set_seconds(60);
  return tarnwick::protobuf_messages::encode_to_vec(request);
}

next::JobDataMessage sensor_result_job_data() {
  next::JobDataMessage message;
  message.set_time("2023-11-14T22:13:20.005+00:00");
  auto& result = *message.mutable_sensor_result();
  result.set_response(1);
  result.set_sensor_id(4711);
  result.set_message("#:acme.network.ok");
  result.set_timestamp(1700000000005);
  for (int i = 0; i < 10; ++i) {
    auto& channel = *result.add_channel();
    channel.set_id(i + 1);
    if (i % 3 == 0) {
      channel.set_double_value(12.5 * i);
    } else if (i % 3 == 1) {
      channel.set_int64_value(-1000 * i);
    } else {
      channel.set_uint64_value(1000000ULL * i);
    }
  }
  return message;
}

// The probe's decode of a job request: the compact form, destroyed again in every iteration.
void decode_compact(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    auto request = tarnwick::protobuf_messages::decode_create_job_request_v5(bytes);
    if (!request || !request->data || request->data->settings().size() != 20) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// The same request materialised as the generated class, for comparison.
void decode_protobuf(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    auto request = tarnwick::protobuf_messages::decode<next::CreateJobRequestV5>(bytes);
    if (!request || request->data().settings().size() != 20) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_DecodeCreateJobRequestV5(benchmark::State& state) {
  decode_compact(state, create_request_bytes());
}
BENCHMARK(BM_DecodeCreateJobRequestV5);

void BM_DecodeCreateJobRequestV5ShortSettings(benchmark::State& state) {
  decode_compact(state, short_settings_request_bytes());
}
BENCHMARK(BM_DecodeCreateJobRequestV5ShortSettings);

void BM_DecodeCreateJobRequestV5Protobuf(benchmark::State& state) {
  decode_protobuf(state, create_request_bytes());
}
BENCHMARK(BM_DecodeCreateJobRequestV5Protobuf);

void BM_DecodeCreateJobRequestV5ShortSettingsProtobuf(benchmark::State& state) {
  decode_protobuf(state, short_settings_request_bytes());
}
BENCHMARK(BM_DecodeCreateJobRequestV5ShortSettingsProtobuf);

// The probe's whole intake of a create request but the key operations: the compact decode, then
// the sensor settings built from it with every password value taken as it stands (in place of
// RSA, which costs milliseconds and is measured in crypto_bench), all of it released again.
void intake_without_rsa(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  const ::tarnwick::momo::SensorSettings::Decrypt as_is = [](std::string_view value) {
    return std::expected<std::string, tarnwick::qmk_crypto::CryptoError>(std::string(value));
  };
  for (auto _ : state) {
    auto request = tarnwick::protobuf_messages::decode_create_job_request_v5(bytes);
    if (!request || !request->data) {
      state.SkipWithError("decode failed");
      break;
    }
    auto settings =
        ::tarnwick::momo::SensorSettings::from_compact(std::move(*request->data), as_is);
    if (!settings || !settings->host()) state.SkipWithError("settings failed");
    benchmark::DoNotOptimize(settings);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_IntakeCreateJobRequestV5WithoutRsa(benchmark::State& state) {
  intake_without_rsa(state, create_request_bytes());
}
BENCHMARK(BM_IntakeCreateJobRequestV5WithoutRsa);

void BM_IntakeCreateJobRequestV5ShortSettingsWithoutRsa(benchmark::State& state) {
  intake_without_rsa(state, short_settings_request_bytes());
}
BENCHMARK(BM_IntakeCreateJobRequestV5ShortSettingsWithoutRsa);

void BM_EncodeSensorResultJobData(benchmark::State& state) {
  const next::JobDataMessage message = sensor_result_job_data();
  for (auto _ : state) {
    auto bytes = tarnwick::protobuf_messages::encode_to_vec(message);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(tarnwick::protobuf_messages::encoded_len(message));
}
BENCHMARK(BM_EncodeSensorResultJobData);

// The floor under the decode: the same request built with the generated setters, which pays the
// same map-node and string allocations (and their release) without reading any bytes.
void BM_BuildSameRequestWithSetters(benchmark::State& state) {
  const auto bytes = create_request_bytes();
  const auto reference =
      tarnwick::protobuf_messages::decode<next::CreateJobRequestV5>(bytes).value();
  std::vector<std::pair<std::string, std::string>> settings(reference.data().settings().begin(),
                                                            reference.data().settings().end());
  std::vector<std::pair<std::string, std::string>> passwords(reference.data().passwords().begin(),
                                                             reference.data().passwords().end());
  for (auto _ : state) {
    next::CreateJobRequestV5 request;
    auto& data = *request.mutable_data();
    for (const auto& [key, value] : settings) (*data.mutable_settings())[key] = value;
    for (const auto& [key, value] : passwords) (*data.mutable_passwords())[key] = value;
    (*data.mutable_channels())[1] = "latency";
    (*data.mutable_channels())[2] = "packet loss";
    data.set_name("Ping server-17");
    request.mutable_interval()->set_seconds(60);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildSameRequestWithSetters);

// The callback's whole path for a sensor result: decode the module's MomoMessage, wrap its
// result in a JobDataMessage and encode that.
void BM_DecodeWrapEncodeSensorResult(benchmark::State& state) {
  momo::MomoMessage from_module;
  *from_module.mutable_sensor_result() = sensor_result_job_data().sensor_result();
  const std::vector<std::uint8_t> bytes = tarnwick::protobuf_messages::encode_to_vec(from_module);
  for (auto _ : state) {
    auto decoded = tarnwick::protobuf_messages::decode<momo::MomoMessage>(bytes);
    next::JobDataMessage job_data;
    job_data.set_time("2023-11-14T22:13:20.005+00:00");
    job_data.mutable_sensor_result()->Swap(decoded->mutable_sensor_result());
    auto encoded = tarnwick::protobuf_messages::encode_to_vec(job_data);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeWrapEncodeSensorResult);

void BM_TimeText(benchmark::State& state) {
  std::int64_t millis = 1700000000005;
  for (auto _ : state) {
    auto text = tarnwick::protobuf_messages::rfc3339_text_from_unix_millis(millis++);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeText);

}  // namespace

BENCHMARK_MAIN();
