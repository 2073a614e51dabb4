#pragma once

#include <optional>
#include <string>
#include <utility>

#include "momo_source/instance/state.h"

namespace tarnwick::momo_source::instance {

// The completions of plug-in calls.
enum class OperationCompleted {
  CreationSucceeded,
  CreationFailed,
  DestructionSucceeded,
  DestructionFailed,
  ScanFinished,
  MetaScanFinished,
  CheckFinished,
  Timeout,
};

const char* name(OperationCompleted completed);

// What happens to an instance: a command, or the completion of its running call.
enum class EventKind {
  Create,
  Simulate,
  Scan,
  Destroy,
  ScanPaused,
  MetaScan,
  Check,
  CreationSucceeded,
  CreationFailed,
  DestructionSucceeded,
  DestructionFailed,
  ScanFinished,
  MetaScanFinished,
  CheckFinished,
  Timeout,
};

const char* name(EventKind kind);

struct Event {
  EventKind kind;
  std::optional<Settings> settings;  // for Create, Simulate, ScanPaused, MetaScan and Check

  static Event create(Settings s) { return {EventKind::Create, std::move(s)}; }
  static Event simulate(Settings s) { return {EventKind::Simulate, std::move(s)}; }
  static Event scan() { return {EventKind::Scan, std::nullopt}; }
  static Event destroy() { return {EventKind::Destroy, std::nullopt}; }
  static Event scan_paused(Settings s) { return {EventKind::ScanPaused, std::move(s)}; }
  static Event meta_scan(Settings s) { return {EventKind::MetaScan, std::move(s)}; }
  static Event check(Settings s) { return {EventKind::Check, std::move(s)}; }
  static Event completed(OperationCompleted c);

  // The completion this event is, if it is one.
  std::optional<OperationCompleted> completion() const;

  // "Scan", "Create(SensorSettings(…))", "Timeout".
  std::string debug() const;
};

}  // namespace tarnwick::momo_source::instance
