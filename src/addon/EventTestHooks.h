// Test-only functions that make a device publish events, so that the Node
// tests and the event-latency benchmark can drive every emitter without
// hardware. Not part of the add-on's JavaScript API: the module exposes them
// only to test processes (see the module registration).
//
//   publishStatus(device, name, value)
//   publishConnection(device, status, id?)          id defaults to the device's
//   publishPlayback(device, {status, progress, phase, message})
//   publishLoad(device, {progress, phase, message})
//   statusBurst(device, name, count, gapMicros) -> Promise<Float64Array>
//       publishes `count` status events {name, i} from a pool thread, `gap`
//       apart, and resolves with each publication's monotonic time in ns
//       (the clock of process.hrtime.bigint()).
//
// `device` is a WrappedBexlonDevice. Threading: the JavaScript thread, except
// the burst's publications.
#pragma once

#include <napi.h>

namespace bexlon::addon {

Napi::Object MakeEventTestHooks(Napi::Env env);

}  // namespace bexlon::addon
