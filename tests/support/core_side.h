#pragma once

// The core's side of a running probe binary over a real server: the fixed probe ID the binary is
// started with, a connection of the core's own with the inbox that every reply comes to, the
// session negotiation, and job creation.

#include <nats/nats.h>

#include <chrono>
#include <optional>
#include <string>

#include "probe/core_peer.h"
#include "protobuf_messages/next.h"
#include "support/eventually.h"

namespace tarnwick::testing {

inline constexpr const char* kProbeId = "5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34";
// The subject base of kProbeId.
inline constexpr const char* kBase = "probe.5f3c9a127b4e4d219c6a0e8b7d2f1a34";

// A binary starting up against a server takes longer than a component in the test's process.
inline constexpr std::chrono::seconds kBinaryPatience{40};

class CoreSide : public probe::testing::CorePeer {
 public:
  explicit CoreSide(const std::string& url) : CorePeer(url), inbox_(subscribe("_INBOX.core.*")) {}

  natsSubscription* inbox() const { return inbox_; }

  // One information request for session protocol 4, and the answer that came within a second.
  std::optional<probe::testing::Received> ask_info(const std::string& reply_to) {
    send(std::string(kBase) + ".info", reply_to, {}, kInfoRequest);
    return next(inbox_, std::chrono::seconds(1));
  }

  // Sends information requests until the probe answers one: from then on it is subscribed and
  // takes job requests.
  bool negotiated(const std::string& reply_to = "_INBOX.core.info") {
    return eventually([&] { return ask_info(reply_to).has_value(); }, kBinaryPatience,
                      std::chrono::milliseconds(50));
  }

  // Sends `request` to create the job `job` ("sensor7", "check3", …); the probe's answer, or
  // nothing within the patience.
  std::optional<probe::testing::Received> create(const std::string& job,
                                                 const autogen::next::CreateJobRequest& request,
                                                 const std::string& reply_to = "_INBOX.core.job") {
    send(std::string(kBase) + ".jobs." + job + ".create", reply_to, {},
         request.SerializeAsString());
    return next(inbox_, kBinaryPatience);
  }

  // A one-off scan of the module kind `sensorkind` on 127.0.0.1; `more_settings` are further
  // lines of its settings, each indented by two spaces.
  static autogen::next::CreateJobRequest one_off_scan(const std::string& sensorkind,
                                                      const std::string& more_settings = "") {
    autogen::next::CreateJobRequest request;
    auto* source = request.add_sources();
    source->set_type("sensor");
    source->set_config("settings:\n  sensorkind: " + sensorkind + "\n  host: 127.0.0.1\n" +
                       more_settings);
    request.mutable_singleshot();
    return request;
  }

 private:
  // ProbeInfoRequest { session_protocol_version: 4 }, as the core encodes it.
  static inline const std::string kInfoRequest{"\x08\x04", 2};

  natsSubscription* inbox_;
};

}  // namespace tarnwick::testing
