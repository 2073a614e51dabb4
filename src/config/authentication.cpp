/*
 * Turns credentials into debug text by visiting the variant.
 */
#include "config/authentication.h"

#include "config/debug_text.h"

namespace tarnwick::config {

namespace {
// No overload reads the user, password or seed. There is no catch-all, so a new alternative fails
// to compile until it gets its own text.
struct DebugVisitor {
  std::string operator()(const UserPassword&) const {
    return R"(UserPassword { user: "<redacted>", password: "<redacted>" })";
  }
  std::string operator()(const NKey&) const { return R"(NKey { nkey: "<redacted>" })"; }
  std::string operator()(const CredentialsFile& file) const {
    return "CredentialsFile { path: " + debug_path(file.path) + " }";
  }
};
}  // namespace

std::string debug(const Authentication& authentication) {
  return std::visit(DebugVisitor{}, authentication);
}

}  // namespace tarnwick::config
