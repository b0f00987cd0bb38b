'use strict';
// The device-file promises on mock devices: the IoT registration of a bar and
// the mixer-engine configuration of a ZEP hub, read, written and deleted.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tempDir, newManager, mockFile, deviceOfType } = require('./hostlink_helpers.js');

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
  // Without an argument the text "undefined" is written.
  assert.equal(await bar.writeIotRegistration(), 'success');
  assert.equal(await bar.readIotRegistration(), 'undefined');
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
