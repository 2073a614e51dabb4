/*
 * Loads a monitoring module and wraps the calls into it. Loading runs in a fixed order: open the
 * library, check the API level, initialise, then fetch and decode the description; a failure at
 * any step ends the load and releases the module object. The wrappers share one pattern: encode
 * the settings if there are any, check the length, log, look up the function, call it and turn its
 * status into a result. Settings pass through a buffer that is wiped when the wrapper returns.
 */
#include "momo/monitoring_module.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "momo/bindings.h"
#include "momo/quote.h"
#include "momo/sensor_settings.h"
#include "protobuf_messages/codec.h"
#include "qmk_logger/log.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::momo {
namespace {

constexpr const char* kTarget = "momo::monitoring_module";

// Bytes behind the description buffer that the module must leave alone. A module that writes
// past the size it announced is refused instead of silently corrupting the probe's heap (as far
// as the overrun stays within this margin).
constexpr std::size_t kGuardBytes = 64;
constexpr std::uint8_t kGuardByte = 0xa5;

MonitoringModuleError error_of(MonitoringModuleErrorKind kind) {
  return MonitoringModuleError{kind};
}

// Asks the module twice: first with a null buffer to learn the size, then with a buffer of that
// size to be filled. The module must report the same size both times, leave the guard bytes
// untouched and deliver a message of the module information kind; otherwise the description is
// refused.
std::expected<autogen::momo::ModuleInformationMessage, MonitoringModuleError> read_description(
    MomoGetModuleInformationSyncFn get_information) {
  const auto failed = [] {
    return std::unexpected(error_of(MonitoringModuleErrorKind::LoadingMimFailed));
  };
  std::uint32_t size = 0;
  if (get_information(nullptr, &size, MOMO_MODULE_INFORMATION_SYNC_FLAG) != 0) return failed();

  // Zeroed by calloc rather than by writing: a module that announces gigabytes it never writes
  // then costs address space only, not resident memory the probe could be killed for.
  const std::size_t capacity = std::size_t{size} + kGuardBytes;
  // The size is widened before the margin is added, so even an announced 4294967295 does not wrap
  // around in 32 bits where size_t has 64. A failed allocation is reported like any other failure
  // to get the description.
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> storage(
      static_cast<std::uint8_t*>(std::calloc(capacity, 1)), &std::free);
  if (!storage) return failed();
  std::uint8_t* const buffer = storage.get();
  // For a size of 100 the capacity is 164, and bytes 100 to 163 hold the guard value.
  std::fill(buffer + size, buffer + capacity, kGuardByte);

  // The module gets its own copy of the size to overwrite, so the checks below still use the size
  // the buffer was allocated for.
  std::uint32_t written = size;
  if (get_information(buffer, &written, MOMO_MODULE_INFORMATION_SYNC_FLAG) != 0) return failed();
  if (written != size) return failed();
  // Checked before decoding, so a buffer that was overrun is never parsed.
  if (!std::all_of(buffer + size, buffer + capacity,
                   [](std::uint8_t byte) { return byte == kGuardByte; })) {
    return failed();
  }

  // The span ends at the announced size and leaves the guard bytes out.
  auto message = protobuf_messages::decode<autogen::momo::MomoMessage>(
      std::span<const std::uint8_t>(buffer, size));
  if (!message) {
    MonitoringModuleError error = error_of(MonitoringModuleErrorKind::DecodeMim);
    error.decode_error = message.error().display();
    return std::unexpected(std::move(error));
  }
  // A message can decode well and still carry another kind, which is refused here.
  if (message->kind_case() != autogen::momo::MomoMessage::kModuleInformation) return failed();
  autogen::momo::ModuleInformationMessage description;
  // Swapping takes the contents out of the wrapper message, which is discarded anyway.
  description.Swap(message->mutable_module_information());
  return description;
}

// Every settings buffer handed to a module is non-null, even when empty.
const std::uint8_t* data_of(const std::vector<std::uint8_t>& bytes) {
  static const std::uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

// The encoded settings hold decrypted passwords: wipe them once the call returned.
struct EncodedSettings {
  std::vector<std::uint8_t> bytes;
  // As a destructor this runs on every way out of a wrapper, including the early returns for
  // excessive length or a missing symbol. OPENSSL_cleanse is used because a plain memset just
  // before the memory is freed may be optimised away.
  ~EncodedSettings() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Zero is the only success; any other status, negative ones included, is kept in the error.
std::expected<void, CallError> status_result(std::int32_t status) {
  if (status == 0) return {};
  return std::unexpected(CallError{CallErrorKind::Operation, status});
}

std::expected<void, CallError> missing_symbol() {
  return std::unexpected(CallError{CallErrorKind::MissingSymbol});
}

}  // namespace

MonitoringModule::MonitoringModule(std::filesystem::path library_path,
                                   std::unique_ptr<Bindings> bindings, std::uint64_t context)
    : library_path_(std::move(library_path)), bindings_(std::move(bindings)), context_(context) {}

MonitoringModule::~MonitoringModule() {
  // Once InitializeModule ran, the module may have threads of its own still running its code and
  // calling back: its library is never closed. Before that, closing is harmless.
  if (bindings_ && bindings_->handle && !initialized_) dlclose(bindings_->handle);
}

std::expected<MonitoringModule::Loaded, MonitoringModuleError> MonitoringModule::load(
    const std::filesystem::path& directory, std::uint64_t context, MomoCallback callback) {
  // A path with a trailing slash has an empty filename: for "/m/disk/" the parent path is
  // "/m/disk", which gives "disk".
  std::filesystem::path last = directory.filename();
  if (last.empty()) last = directory.parent_path().filename();
  const std::string& name = last.native();
  if (!qmk_logger::is_utf8(name)) {
    MonitoringModuleError error = error_of(MonitoringModuleErrorKind::InvalidUnicode);
    error.path = directory;
    return std::unexpected(std::move(error));
  }

  // The directory name also names the library: "/m/disk" leads to "/m/disk/libdisk.so".
  const std::filesystem::path library = directory / ("lib" + name + ".so");
  QMK_DEBUG(kTarget, "Loading module: " + debug_path(library));

  auto opened = Bindings::open(library.c_str());
  if (!opened) {
    MonitoringModuleError error = error_of(MonitoringModuleErrorKind::Load);
    error.path = library;
    error.dl_error = std::move(opened.error());
    return std::unexpected(std::move(error));
  }
  // From here on the module is released by its destructor on every failure.
  std::shared_ptr<MonitoringModule> module(
      new MonitoringModule(library, std::make_unique<Bindings>(std::move(*opened)), context));
  // Refers to the table owned by the module object, so it is valid only as long as that object
  // lives.
  const Bindings& bindings = *module->bindings_;

  auto get_api_level = bindings.function<MomoGetApiLevelFn>(Symbol::GetApiLevel);
  if (!get_api_level) return std::unexpected(error_of(MonitoringModuleErrorKind::MissingSymbol));
  const std::uint32_t level = get_api_level();
  QMK_DEBUG(kTarget, "Api level: " + std::to_string(level));
  // Checked before InitializeModule, so a module with another API level is never initialised and
  // its library can still be closed.
  if (level != MOMO_API_LEVEL_5 && level != MOMO_API_LEVEL_6) {
    MonitoringModuleError error = error_of(MonitoringModuleErrorKind::UnsupportedApiLevel);
    error.api_level = level;
    return std::unexpected(std::move(error));
  }

  auto initialize = bindings.function<MomoInitializeModuleFn>(Symbol::InitializeModule);
  if (!initialize) return std::unexpected(error_of(MonitoringModuleErrorKind::MissingSymbol));
  // Set before the call, not after it: even an initialisation that returns an error may have
  // started threads, and the destructor must then leave the library open.
  module->initialized_ = true;
  if (const std::int32_t status = initialize(context, callback); status != 0) {
    MonitoringModuleError error = error_of(MonitoringModuleErrorKind::Initialization);
    error.path = library;
    error.status = status;
    return std::unexpected(std::move(error));
  }

  // Loading needs only three of the symbols. The functions behind the wrappers are looked up at
  // each call, so a module lacking one of those still loads and fails only in that operation.
  auto get_information =
      bindings.function<MomoGetModuleInformationSyncFn>(Symbol::GetModuleInformationSync);
  if (!get_information) return std::unexpected(error_of(MonitoringModuleErrorKind::MissingSymbol));
  auto description = read_description(get_information);
  // The module is already initialised here, so a refused description releases the object but
  // leaves its library open.
  if (!description) return std::unexpected(std::move(description.error()));
  return Loaded{std::move(module), std::move(*description)};
}

std::expected<void, CallError> create_sensor_instance(const MonitoringModule& module,
                                                      std::int32_t id,
                                                      const SensorSettings& settings) {
  // Owns the encoded bytes for the whole call, so the pointer handed to the module is valid until
  // the module returns.
  EncodedSettings encoded{settings.encode()};
  // The length is passed as 32 bits; 4294967295 bytes still fit, while one more would be cut to 0
  // by the cast below.
  if (encoded.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CallError{CallErrorKind::SettingsTooLargeCreate});
  }
  QMK_TRACE(kTarget, "Creating instance", qmk_logger::field("sensor_id", id));
  auto create =
      module.bindings().function<MomoCreateSensorInstanceFn>(Symbol::CreateSensorInstance);
  if (!create) return missing_symbol();
  // The cast keeps the bits of the id: -1 reaches the module as 4294967295.
  return status_result(create(static_cast<std::uint32_t>(id), data_of(encoded.bytes),
                              static_cast<std::uint32_t>(encoded.bytes.size())));
}

// Takes no settings, so it can fail only through a missing symbol or a non-zero status.
std::expected<void, CallError> destroy_sensor_instance(const MonitoringModule& module,
                                                       std::int32_t id) {
  QMK_TRACE(kTarget, "Destroying instance", qmk_logger::field("sensor_id", id));
  auto destroy =
      module.bindings().function<MomoDestroySensorInstanceFn>(Symbol::DestroySensorInstance);
  if (!destroy) return missing_symbol();
  return status_result(destroy(static_cast<std::uint32_t>(id)));
}

std::expected<void, CallError> execute_sensor_scan(const MonitoringModule& module,
                                                   std::int32_t id) {
  QMK_TRACE(kTarget, "Scanning instance", qmk_logger::field("sensor_id", id));
  // Passes just the id, as the settings went to the module when the instance was created.
  auto scan = module.bindings().function<MomoExecuteSensorScanFn>(Symbol::ExecuteSensorScan);
  if (!scan) return missing_symbol();
  return status_result(scan(static_cast<std::uint32_t>(id)));
}

std::expected<void, CallError> execute_meta_scan(const MonitoringModule& module, std::int32_t id,
                                                 const SensorSettings& settings) {
  EncodedSettings encoded{settings.encode()};
  // Same limit as for creating an instance, but with its own error kind, so the text names the
  // operation that failed.
  if (encoded.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CallError{CallErrorKind::SettingsTooLargeMetaScan});
  }
  QMK_TRACE(kTarget, "Running metascan on instance", qmk_logger::field("metascan_id", id));
  auto meta_scan = module.bindings().function<MomoExecuteMetaScanFn>(Symbol::ExecuteMetaScan);
  if (!meta_scan) return missing_symbol();
  // Unlike the other wrappers, this one passes a fixed extra argument between the id and the
  // settings.
  return status_result(meta_scan(static_cast<std::uint32_t>(id), MOMO_META_SCAN_ARGUMENT,
                                 data_of(encoded.bytes),
                                 static_cast<std::uint32_t>(encoded.bytes.size())));
}

std::expected<void, CallError> execute_check(const MonitoringModule& module, std::int32_t id,
                                             const SensorSettings& settings) {
  // Encoded afresh for each check and wiped on return, so no encoded copy is kept here between
  // calls.
  EncodedSettings encoded{settings.encode()};
  if (encoded.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CallError{CallErrorKind::SettingsTooLargeCheck});
  }
  QMK_TRACE(kTarget, "Running check on instance", qmk_logger::field("check_id", id));
  auto check = module.bindings().function<MomoExecuteCheckFn>(Symbol::ExecuteCheck);
  if (!check) return missing_symbol();
  return status_result(check(static_cast<std::uint32_t>(id), data_of(encoded.bytes),
                             static_cast<std::uint32_t>(encoded.bytes.size())));
}

}  // namespace tarnwick::momo
