// Simulated USB devices for the add-on's tests and demo, plugged into the
// process-wide simulated bus that the add-on's USB monitor watches.
//
// Not part of the module's interface: only when the environment variable
// BEXLON_HOSTLINK_SIMULATION is "1" at load time does the module get the
// extra, non-enumerable export "simulation" with
//   plugBar({productType?, serialNumber?, firmwareVersion?, buildType?,
//            productId?, usbSpeed?, quorlink?, emptyFileStore?,
//            containerId?, replacing?, boxAddress?}) -> id
//       a maker's bar ("krn120", "krn150", "dual-krn", "krn160", "krn190")
//       answering through the mock logic; firmwareVersion in the form
//       generateMockDeviceFile takes (mock::ParseVersionText), with the
//       numbers a version report holds; usbSpeed 1 low .. 5 super plus
//       (default 3 high); quorlink adds the QLP collection; emptyFileStore
//       makes it answer the file-transfer protocol as a bar without files
//       (every open for read is refused as "file not found"); containerId
//       (braced GUID text; a new one by default) plugs the same physical
//       device again, as a real one comes back with its container id;
//       replacing (a plugged device's exact id) unplugs that device once
//       the bar is made, right before the bar is plugged; boxAddress only
//       for a KRN150 or dual-KRN; buildType "release" (default), "development" or
//       "manufacturing": a manufacturing bar gets its product's
//       manufacturing product id (0x8002 KRN120, 0x8003 KRN160/KRN190).
//       A bar the kit would not list as the product and build asked (a
//       development KRN120, a KRN150 whose major version is not its
//       build's, a manufacturing KRN150, a productId the product's build is
//       not known by; a manufacturing KRN120 may keep 0x0002 with
//       "VORDANE_MFG" in its serial), any other key, and a value of another
//       type, form or range (no number is cut or rounded, no text taken as
//       true) is a TypeError, and nothing is plugged or unplugged;
//   plugCamera({vid?, pid?, serialNumber?, friendlyName?}) -> id
//       another vendor's UVC camera; vid and pid 0x0001 to 0xFFFF; any
//       other key or value is a TypeError, and nothing is plugged;
//   unplug(id) -> boolean (false for a whole-number id not plugged);
//   unplug, fileRequests, loadRequests and setFaults take for id only a
//       whole number from 0 to 0xFFFFFFFF (else a TypeError);
//   fileRequests(id) -> {writeOpens, opens, cancels, closes}: the opens
//       for write and for read, the transfer cancels and the file closes
//       bar `id` was sent so far (a bar without emptyFileStore answers
//       none of them);
//   loadRequests(id) -> [{eraseCount, resets}]: what each block load asked
//       bar `id` (whose boot loader answers every bar's load protocol): the
//       blocks its first erase named, the resets sent after it;
//   setFaults(id, {readTimeout?, liftAfterReads?, writeTimeout?}) -> boolean
//       reads that never receive anything (with liftAfterReads, 1 to
//       1000000 beside readTimeout: true, until that many reads have missed
//       a held reply), writes that never complete; replaces the device's
//       faults; any other key, a flag that is no boolean, a liftAfterReads
//       out of its range or without readTimeout: true, and an id that is no
//       whole number from 0 to 2^32 - 1 is a TypeError naming it, and
//       nothing is injected; false for a whole-number id not plugged;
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
