#pragma once

// The four job requests of the core: create, delete, trigger and clear. Each is turned into one
// scheduler command and answered on the request's reply subject. The steps from received bytes
// to the command and to the reply bytes are plain functions, so that every answer can be
// checked without a server; the handlers only add the queue, the client and the span.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "momo/sensor_settings.h"
#include "next.pb.h"
#include "probe/job_error.h"
#include "probe/subject.h"
#include "protobuf_messages/compact_job_request.h"
#include "qmk_crypto/crypto.h"
#include "scheduler/command.h"

namespace tarnwick::probe {

// Protocols 3 and 4 carry the sensor data as YAML in the first source's `config`; 5 carries it
// as a message.
inline constexpr std::uint32_t kCompactCreateProtocol = 5;

// The YAML sensor data of the older create form. Any error of the reader is InvalidSensorData;
// its own text is not shown (it might quote a secret).
std::expected<autogen::next::SensorDataMessage, Error> read_sensor_data(std::string_view yaml);

// The command of a sensor job by its trigger, older form: Create for an interval of at least one
// second (whole seconds, truncated), ScanPaused for shorter intervals and one-off triggers.
std::expected<scheduler::SchedulerCommand, Error> command_from_trigger(
    std::int32_t job, momo::SensorSettings settings,
    const autogen::next::CreateJobRequest& request);
// The same for the compact form: an interval of 0 s runs once; `At` is refused.
std::expected<scheduler::SchedulerCommand, Error> command_from_trigger_v5(
    std::int32_t job, momo::SensorSettings settings,
    const protobuf_messages::CompactTrigger& trigger);

// A create request decoded and its sensor data read, its passwords not yet decrypted. Decrypting
// is the one costly step of a create (an RSA private-key operation per distinct value), so it is
// split off to run away from the probe task.
struct PreparedCreate {
  JobId job;
  protobuf_messages::CompactSensorData data;
  // The older form keeps its request (without its sources) for the trigger; V5 its trigger.
  std::variant<autogen::next::CreateJobRequest, protobuf_messages::CompactTrigger> trigger;

  bool needs_decryption() const { return !data.passwords().empty(); }
};

// The first half of a create: protocol 3 or 4, and protocol 5 (its log lines included).
std::expected<PreparedCreate, Error> prepare_create_job(std::string_view subject,
                                                        std::string_view payload);
std::expected<PreparedCreate, Error> prepare_create_job_v5(std::string_view subject,
                                                           std::string_view payload);
// The second half: decrypts the passwords (each distinct value once) and builds the command.
// Runs on any thread.
std::expected<scheduler::SchedulerCommand, Error> finish_create_job(
    PreparedCreate prepared, const qmk_crypto::PrivateKey& key);

// A create request to its command: protocol 3 or 4, and protocol 5.
std::expected<scheduler::SchedulerCommand, Error> handle_create_job(
    std::string_view subject, std::string_view payload, const qmk_crypto::PrivateKey& key);
std::expected<scheduler::SchedulerCommand, Error> handle_create_job_v5(
    std::string_view subject, std::string_view payload, const qmk_crypto::PrivateKey& key);

// Delete, trigger and clear requests to Destroy, Scan and DestroyAll.
std::expected<scheduler::SchedulerCommand, Error> decode_delete(std::string_view subject,
                                                                std::string_view payload);
std::expected<scheduler::SchedulerCommand, Error> decode_trigger(std::string_view subject,
                                                                 std::string_view payload);
std::expected<scheduler::SchedulerCommand, Error> decode_delete_all(std::string_view payload);

// The reply bytes: the success arm, or the error arm for `error`.
std::string create_job_response(const Error* error);
std::string delete_job_response(const Error* error);
std::string trigger_job_response(const Error* error);

}  // namespace tarnwick::probe
