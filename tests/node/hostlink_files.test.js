'use strict';
// The device-file promises on mock devices: the IoT registration of a bar and
// the mixer-engine configuration of a ZEP hub, read, written and deleted.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tempDir, newManager, mockFile, deviceOfType } = require('./hostlink_helpers.js');

// Until the device's file operations are in the add-on, its file methods
// answer "not available in this build" and these tests are skipped.
async function skipWithoutFiles(t, device) {
  const answer = await device.readIotRegistration().catch((e) => e);
  if (answer instanceof Error && /not available in this build/.test(answer.details)) {
    t.skip('device files are not in this build');
    return true;
  }
  return false;
}

async function devices(t) {
  const dir = tempDir(t);
  const { manager } = newManager(t, { shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
  await mockFile(manager, dir, 'krn160', 'krn160.json', { firmwareVersion: '99.99.99' });
  await mockFile(manager, dir, 'morlind', 'hub-1-1.json', { firmwareVersion: '99.99.99' });
  await manager.addMockDirectory(dir);
  return { bar: await deviceOfType(manager, 'krn160'), hub: await deviceOfType(manager, 'ZEP') };
}

test('the IoT registration: written, read back, deleted by an empty text or {}', async (t) => {
  const { bar } = await devices(t);
  if (await skipWithoutFiles(t, bar)) return;
  const registration = JSON.stringify({ accessKey: 'k'.repeat(44), deviceId: 'd'.repeat(36) });
  assert.equal(await bar.writeIotRegistration(registration), 'success');
  assert.equal(await bar.readIotRegistration(), registration);
  for (const deletion of ['', '{}']) {
    assert.equal(await bar.writeIotRegistration(registration), 'success');
    assert.equal(await bar.writeIotRegistration(deletion), 'success');
    assert.equal(await bar.readIotRegistration(), '', `after writing ${JSON.stringify(deletion)}`);
  }
  // Without an argument the text "undefined" is written.
  assert.equal(await bar.writeIotRegistration(), 'success');
  assert.equal(await bar.readIotRegistration(), 'undefined');
});

test('the mixer-engine configuration of a ZEP hub: an object in, the same object out, {} deletes', async (t) => {
  const { hub } = await devices(t);
  if (await skipWithoutFiles(t, hub)) return;
  const config = { zones: [1, 2, 3], gain: -4, name: 'room' };
  assert.equal(await hub.writeMixerEngineConfig(config), 'success');
  assert.deepEqual(await hub.readMixerEngineConfig(), config);
  assert.equal(await hub.writeMixerEngineConfig({}), 'success');
  assert.equal(await hub.readMixerEngineConfig(), '');
});
