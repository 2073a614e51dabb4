#include "probe/job.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "probe/job_targets.h"
#include "probe/subject.h"
#include "protobuf_messages/codec.h"
#include "protobuf_messages/debug_string.h"
#include "protobuf_messages/sensor_data_yaml.h"
#include "qmk_logger/log.h"

namespace tarnwick::probe {

namespace {

using momo::SensorSettings;
using scheduler::SchedulerCommand;

constexpr std::uint64_t kMillisecondsPerSecond = 1000;

std::expected<JobId, Error> job_of(std::string_view subject) {
  auto job = subject_job_id(subject);
  if (!job) return std::unexpected(Error::invalid_job_id(std::string(subject)));
  return *job;
}

// A periodic job is kept in the table of its host; without one the scheduler could only drop
// it after the core was told that it exists.
std::expected<SchedulerCommand, Error> periodic(std::int32_t job, SensorSettings settings,
                                                std::uint64_t seconds) {
  if (!settings.host()) return std::unexpected(Error::no_host());
  return scheduler::CreateCommand{job, std::move(settings), scheduler::IntervalTrigger{seconds}};
}

// Meta-scans and checks run once whatever the trigger says; sensor jobs by their trigger.
template <typename ByTrigger>
std::expected<SchedulerCommand, Error> command_for(const JobId& job, SensorSettings settings,
                                                   ByTrigger&& by_trigger) {
  switch (job.category) {
    case JobCategory::MetaScan:
      return scheduler::MetaScanCommand{job.id, std::move(settings)};
    case JobCategory::Check:
      return scheduler::CheckCommand{job.id, std::move(settings)};
    case JobCategory::SensorScan:
      break;
  }
  return std::forward<ByTrigger>(by_trigger)(job.id, std::move(settings));
}

// A create may carry settings as large as the server allows (megabytes); its debug text in a
// log line is cut after its first bytes (at a character's start), with the whole length shown.
constexpr std::size_t kShownDebugBytes = 4096;

std::string bounded(std::string debug) {
  if (debug.size() <= kShownDebugBytes) return debug;
  const std::size_t total = debug.size();
  std::size_t cut = kShownDebugBytes;
  while (cut > 0 && (static_cast<unsigned char>(debug[cut]) & 0xC0) == 0x80) --cut;
  debug.resize(cut);
  debug += "... (" + std::to_string(total) + " bytes)";
  return debug;
}

// `render` gives the request's debug text; it is called only when the line is written, since
// the text costs more than the rest of a create.
template <typename Render>
void log_decoded(const Render& render, std::string_view message_type) {
  QMK_TRACE(kJobTarget, "", qmk_logger::display("request", render()),
            qmk_logger::display("message_type", message_type));
}

template <typename Request>
std::expected<void, Error> decode_fieldless(std::string_view payload,
                                            std::string_view message_type) {
  auto request = protobuf_messages::decode<Request>(payload);
  if (!request) return std::unexpected(Error::invalid_job_request());
  if (!message_type.empty()) {
    log_decoded([&] { return bounded(protobuf_messages::debug_string(*request)); }, message_type);
  }
  return {};
}

template <typename Response>
std::string encode(const Response& response) {
  const std::vector<std::uint8_t> bytes = protobuf_messages::encode_to_vec(response);
  // Building from the iterator range keeps zero bytes, which encoded messages may contain.
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::expected<autogen::next::SensorDataMessage, Error> read_sensor_data(std::string_view yaml) {
  auto data = protobuf_messages::sensor_data_from_yaml(yaml);
  if (!data) return std::unexpected(Error::invalid_sensor_data());
  return std::move(*data);
}

std::expected<SchedulerCommand, Error> command_from_trigger(
    std::int32_t job, SensorSettings settings, const autogen::next::CreateJobRequest& request) {
  using Trigger = autogen::next::CreateJobRequest::TriggerCase;
  switch (request.trigger_case()) {
    case Trigger::kInterval: {
      const std::uint64_t milliseconds = request.interval().milliseconds();
      if (milliseconds >= kMillisecondsPerSecond) {
        return periodic(job, std::move(settings), milliseconds / kMillisecondsPerSecond);
      }
      return scheduler::ScanPausedCommand{job, std::move(settings)};
    }
    case Trigger::kSingleShot:
    case Trigger::kAsync:
      return scheduler::ScanPausedCommand{job, std::move(settings)};
    case Trigger::TRIGGER_NOT_SET:
      break;
  }
  return std::unexpected(Error::missing_trigger());
}

std::expected<SchedulerCommand, Error> command_from_trigger_v5(
    std::int32_t job, SensorSettings settings, const protobuf_messages::CompactTrigger& trigger) {
  if (const auto* interval = std::get_if<protobuf_messages::IntervalTrigger>(&trigger)) {
    if (interval->seconds != 0) return periodic(job, std::move(settings), interval->seconds);
    return scheduler::ScanPausedCommand{job, std::move(settings)};
  }
  if (std::holds_alternative<protobuf_messages::SingleShotTrigger>(trigger)) {
    return scheduler::ScanPausedCommand{job, std::move(settings)};
  }
  if (const auto* at = std::get_if<protobuf_messages::AtTrigger>(&trigger)) {
    std::string offsets = "[";
    for (std::size_t i = 0; i < at->offsets.size(); ++i) {
      if (i != 0) offsets += ", ";
      offsets += std::to_string(at->offsets[i]);
    }
    offsets += "]";
    QMK_ERROR(kJobTarget, "'At' trigger is not supported.", qmk_logger::display("spec", offsets));
    return std::unexpected(Error::invalid_trigger());
  }
  return std::unexpected(Error::missing_trigger());
}

std::expected<PreparedCreate, Error> prepare_create_job(std::string_view subject,
                                                        std::string_view payload) {
  auto job = job_of(subject);
  if (!job) return std::unexpected(std::move(job.error()));
  auto request = protobuf_messages::decode<autogen::next::CreateJobRequest>(payload);
  if (!request) return std::unexpected(Error::invalid_job_request());
  const auto debug = [&] { return bounded(protobuf_messages::debug_string(*request)); };
  log_decoded(debug, "protobuf_messages::autogen::next::CreateJobRequest");
  QMK_DEBUG(kJobTarget, "Trying to create", qmk_logger::display("create_request", debug()));

  if (request->sources_size() == 0) return std::unexpected(Error::invalid_sensor_data());
  auto data = read_sensor_data(request->sources(0).config());
  if (!data) return std::unexpected(std::move(data.error()));
  // Only the trigger is read from here on; the sources may be a MiB of text.
  request->clear_sources();
  return PreparedCreate{*job, protobuf_messages::CompactSensorData::from_message(*data),
                        std::move(*request)};
}

std::expected<PreparedCreate, Error> prepare_create_job_v5(std::string_view subject,
                                                           std::string_view payload) {
  auto job = job_of(subject);
  if (!job) return std::unexpected(std::move(job.error()));
  auto request = protobuf_messages::decode_create_job_request_v5(payload);
  if (!request) return std::unexpected(Error::invalid_job_request());
  const auto debug = [&] { return bounded(request->debug()); };
  log_decoded(debug, "protobuf_messages::autogen::next::CreateJobRequestV5");
  QMK_DEBUG(kJobTarget, "Trying to create", qmk_logger::display("create_request", debug()));

  if (!request->data) return std::unexpected(Error::invalid_sensor_data());
  return PreparedCreate{*job, std::move(*request->data), std::move(request->trigger)};
}

std::expected<SchedulerCommand, Error> finish_create_job(PreparedCreate prepared,
                                                         const qmk_crypto::PrivateKey& key) {
  auto settings = SensorSettings::from_compact(std::move(prepared.data), key);
  if (!settings) return std::unexpected(Error::decryption(std::move(settings.error())));
  if (const auto* request = std::get_if<autogen::next::CreateJobRequest>(&prepared.trigger)) {
    // Only the older form logs this line.
    QMK_DEBUG(kJobTarget,
              std::string("simulating: ") + (settings->is_simulate() ? "true" : "false"));
    return command_for(prepared.job, std::move(*settings),
                       [&](std::int32_t id, SensorSettings taken) {
                         return command_from_trigger(id, std::move(taken), *request);
                       });
  }
  const auto& trigger = std::get<protobuf_messages::CompactTrigger>(prepared.trigger);
  return command_for(prepared.job, std::move(*settings),
                     [&](std::int32_t id, SensorSettings taken) {
                       return command_from_trigger_v5(id, std::move(taken), trigger);
                     });
}

std::expected<SchedulerCommand, Error> handle_create_job(std::string_view subject,
                                                         std::string_view payload,
                                                         const qmk_crypto::PrivateKey& key) {
  auto prepared = prepare_create_job(subject, payload);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return finish_create_job(std::move(*prepared), key);
}

std::expected<SchedulerCommand, Error> handle_create_job_v5(std::string_view subject,
                                                            std::string_view payload,
                                                            const qmk_crypto::PrivateKey& key) {
  auto prepared = prepare_create_job_v5(subject, payload);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return finish_create_job(std::move(*prepared), key);
}

std::expected<SchedulerCommand, Error> decode_delete(std::string_view subject,
                                                     std::string_view payload) {
  auto job = job_of(subject);
  if (!job) return std::unexpected(std::move(job.error()));
  auto decoded = decode_fieldless<autogen::next::DeleteJobRequest>(
      payload, "protobuf_messages::autogen::next::DeleteJobRequest");
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return scheduler::DestroyCommand{job->id};
}

std::expected<SchedulerCommand, Error> decode_trigger(std::string_view subject,
                                                      std::string_view payload) {
  auto job = job_of(subject);
  if (!job) return std::unexpected(std::move(job.error()));
  auto decoded = decode_fieldless<autogen::next::TriggerJobRequest>(
      payload, "protobuf_messages::autogen::next::TriggerJobRequest");
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return scheduler::ScanCommand{job->id};
}

std::expected<SchedulerCommand, Error> decode_delete_all(std::string_view payload) {
  auto decoded = decode_fieldless<autogen::next::DeleteAllJobsRequest>(payload, {});
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return scheduler::DestroyAllCommand{};
}

std::string create_job_response(const Error* error) {
  autogen::next::CreateJobResponse response;
  if (error == nullptr) {
    // Called for its side effect: it marks the success arm as present even though nothing is
    // written into it. Without the call the reply would carry neither arm.
    response.mutable_ok();
  } else {
    // The core tells request errors apart from other outcomes by this code alone.
    constexpr std::int32_t kRequestErrorCode = 2;
    response.mutable_error()->set_message(error->display());
    response.mutable_error()->set_code(kRequestErrorCode);
  }
  return encode(response);
}

std::string delete_job_response(const Error* error) {
  autogen::next::DeleteJobResponse response;
  if (error == nullptr) {
    response.mutable_ok();
  } else {
    // Only the text is set, without the code that the create reply adds.
    response.mutable_error()->set_message(error->display());
  }
  return encode(response);
}

std::string trigger_job_response(const Error* error) {
  autogen::next::TriggerJobResponse response;
  if (error == nullptr) {
    response.mutable_ok();
  } else {
    // The trigger reply carries no text: its code 0 leaves the error arm empty.
    response.mutable_error()->set_code(0);
  }
  return encode(response);
}

}  // namespace tarnwick::probe
