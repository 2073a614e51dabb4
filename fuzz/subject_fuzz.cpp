// The subjects of the core's requests, on arbitrary bytes: the token readers and the job token.
// Each reader must agree with a plain split at the dots, and the job token with a reference
// reading of a category prefix and a signed 32-bit number; what parses displays as a token that
// parses back to the same job.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/subject.h"

namespace {

std::vector<std::string_view> split(std::string_view subject) {
  std::vector<std::string_view> tokens;
  while (true) {
    const auto dot = subject.find('.');
    tokens.push_back(subject.substr(0, dot));
    if (dot == std::string_view::npos) return tokens;
    subject.remove_prefix(dot + 1);
  }
}

// The job token read another way: the prefix runs up to the first "-" or digit.
std::optional<tarnwick::probe::JobId> reference_job(std::string_view token) {
  const auto start = token.find_first_of("-0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = token.substr(0, start);
  tarnwick::probe::JobCategory category;
  if (prefix == "sensor") {
    category = tarnwick::probe::JobCategory::SensorScan;
  } else if (prefix == "meta") {
    category = tarnwick::probe::JobCategory::MetaScan;
  } else if (prefix == "check") {
    category = tarnwick::probe::JobCategory::Check;
  } else {
    return std::nullopt;
  }
  const std::string_view number = token.substr(start);
  std::int32_t id = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return tarnwick::probe::JobId{category, id};
}

bool same(const std::optional<tarnwick::probe::JobId>& a,
          const std::optional<tarnwick::probe::JobId>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->category == b->category && a->id == b->id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view subject(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> tokens = split(subject);
  for (std::size_t position = 1; position <= 8; ++position) {
    const auto token = tarnwick::probe::subject_token(subject, position);
    if (token.has_value() != (position <= tokens.size())) std::abort();
    if (token && *token != tokens[position - 1]) std::abort();
  }
  if (tarnwick::probe::subject_mim_vendor_token(subject) !=
      tarnwick::probe::subject_token(subject, 5))
    std::abort();
  if (tarnwick::probe::subject_mim_module_token(subject) !=
      tarnwick::probe::subject_token(subject, 6))
    std::abort();

  const auto parsed = tarnwick::probe::job_id_from_str(subject);
  std::optional<tarnwick::probe::JobId> job;
  if (parsed) job = *parsed;
  if (!same(job, reference_job(subject))) std::abort();
  if (parsed) {
    const auto again = tarnwick::probe::job_id_from_str(parsed->display());
    if (!again || again->category != parsed->category || again->id != parsed->id) std::abort();
  } else {
    (void)parsed.error().display();
  }
  const auto from_subject = tarnwick::probe::subject_job_id(subject);
  const std::optional<tarnwick::probe::JobId> expected =
      tokens.size() >= 4 ? reference_job(tokens[3]) : std::nullopt;
  if (!same(from_subject, expected)) std::abort();
  return 0;
}
