#pragma once

// A real test module whose scans flood the callback from many threads at once: what the
// benchmarks of the callback and of publishing load and create alike.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "momo/monitoring_module.h"
#include "momo/sensor_settings.h"
#include "protobuf_messages/next.h"
#include "test_modules/paths.h"

namespace bench {

// The quenmark test module `name`, reporting through `callback` under `context`; ends the
// benchmark if it does not load.
inline std::shared_ptr<tarnwick::momo::MonitoringModule> load_test_module(const char* name,
                                                                         std::uint64_t context,
                                                                         MomoCallback callback) {
  auto loaded = tarnwick::momo::MonitoringModule::load(
      std::filesystem::path(test_modules::kBasicDir) / "quenmark" / name, context, callback);
  if (!loaded) {
    std::fprintf(stderr, "could not load the test module %s\n", name);
    std::exit(1);
  }
  return loaded->module;
}

// Makes instance `id` of `module` whose scan floods: `threads` threads × `per_thread` results,
// with `extra` settings beside the flood's own; ends the benchmark if it cannot.
inline void create_flooder(const tarnwick::momo::MonitoringModule& module, const char* kind,
                           int id, int threads, long per_thread,
                           const std::map<std::string, std::string>& extra = {}) {
  autogen::next::SensorDataMessage message;
  message.set_name("flood");
  auto& s = *message.mutable_settings();
  s["sensorkind"] = kind;
  s["scan.emit"] = "";
  s["scan.flood"] = std::to_string(threads) + "x" + std::to_string(per_thread);
  for (const auto& [key, value] : extra) s[key] = value;
  auto settings = tarnwick::momo::SensorSettings::from_decrypted(std::move(message));
  if (!tarnwick::momo::create_sensor_instance(module, id, settings)) {
    std::fprintf(stderr, "could not create the flooding instance\n");
    std::exit(1);
  }
}

}  // namespace bench
