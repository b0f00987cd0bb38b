'use strict';
// The device-file promises on mock devices: the IoT registration of a bar and
// the mixer-engine configuration of a ZEP hub, read, written and deleted.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { sim, tempDir, newManager, waitFor, mockFile, deviceOfType, thrown } = require('./hostlink_helpers.js');

const NOT_TEXT = 'WriteIotRegistration expects the registration data as a string.';

async function devices(t) {
  const dir = tempDir(t);
  const { manager } = newManager(t, { shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
  await mockFile(manager, dir, 'krn160', 'krn160.json', { firmwareVersion: '99.99.99' });
  await mockFile(manager, dir, 'morlind', 'hub-1-1.json', { firmwareVersion: '99.99.99' });
  await manager.addMockDirectory(dir);
  return { bar: await deviceOfType(manager, 'krn160'), hub: await deviceOfType(manager, 'ZEP') };
}

test('the IoT registration of a KRN160: written, read back, deleted by an empty text or {}', async (t) => {
  const { bar } = await devices(t);
  const registration = JSON.stringify({ accessKey: 'k'.repeat(44), deviceId: 'd'.repeat(36) });
  assert.equal(await bar.writeIotRegistration(registration), 'success');
  assert.equal(await bar.readIotRegistration(), registration);
  for (const deletion of ['', '{}']) {
    assert.equal(await bar.writeIotRegistration(registration), 'success');
    assert.equal(await bar.writeIotRegistration(deletion), 'success');
    // A KRN160 keeps its registration as one JSON text: a deleted one reads "{}".
    assert.equal(await bar.readIotRegistration(), '{}', `after writing ${JSON.stringify(deletion)}`);
  }
  // What is not text is refused at once, and nothing is stored.
  assert.equal(await bar.writeIotRegistration(registration), 'success');
  for (const args of [[], [undefined], [{ a: 1 }], [123], [null], [Buffer.from(registration)]])
    assert.deepEqual(thrown(() => bar.writeIotRegistration(...args)), { type: 'TypeError', message: NOT_TEXT },
                     String(args[0]));
  assert.equal(await bar.readIotRegistration(), registration);
});

test('a refused IoT write names the registration, with the device\'s code and text', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t, { shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
  const file = await mockFile(manager, dir, 'krn160', 'krn160.json');
  await manager.addMockDirectory(dir);
  const bar = await deviceOfType(manager, 'krn160');
  const registration = JSON.stringify({ accessKey: 'k'.repeat(44), deviceId: 'd'.repeat(36) });
  // Twenty at once: the device takes one file operation at a time.
  const outcomes = await Promise.all(Array.from({ length: 20 }, () =>
    bar.writeIotRegistration(registration).then((value) => value, (error) => error)));
  for (const outcome of outcomes) {
    if (outcome === 'success') continue;
    assert.equal(outcome.constructor, Error);
    assert.equal(outcome.message, 'Failed to set mixer engine config.');
    assert.equal(typeof outcome.code, 'number');
    assert.equal(typeof outcome.details, 'string');
  }
  // Without its connection.
  fs.rmSync(file);
  await waitFor(() => !bar.isConnected(), 10000, 'the device to go');
  const error = await bar.writeIotRegistration(registration).then(() => assert.fail('resolved'), (e) => e);
  assert.equal(error.constructor, Error);
  assert.equal(error.message, 'Failed to set mixer engine config.');
  assert.equal(typeof error.code, 'number');
  assert.equal(error.details, 'The current device has no active connection.');
});

test('the IoT registration of a bar that keeps no such file reads as empty after five reads', async (t) => {
  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false });
  const id = sim.plugBar({ productType: 'krn160', serialNumber: 'SIMFILES1', firmwareVersion: '1.2.3',
                           emptyFileStore: true });
  t.after(() => sim.unplug(id));
  const bar = await waitFor(() => manager.getDevice('SIMFILES1'), 10000, 'the bar');
  assert.equal(await bar.readIotRegistration(), '');
  // Each read ends with a cancel and a close, however often its open was
  // repeated.
  const { opens, cancels, closes } = sim.fileRequests(id);
  assert.deepEqual({ cancels, closes }, { cancels: 5, closes: 5 });
  assert.ok(opens >= 5);
});

test('the mixer-engine configuration of a mock ZEP hub: an object in, the same object out; a delete is refused', async (t) => {
  const { hub } = await devices(t);
  const config = { zones: [1, 2, 3], gain: -4, name: 'room' };
  assert.equal(await hub.writeMixerEngineConfig(config), 'success');
  assert.deepEqual(await hub.readMixerEngineConfig(), config);
  // {} asks for a delete, which a mock device does not serve for this file.
  await assert.rejects(hub.writeMixerEngineConfig({}), (e) => {
    assert.equal(e.message, 'Failed to set mixer cofig.');
    assert.equal(e.details, 'Unsupported file category/name');
    return true;
  });
  assert.deepEqual(await hub.readMixerEngineConfig(), config);
});
