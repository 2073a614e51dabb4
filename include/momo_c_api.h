/*
 * The C interface between the tarnwick probe and a monitoring module ("momo").
 *
 * A monitoring module is a shared library lib<name>.so in the directory <dir>/quenmark/<name>/.
 * It exports the functions declared below with the platform's C calling convention. The probe
 * resolves all ten by name; a module only needs those the probe will call:
 *   - always: GetApiLevel, InitializeModule, GetModuleInformationSync;
 *   - for sensors: CreateSensorInstance, DestroySensorInstance, ExecuteSensorScan;
 *   - for meta-scans and checks: ExecuteMetaScan, ExecuteCheck.
 * CleanupModule and GetModuleInformation are resolved but never called.
 *
 * Status: 0 is success, any other value is a failure of that call only.
 *
 * Buffers: every buffer the probe passes is a pointer and a 32-bit length. The probe keeps
 * ownership; a buffer is valid only for the duration of the call. Settings buffers hold the
 * Protocol Buffers encoding of the job's SensorDataMessage with its passwords decrypted.
 *
 * The callback: the module receives it at InitializeModule together with its context number and
 * passes that number back unchanged with every call. The bytes are one encoded MomoMessage. The
 * callback may be called from any thread, at any time from the start of InitializeModule on, also
 * while another call into the module runs. It copies what it needs before returning and never
 * blocks. The module keeps ownership of its buffer.
 *
 * Lifetime: once InitializeModule has run, the library stays loaded until the process ends.
 * CleanupModule is never called.
 *
 * This header is plain C (C99 or later) and may be included from C++.
 */
#ifndef MOMO_C_API_H
#define MOMO_C_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The API levels the probe accepts from GetApiLevel. Any other level refuses the module. */
#define MOMO_API_LEVEL_5 5u
#define MOMO_API_LEVEL_6 6u

/* The success status. */
#define MOMO_STATUS_OK 0

/* The only value the probe passes as the last argument of GetModuleInformationSync. */
#define MOMO_MODULE_INFORMATION_SYNC_FLAG 1u

/* The only value the probe passes as the second argument of ExecuteMetaScan. */
#define MOMO_META_SCAN_ARGUMENT 0u

/* Make a function visible from the module library. */
#if defined(__GNUC__)
#define MOMO_EXPORT __attribute__((visibility("default")))
#else
#define MOMO_EXPORT
#endif

/* The probe's callback: context number, one encoded MomoMessage and its length. */
typedef void (*MomoCallback)(uint64_t context, const uint8_t* data, uint32_t length);

/* Function types of the ten symbols, in the order the probe resolves them. */
typedef uint32_t (*MomoGetApiLevelFn)(void);
typedef int32_t (*MomoInitializeModuleFn)(uint64_t context, MomoCallback callback);
typedef void (*MomoCleanupModuleFn)(void);
typedef int32_t (*MomoGetModuleInformationFn)(void);
typedef int32_t (*MomoGetModuleInformationSyncFn)(uint8_t* buffer, uint32_t* size, uint32_t flag);
typedef int32_t (*MomoCreateSensorInstanceFn)(uint32_t instance_id, const uint8_t* settings,
                                              uint32_t settings_length);
typedef int32_t (*MomoDestroySensorInstanceFn)(uint32_t instance_id);
typedef int32_t (*MomoExecuteSensorScanFn)(uint32_t instance_id);
typedef int32_t (*MomoExecuteMetaScanFn)(uint32_t instance_id, uint32_t zero,
                                         const uint8_t* settings, uint32_t settings_length);
typedef int32_t (*MomoExecuteCheckFn)(uint32_t instance_id, const uint8_t* settings,
                                      uint32_t settings_length);

/* 1. The module's API level: MOMO_API_LEVEL_5 or MOMO_API_LEVEL_6. Called once, at load. */
MOMO_EXPORT uint32_t GetApiLevel(void);

/* 2. Called once, at load, after an accepted API level. Must return 0 for the module to load. */
MOMO_EXPORT int32_t InitializeModule(uint64_t context, MomoCallback callback);

/* 3. Never called by the probe; any module-defined meaning. */
MOMO_EXPORT void CleanupModule(void);

/* 4. Never called by the probe; any module-defined meaning. */
MOMO_EXPORT int32_t GetModuleInformation(void);

/*
 * 5. The module description, as one encoded MomoMessage holding a ModuleInformationMessage.
 * Called twice at load: first with buffer NULL, when the module stores the encoded length in
 * *size; then with a zero-filled buffer of exactly *size bytes (never NULL, even for size 0),
 * into which the module writes the encoding, leaving *size unchanged.
 */
MOMO_EXPORT int32_t GetModuleInformationSync(uint8_t* buffer, uint32_t* size, uint32_t flag);

/* 6. Create the instance with the job's settings. */
MOMO_EXPORT int32_t CreateSensorInstance(uint32_t instance_id, const uint8_t* settings,
                                         uint32_t settings_length);

/* 7. Destroy the instance. */
MOMO_EXPORT int32_t DestroySensorInstance(uint32_t instance_id);

/* 8. Scan the instance; results go through the callback. */
MOMO_EXPORT int32_t ExecuteSensorScan(uint32_t instance_id);

/* 9. Run a meta-scan with its settings; `zero` is always MOMO_META_SCAN_ARGUMENT. */
MOMO_EXPORT int32_t ExecuteMetaScan(uint32_t instance_id, uint32_t zero, const uint8_t* settings,
                                    uint32_t settings_length);

/* 10. Run a check with its settings. */
MOMO_EXPORT int32_t ExecuteCheck(uint32_t instance_id, const uint8_t* settings,
                                 uint32_t settings_length);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MOMO_C_API_H */
