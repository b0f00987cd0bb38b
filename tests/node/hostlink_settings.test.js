'use strict';
// resetAudioSettings and postConfigResetSettingsCleanUp on mock devices: the
// report of every default written, in name order, refusals included.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tempDir, newManager, mockFile, deviceOfType } = require('./hostlink_helpers.js');

const COMMON = ['echo_reduction_level', 'microphone_gain', 'microphonic_pickup', 'noise_reduction_level',
                'speaker_treble_level'];

async function devices(t) {
  const dir = tempDir(t);
  const { manager } = newManager(t, { shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
  await mockFile(manager, dir, 'vyc70', 'camera.json');
  await mockFile(manager, dir, 'krn160', 'krn160-room.json');
  await mockFile(manager, dir, 'krn150', 'bar.json', { firmwareVersion: '2.10.44' });
  await manager.addMockDirectory(dir);
  return { camera: await deviceOfType(manager, 'vyc70'), krn160: await deviceOfType(manager, 'krn160'),
           krn150: await deviceOfType(manager, 'krn150') };
}

function checkEntries(report) {
  for (const entry of report) {
    assert.deepEqual(Object.keys(entry), ['code', 'message', 'name', 'success', 'value']);
    assert.equal(typeof entry.code, 'number');
    assert.equal(entry.success, entry.code === 200, entry.name);
    if (entry.success) assert.equal(entry.message, 'success');
  }
}

test('each product gets its list of defaults, written in name order, and a report of each', async (t) => {
  const { camera, krn160, krn150 } = await devices(t);
  const [cameraReset, cameraCleanUp, reset150, cleanUp160] = await Promise.all([
    camera.resetAudioSettings(), camera.postConfigResetSettingsCleanUp(), krn150.resetAudioSettings(),
    krn160.postConfigResetSettingsCleanUp()]);
  for (const report of [cameraReset, cameraCleanUp]) {
    assert.deepEqual(report.map((e) => e.name), COMMON);
    checkEntries(report);
  }
  assert.deepEqual(cameraReset.map((e) => e.value), [1, 6, 0, 1, 90]);

  assert.equal(reset150.length, 13);
  checkEntries(reset150);
  const names150 = reset150.map((e) => e.name);
  assert.deepEqual(names150, [...names150].sort());
  // The mock refuses presentation_mode while its context is unknown: only
  // that entry fails.
  const refused = reset150.filter((e) => !e.success);
  assert.deepEqual(refused.map((e) => e.name), ['presentation_mode']);
  assert.notEqual(refused[0].code, 200);
  assert.match(refused[0].message, /context/);

  assert.equal(cleanUp160.length, 13);
  checkEntries(cleanUp160);
  const last = cleanUp160[cleanUp160.length - 1];
  assert.equal(last.name, 'room_dimensions_internal');
  assert.equal(last.value, '0');
  assert.equal(cleanUp160.find((e) => e.name === 'speaker_bass_level').value, 16);
});

test('the methods ignore their arguments and answer with a promise', async (t) => {
  const { camera } = await devices(t);
  const promise = camera.resetAudioSettings('ignored', 42);
  assert.ok(promise instanceof Promise);
  assert.equal((await promise).length, 5);
});
