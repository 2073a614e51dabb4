#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "momo/call_error.h"
#include "momo/module_error.h"
#include "momo_c_api.h"
#include "protobuf_messages/momo.h"

namespace tarnwick::momo {
class SensorSettings;
}

namespace tarnwick::momo {

struct Bindings;

// One loaded module library with its ten resolved (or unresolved) symbols. Shared by the module
// store and every running operation. Once InitializeModule has run, the library is never closed:
// the module may have started threads that call back into the probe, and it may still be running
// code of its own, so it stays mapped until the process ends (it is opened with RTLD_NODELETE as
// well).
class MonitoringModule {
 public:
  struct Loaded;

  // Loads the module in `directory` (library "lib<dir name>.so"), checks its API level, initialises
  // it with `context` and `callback`, and reads its description.
  static std::expected<Loaded, MonitoringModuleError> load(const std::filesystem::path& directory,
                                                           std::uint64_t context,
                                                           MomoCallback callback);

  MonitoringModule(const MonitoringModule&) = delete;
  MonitoringModule& operator=(const MonitoringModule&) = delete;
  ~MonitoringModule();

  const std::filesystem::path& library_path() const { return library_path_; }
  std::uint64_t context() const { return context_; }

  const Bindings& bindings() const { return *bindings_; }

 private:
  MonitoringModule(std::filesystem::path library_path, std::unique_ptr<Bindings> bindings,
                   std::uint64_t context);

  std::filesystem::path library_path_;
  std::unique_ptr<Bindings> bindings_;
  std::uint64_t context_;
  bool initialized_ = false;  // InitializeModule was called: never close the library
};

struct MonitoringModule::Loaded {
  std::shared_ptr<MonitoringModule> module;
  autogen::momo::ModuleInformationMessage description;
};

// The call wrappers. Each logs its TRACE line (target momo::monitoring_module) just before calling
// the module, blocks until the module returns, and turns a non-zero status into an error. The
// TRACE line comes after the settings were encoded and their length checked, and before the
// symbol is looked at: an unresolved symbol is announced like any call and then fails with
// "Expected function, got error.". The momo source runs them on blocking worker threads. `id` is
// the job number, passed on as the same 32 bits.
std::expected<void, CallError> create_sensor_instance(const MonitoringModule& module,
                                                      std::int32_t id,
                                                      const SensorSettings& settings);
std::expected<void, CallError> destroy_sensor_instance(const MonitoringModule& module,
                                                       std::int32_t id);
std::expected<void, CallError> execute_sensor_scan(const MonitoringModule& module, std::int32_t id);
std::expected<void, CallError> execute_meta_scan(const MonitoringModule& module, std::int32_t id,
                                                 const SensorSettings& settings);
std::expected<void, CallError> execute_check(const MonitoringModule& module, std::int32_t id,
                                             const SensorSettings& settings);

}  // namespace tarnwick::momo
