'use strict';
// Shared pieces of the bexlon-hostlink Node tests: the add-on with its
// simulated USB bus (an export that exists only when
// BEXLON_HOSTLINK_SIMULATION=1 at load time), managers that are always
// cleaned up, mock directories, waiting for a condition and for the events
// queued so far.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

process.env.BEXLON_HOSTLINK_SIMULATION = '1';

const hl = require('bexlon-kit/hostlink');
const sim = require(hl.modulePath).simulation;

// A directory removed when the test ends. Its removal may come before the
// test's manager is cleaned up, and a device that cleanUp released finishes
// the save it had begun: the removal is tried again (for up to about two
// minutes) until the kit's lock and temporary files have gone.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 }));
  return dir;
}

// A manager that is cleaned up when the test ends; `events` collects the
// device-list-change arrays.
function newManager(t, options) {
  const manager = new hl.WrappedBexlonDeviceManager();
  const events = [];
  manager.on('device-list-change', (devices) => events.push(devices));
  t.after(() => manager.cleanUp());
  if (options !== false) manager.initialize(options);
  return { manager, events };
}

// Resolves once `predicate()` is truthy (its value), rejects after `ms`, and
// never in under a minute: the bound only ends a wait for a state that never
// comes, and on a busy machine any state may come late.
async function waitFor(predicate, ms = 10000, what = 'the condition') {
  const end = Date.now() + Math.max(ms, 60000);
  for (;;) {
    const value = predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Resolves once every event that the add-on had queued for this thread
// before the call has reached its listeners: the sign that an event that was
// not there was never queued. A status event of `device` published from a
// turn of the loop of its own ("usb-speed-reset-finished", which nothing but
// the device's status() emitter hears) comes after them: the loop hands
// over what every emitter has queued in one pass, and the wait for that
// event looks again only after the pass.
async function handedOver(device) {
  let heard = false;
  const status = device.status();
  const listener = () => { heard = true; };
  status.on('usb-speed-reset-finished', listener);
  try {
    await new Promise((resolve) => setImmediate(resolve));
    sim.events.publishStatus(device, 'usb-speed-reset-finished', 1);
    await waitFor(() => heard, 10000, 'the status event published after them');
  } finally {
    status.off('usb-speed-reset-finished', listener);
  }
}

// A mock device file written through the manager; resolves with its path.
async function mockFile(manager, dir, productType, name, extra = {}) {
  const file = path.join(dir, name);
  assert.equal(await manager.generateMockDeviceFile({ productType, firmwareVersion: '1.2.3',
                                                      firmwareBuildType: 'release', path: file, ...extra }),
               null);
  return file;
}

// The first device of `manager` of that type, once it is listed.
function deviceOfType(manager, type) {
  return waitFor(() => (manager.getDevices() || []).find((d) => d.getDeviceType() === type), 10000,
                 `a ${type} device`);
}

// What `fn` throws: its class and message.
function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return { type: e.constructor.name, message: e.message };
  }
  assert.fail('nothing was thrown');
}

// A returned (not thrown) TypeError's message.
function returnedTypeError(value) {
  assert.ok(value instanceof TypeError, `expected a returned TypeError, got ${value}`);
  return value.message;
}

module.exports = { hl, sim, tempDir, newManager, waitFor, handedOver, mockFile, deviceOfType, thrown,
                   returnedTypeError };
