'use strict';
// resetAudioSettings and postConfigResetSettingsCleanUp on mock devices: the
// report of every default written (those the product's command table has),
// in name order, refusals included.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tempDir, newManager, mockFile, deviceOfType } = require('./hostlink_helpers.js');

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

test('each product writes the defaults its command table has, in name order, and reports each', async (t) => {
  const { camera, krn160, krn150 } = await devices(t);
  const [cameraReset, cameraCleanUp, reset150, reset160, cleanUp160] = await Promise.all([
    camera.resetAudioSettings(), camera.postConfigResetSettingsCleanUp(), krn150.resetAudioSettings(),
    krn160.resetAudioSettings(), krn160.postConfigResetSettingsCleanUp()]);
  // The camera's table has none of the audio settings: nothing is written.
  assert.deepEqual(cameraReset, []);
  assert.deepEqual(cameraCleanUp, []);

  for (const [device, report] of [[krn150, reset150], [krn160, reset160], [krn160, cleanUp160]]) {
    checkEntries(report);
    const names = report.map((e) => e.name).filter((name) => name !== 'room_dimensions_internal');
    assert.deepEqual(names, [...names].sort());
    for (const name of names) assert.equal(device.hasCommand(name), true, name);
  }
  const names150 = reset150.map((e) => e.name);
  assert.ok(names150.includes('presentation_mode_enabled_state'));
  assert.ok(names150.includes('speaker_bass_level'));
  // The mock refuses presentation_mode while its context is unknown: only
  // that entry fails.
  const refused = reset150.filter((e) => !e.success);
  assert.deepEqual(refused.map((e) => e.name), ['presentation_mode']);
  assert.notEqual(refused[0].code, 200);
  assert.match(refused[0].message, /context/);

  // The KRN160 refuses presentation_mode_enabled_state on every firmware: it
  // is not written, and nothing fails.
  assert.ok(!reset160.some((e) => e.name === 'presentation_mode_enabled_state'));
  assert.deepEqual(reset160.filter((e) => !e.success), []);

  const last = cleanUp160[cleanUp160.length - 1];
  assert.equal(last.name, 'room_dimensions_internal');
  assert.equal(last.value, '0');
  assert.equal(cleanUp160.find((e) => e.name === 'speaker_bass_level').value, 16);
});

test('the methods ignore their arguments and answer with a promise', async (t) => {
  const { krn160 } = await devices(t);
  const promise = krn160.resetAudioSettings('ignored', 42);
  assert.ok(promise instanceof Promise);
  assert.ok((await promise).length > 5);
});
