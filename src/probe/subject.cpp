#include "probe/subject.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace tarnwick::probe {
namespace {

struct CategoryPrefix {
  std::string_view prefix;
  JobCategory category;
};

// Prefixes are compared whole and case-sensitively, so "Check7" is an unknown category. They must
// not contain a digit or "-", because job_id_from_str ends the prefix at the first of these.
constexpr std::array<CategoryPrefix, 3> kCategories{{
    {"sensor", JobCategory::SensorScan},
    {"meta", JobCategory::MetaScan},
    {"check", JobCategory::Check},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A signed 32-bit decimal: an optional "-", then digits. Read digit by digit, so the first fault
// met decides the reason, as an ordinary integer parser reports it.
std::expected<std::int32_t, JobIdParseError::NumberReason> parse_i32(std::string_view text) {
  using Reason = JobIdParseError::NumberReason;
  if (text.empty()) return std::unexpected(Reason::Empty);
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  // A lone "-" counts as an invalid digit, not as an empty number.
  if (text.empty()) return std::unexpected(Reason::InvalidDigit);
  // Accumulate the magnitude in 64 bits; a 32-bit limit is passed long before 64 bits overflow.
  const std::int64_t limit =
      negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
               : std::numeric_limits<std::int32_t>::max();
  // The limit is 2147483647 for positive numbers and 2147483648 for negative ones, so
  // "-2147483648" is accepted and "2147483648" is too large.
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::unexpected(Reason::InvalidDigit);
    magnitude = magnitude * 10 + (c - '0');
    // Checked after each digit, so the next multiplication starts from at most 2147483648 and
    // cannot overflow 64 bits. It also means that "99999999999x" is reported as too large, since
    // the limit is passed before the "x" is read.
    if (magnitude > limit) return std::unexpected(negative ? Reason::TooSmall : Reason::TooLarge);
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

constexpr std::string_view kHexDigits = "0123456789abcdef";

}  // namespace

// The text depends on kind first; prefix and reason are read just for the kind they belong to. The
// final return covers values outside the enumerations.
std::string JobIdParseError::display() const {
  switch (kind) {
    case Kind::NoNumber:
      return "no job number found";
    case Kind::EmptyPrefix:
      return "empty job category";
    case Kind::UnknownPrefix:
      return fmt::format("unknown job category \"{}\"", prefix);
    case Kind::InvalidNumber:
      switch (reason) {
        case NumberReason::Empty:
          return "invalid job number (cannot parse integer from empty string)";
        case NumberReason::InvalidDigit:
          return "invalid job number (invalid digit found in string)";
        case NumberReason::TooLarge:
          return "invalid job number (number too large to fit in target type)";
        case NumberReason::TooSmall:
          return "invalid job number (number too small to fit in target type)";
      }
      break;
  }
  return "invalid job ID";
}

// The token is cut at the first digit or "-", and the "-" stays with the number: "meta-5" splits
// at 4 into "meta" and "-5". A "+" is no cut, so "sensor+5" fails with the unknown prefix
// "sensor+".
std::expected<JobId, JobIdParseError> job_id_from_str(std::string_view token) {
  std::size_t split = 0;
  while (split < token.size() && token[split] != '-' && !is_digit(token[split])) ++split;
  // Also taken for an empty token, where both sides are 0.
  if (split == token.size()) {
    return std::unexpected(JobIdParseError{JobIdParseError::Kind::NoNumber, {}, {}});
  }
  const std::string_view prefix = token.substr(0, split);
  if (prefix.empty()) {
    return std::unexpected(JobIdParseError{JobIdParseError::Kind::EmptyPrefix, {}, {}});
  }
  const CategoryPrefix* found = nullptr;
  for (const CategoryPrefix& candidate : kCategories) {
    if (candidate.prefix == prefix) found = &candidate;
  }
  if (found == nullptr) {
    return std::unexpected(
        JobIdParseError{JobIdParseError::Kind::UnknownPrefix, std::string(prefix), {}});
  }
  // The number part has at least one character here, because split is below the token's size;
  // parse_i32 therefore cannot answer Empty on this path.
  const auto number = parse_i32(token.substr(split));
  if (!number) {
    return std::unexpected(
        JobIdParseError{JobIdParseError::Kind::InvalidNumber, {}, number.error()});
  }
  return JobId{found->category, *number};
}

std::string subject_base(const boost::uuids::uuid& probe_id) {
  std::string out = "probe.";
  out.reserve(out.size() + 2 * probe_id.size());
  for (const std::uint8_t byte : probe_id) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0f]);
  }
  return out;
}

std::string subject_info(const boost::uuids::uuid& probe_id) {
  return subject_base(probe_id) + ".info";
}
std::string subject_info_modules(const boost::uuids::uuid& probe_id) {
  return subject_base(probe_id) + ".info.modules";
}
std::string subject_info_modules_all(const boost::uuids::uuid& probe_id) {
  return subject_base(probe_id) + ".info.modules.>";
}
std::string subject_jobs_create(const boost::uuids::uuid& probe_id) {
  return subject_base(probe_id) + ".jobs.*.create";
}
std::string subject_jobs_delete(const boost::uuids::uuid& probe_id) {
  return subject_base(probe_id) + ".jobs.*.delete";
}
std::string subject_jobs_trigger(const boost::uuids::uuid& probe_id) {
  return subject_base(probe_id) + ".jobs.*.trigger";
}
std::string subject_control_clear(const boost::uuids::uuid& probe_id) {
  return subject_base(probe_id) + ".control.clear";
}
std::string subject_heartbeat(const boost::uuids::uuid& probe_id) {
  return subject_base(probe_id) + ".heartbeat";
}
std::string subject_jobs_data(const boost::uuids::uuid& probe_id) {
  return subject_base(probe_id) + ".jobs.data";
}
std::string subject_fastlane(const boost::uuids::uuid& probe_id) {
  return subject_base(probe_id) + ".fastlane";
}

std::optional<std::string_view> subject_token(std::string_view subject, std::size_t position) {
  if (position == 0) return std::nullopt;
  std::size_t start = 0;
  for (std::size_t index = 1; index < position; ++index) {
    const std::size_t dot = subject.find('.', start);
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
  const std::size_t end = subject.find('.', start);
  return subject.substr(start,
                        end == std::string_view::npos ? subject.size() - start : end - start);
}

std::optional<std::string_view> subject_mim_vendor_token(std::string_view subject) {
  return subject_token(subject, 5);
}

std::optional<std::string_view> subject_mim_module_token(std::string_view subject) {
  return subject_token(subject, 6);
}

std::optional<JobId> subject_job_id(std::string_view subject) {
  const auto job_token = subject_token(subject, 4);
  if (!job_token) return std::nullopt;
  const auto parsed = job_id_from_str(*job_token);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace tarnwick::probe
