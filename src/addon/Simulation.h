// Simulated USB devices for the add-on's tests and demo, plugged into the
// process-wide simulated bus that the add-on's USB monitor watches.
//
// Not part of the module's interface: only when the environment variable
// BEXLON_HOSTLINK_SIMULATION is "1" at load time does the module get the
// extra, non-enumerable export "simulation" with
//   plugBar({productType, serialNumber, firmwareVersion, buildType,
//            productId?, usbSpeed?, quorlink?, containerId?}) -> id
//       a maker's bar ("krn120", "krn150", "dual-krn", "krn160", "krn190")
//       answering through the mock logic; usbSpeed 1 low .. 5 super plus
//       (default 3 high); quorlink adds the QLP collection; emptyFileStore
//       makes it answer the file-transfer protocol as a bar without files
//       (every open for read is refused as "file not found"); containerId
//       (braced GUID text; a new one by default) plugs the same physical
//       device again, as a real one comes back with its container id;
//       replacing (a plugged device's id) unplugs that device once the bar
//       is made, right before the bar is plugged; buildType "release"
//       (default), "development" or "manufacturing": a manufacturing bar
//       gets its product's manufacturing product id (0x8002 KRN120, 0x8003
//       KRN160/KRN190) unless productId is given, and one the kit could
//       never list as manufacturing (a KRN150, or another productId; a
//       KRN120 may keep 0x0002 with "VORDANE_MFG" in its serial) is a
//       TypeError;
//   plugCamera({vid, pid, serialNumber, friendlyName?}) -> id
//       another vendor's UVC camera;
//   unplug(id) -> boolean;
//   fileRequests(id) -> {writeOpens, opens, cancels, closes}: the opens
//       for write and for read, the transfer cancels and the file closes
//       bar `id` was sent so far (a bar without emptyFileStore answers
//       none of them);
//   setFaults(id, {readTimeout?, liftAfterReads?, writeTimeout?}) -> boolean
//       reads that never receive anything (with liftAfterReads, until that
//       many reads have missed a held reply), writes that never complete;
//       replaces the device's faults; any other key is a TypeError naming
//       it, and nothing is injected; false for a device not plugged;
//   setAnswerBound(ms?) -> null
//       how long a promise waits for its device's answer (no argument: each
//       operation's own bound again);
//   convertAnswer(name, answer) -> the value a read resolves with for a
//       made-up successful answer (the payload kinds' conversion);
//   dateValues(name, date) -> the integers set(name, date) writes;
//   measureDeviceReads(device, name, count) -> nanoseconds
//       the native cost of `count` reads one after the other on the
//       calling thread (the benchmark's baseline).
//
// Threading: the JavaScript thread; the bus is thread-safe.
#pragma once

#include <napi.h>

namespace bexlon::addon {

void InstallSimulation(Napi::Env env, Napi::Object exports);

// Whether InstallSimulation put this process on the simulated bus. Any
// thread; reading it chooses nothing.
bool Simulating();

}  // namespace bexlon::addon
