// Test-only functions that make a device publish events, so that the Node
// tests and the event-latency benchmark can drive every emitter without
// hardware. Not part of the add-on's JavaScript API: InstallEventTestHooks
// puts them on the simulation export ("simulation.events"), which exists
// only when BEXLON_HOSTLINK_SIMULATION is "1" at load time.
//
//   publishStatus(device, name, value)
//   publishConnection(device, status, id?)          id defaults to the device's
//   publishPlayback(device, {status, progress, phase, message})
//   publishLoad(device, {progress, phase, message})
//   audioJobRunning(device) -> boolean
//       whether a tone or calibration holds the device's audio queue (from
//       its request until its job has ended)
//   audioPlaying(device) -> boolean
//       whether the device's audio agent plays now (a tone's stream has
//       started and not yet stopped)
//   levelMonitorRunning(device) -> boolean
//       whether the device's microphone-level poller runs
//   recordLoads(device) -> take
//       records the device's load events from now on; take() returns
//       [{progress, phase, message}] of those recorded since the last take()
//   configurationCalls(device) -> [{name, values, running}]
//       the device's property calls that wait for its configuration agent,
//       in the order queued; running: its exchange has begun on the
//       device's job thread (else it waits behind another exchange)
//   statusBurst(device, name, count, gapMicros) -> Promise<Float64Array>
//       publishes `count` status events {name, i} from a pool thread, `gap`
//       apart, and resolves with each publication's monotonic time in ns
//       (the clock of process.hrtime.bigint()).
//
//   plugMakerCamera({serialNumber?, firmwareVersion?, upgradeStatuses?}) -> handle
//       a simulated VYC70 camera on the simulated USB bus (firmware version
//       "9.1.10" by default; upgradeStatuses: [state, written, total] triples
//       the camera reports while it installs a package)
//   unplugMakerCamera(handle), replugMakerCamera(handle) -> boolean
//       the same camera (with what it received) off and on the bus
//   makerCameraFiles(handle) -> [{name, size}]   the files it received
//   plugLoaderBar({serialNumber?, firmwareVersion?}) -> handle
//       a simulated KRN160 (firmware "0.10.192787" by default: the block
//       road) whose firmware collection a boot loader answers
//   unplugLoaderBar(handle) -> boolean
//
// `device` is a WrappedBexlonDevice. Threading: the JavaScript thread, except
// the burst's publications.
#pragma once

#include <napi.h>

namespace bexlon::addon {

void InstallEventTestHooks(Napi::Object exports);

}  // namespace bexlon::addon
