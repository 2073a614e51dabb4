#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "momo/sensor_settings.h"
#include "momo_source/instance/failure_kind.h"

namespace tarnwick::momo_source::instance {

using Settings = momo::SensorSettings;

// Work queued behind a running call, done when the call completes. Kinds that carry settings hold
// them here; the others hold none.
enum class CreatingPendingKind {
  Nothing,
  Scan,
  Destroy,
  DestroySimulate,
  DestroySimulateScan,
  ScanDestroy,
  DestroyCreate,
  DestroyCreateScan,
};

enum class ScanningPendingKind {
  Nothing,
  Destroy,
  DestroySimulate,
  DestroySimulateScan,
  DestroyCreate,
  DestroyCreateScan,
};

enum class DestroyingPendingKind { Nothing, Create, Simulate, SimulateScan, CreateScan };

const char* name(CreatingPendingKind kind);
const char* name(ScanningPendingKind kind);
const char* name(DestroyingPendingKind kind);

// True for the kinds that carry settings.
bool has_settings(CreatingPendingKind kind);
bool has_settings(ScanningPendingKind kind);
bool has_settings(DestroyingPendingKind kind);

template <class K>
struct Pending {
  K kind = K::Nothing;
  std::optional<Settings> settings;  // present exactly when has_settings(kind)

  Pending() = default;
  explicit Pending(K k) : kind(k) {}
  Pending(K k, Settings s) : kind(k), settings(std::move(s)) {}

  // "Nothing", "DestroyCreate(SensorSettings(…))".
  std::string debug() const {
    std::string out = name(kind);
    if (settings) out += "(" + settings->debug() + ")";
    return out;
  }
};

using CreatingPending = Pending<CreatingPendingKind>;
using ScanningPending = Pending<ScanningPendingKind>;
using DestroyingPending = Pending<DestroyingPendingKind>;

// The plug-in instance exists and no call is running.
struct IdleState {};
// The instance is unusable.
struct FailedState {
  FailureKind kind;
};
// CreateSensorInstance is running.
struct CreatingState {
  CreatingPending pending;
};
// ExecuteSensorScan is running.
struct ScanningState {
  ScanningPending pending;
};
// DestroySensorInstance is running.
struct DestroyingState {
  DestroyingPending pending;
};
// Gone; removed from the table in the same step.
struct DestroyedState {};
// ExecuteMetaScan is running (one-shot meta-scan job).
struct MetaScanningState {};
// ExecuteCheck is running (one-shot check job).
struct CheckingState {};

using State = std::variant<IdleState, FailedState, CreatingState, ScanningState, DestroyingState,
                           DestroyedState, MetaScanningState, CheckingState>;

// "Idle", "Failed(MissingCapabilities({PersistentData}))",
// "Creating(DestroyCreate(SensorSettings(…)))".
std::string debug(const State& state);

// Failed(Destruction) or Failed(Timeout): never called, destroyed or removed again.
bool is_zombie(const State& state);

// One sensor, meta-scan or check of the momo source's table.
struct Instance {
  State state;
  std::uint64_t module_id;  // index of its module in the store, fixed at creation

  // "Instance { state: …, module_id: … }".
  std::string debug() const;
};

}  // namespace tarnwick::momo_source::instance
