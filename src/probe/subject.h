#pragma once

// The probe's NATS subjects, the readers of tokens from a received subject, and the job identity
// that a job subject carries.

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "momo_source/job_id.h"

namespace tarnwick::probe {

// One job identity for the whole probe: the momo source keys its instances by the same value
// that the job subjects carry.
using JobId = momo_source::JobId;
using JobCategory = momo_source::JobCategory;

// Why a job token did not parse.
struct JobIdParseError {
  enum class Kind { NoNumber, EmptyPrefix, UnknownPrefix, InvalidNumber };
  enum class NumberReason { Empty, InvalidDigit, TooLarge, TooSmall };

  Kind kind = Kind::NoNumber;
  std::string prefix;                         // UnknownPrefix: the prefix as received
  NumberReason reason = NumberReason::Empty;  // InvalidNumber

  // "no job number found", "empty job category", "unknown job category \"x\"",
  // "invalid job number (invalid digit found in string)".
  std::string display() const;

  friend bool operator==(const JobIdParseError&, const JobIdParseError&) = default;
};

// `JobId::from_str`: the category prefix ("sensor", "meta", "check", case-sensitive) directly
// followed by a signed 32-bit decimal number, leading zeros allowed ("sensor12", "meta-5").
std::expected<JobId, JobIdParseError> job_id_from_str(std::string_view token);

// "probe." followed by the probe ID as 32 lower-case hex digits without hyphens.
std::string subject_base(const boost::uuids::uuid& probe_id);

std::string subject_info(const boost::uuids::uuid& probe_id);              // <base>.info
std::string subject_info_modules(const boost::uuids::uuid& probe_id);      // <base>.info.modules
std::string subject_info_modules_all(const boost::uuids::uuid& probe_id);  // <base>.info.modules.>
std::string subject_jobs_create(const boost::uuids::uuid& probe_id);       // <base>.jobs.*.create
std::string subject_jobs_delete(const boost::uuids::uuid& probe_id);       // <base>.jobs.*.delete
std::string subject_jobs_trigger(const boost::uuids::uuid& probe_id);      // <base>.jobs.*.trigger
std::string subject_control_clear(const boost::uuids::uuid& probe_id);     // <base>.control.clear
std::string subject_heartbeat(const boost::uuids::uuid& probe_id);         // <base>.heartbeat
std::string subject_jobs_data(const boost::uuids::uuid& probe_id);         // <base>.jobs.data
std::string subject_fastlane(const boost::uuids::uuid& probe_id);          // <base>.fastlane

// The `position`-th dot-separated token of `subject`, counted from 1; empty tokens count. Nothing
// when the subject has fewer tokens. The view borrows from `subject`.
std::optional<std::string_view> subject_token(std::string_view subject, std::size_t position);

// The vendor (5th token) and module name (6th token) of a module-information subject.
std::optional<std::string_view> subject_mim_vendor_token(std::string_view subject);
std::optional<std::string_view> subject_mim_module_token(std::string_view subject);

// The job identity of a job subject's 4th token; nothing when the subject is shorter or the
// token does not parse.
std::optional<JobId> subject_job_id(std::string_view subject);

}  // namespace tarnwick::probe
