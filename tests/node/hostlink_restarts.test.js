'use strict';
// Restarts of mock devices as an application meets them: "reconnected"
// announces a device that answers (in its listener, after it, and to a
// second restart), and a file written at a restarting device's name during
// its gap is taken up as a new listing of it.
const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { tempDir, newManager, waitFor, mockFile } = require('./hostlink_helpers');

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

test('"reconnected" announces a device that answers: in its listener, after it, and to a second restart',
     async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  const types = ['krn120', 'krn120', 'krn160', 'krn160', 'vyc70', 'vyc70'];
  await Promise.all(types.map((type, i) => mockFile(manager, dir, type, `${type}-${i}.json`)));
  await manager.addMockDirectory(dir);
  const devices = await waitFor(() => (manager.getDevices() || []).length === types.length && manager.getDevices(),
                                30000, 'the six devices');
  const read = (device) => (device.getDeviceType() === 'vyc70' ? 'camera_brightness' : 'speaker_treble_level');
  // The idiom the docs teach, on every device at once: listen before the
  // restart, then the first get.
  await Promise.all(devices.map(async (device) => {
    const type = device.getDeviceType();
    const connection = device.connection();
    const seen = [];
    connection.once('reconnected', () => seen.push(device.isUpdatingFirmware()));
    let back = once(connection, 'reconnected');
    assert.equal(await device.set('devadmin_reset', 1), 'success', type);
    await back;
    // A second restart asked right after "reconnected".
    let inListener;
    connection.once('reconnected', () => {
      seen.push(device.isUpdatingFirmware());
      inListener = device.get(read(device)).catch((e) => e);
    });
    back = once(connection, 'reconnected');
    assert.equal(await device.set('devadmin_reset', 1), 'success', `${type}: the second restart`);
    await back;
    const after = await device.get(read(device)).catch((e) => e);
    assert.deepEqual(seen, [false, false], `${type}: isUpdatingFirmware() in the listeners`);
    assert.equal(typeof (await inListener).number, 'number', `${type}: the get in the listener: ${await inListener}`);
    assert.equal(typeof after.number, 'number', `${type}: the get after it: ${after}`);
  }));
});

test('a file written at a restarting device\'s name in its gap: its own identity brings it back, another replaces it',
     async (t) => {
  const dir = tempDir(t);
  const spare = tempDir(t);
  const { manager } = newManager(t);
  const files = ['krn160-same.json', 'krn160-other.json', 'krn160-blank.json'].map((name) => path.join(dir, name));
  await Promise.all([...files.map((file) => mockFile(manager, dir, 'krn160', path.basename(file))),
                     mockFile(manager, spare, 'krn160', 'blank.json')]);
  await manager.addMockDirectory(dir);
  await waitFor(() => (manager.getDevices() || []).length === files.length, 30000, 'the devices');
  // The kit has given each file its serial number.
  const serial = (file) => readJson(file).serialNumber;
  const [same, other, blank] = files.map((file) => {
    const device = manager.getDevices().find((d) => d.getDeviceId() === serial(file).toUpperCase());
    return { device, file, text: fs.readFileSync(file, 'utf8') };
  });
  same.written = same.text;
  other.written = JSON.stringify({ ...readJson(other.file), serialNumber: 'MK-OTHER-1' });
  blank.written = fs.readFileSync(path.join(spare, 'blank.json'), 'utf8');
  assert.equal(JSON.parse(blank.written).serialNumber, undefined, 'a generated file has no serial number');
  await Promise.all([same, other, blank].map(async (row) => {
    row.seen = [];
    for (const name of ['reconnected', 'disconnected']) row.device.connection().on(name, () => row.seen.push(name));
    assert.equal(await row.device.set('devadmin_reset', 1), 'success');
    // Written as soon as the file is aside: before any walk sees its name free.
    fs.writeFileSync(row.file, row.written);
    await waitFor(() => row.seen.length > 0, 30000, `the end of ${path.basename(row.file)}'s restart`);
    assert.equal(fs.readFileSync(path.join(dir, `.${path.basename(row.file)}.rebooting`), 'utf8'), row.text);
  }));
  // The same identity is the device back, answering from its own file.
  assert.deepEqual(same.seen, ['reconnected']);
  assert.equal(same.device.isUpdatingFirmware(), false);
  assert.equal(await same.device.set('speaker_bass_level', 7), 'success');
  assert.equal(Number(readJson(same.file).state.speakerBassLevel), 7);
  // Another is another device: the restarted one is gone, and never touches its file.
  for (const row of [other, blank]) {
    assert.deepEqual(row.seen, ['disconnected'], path.basename(row.file));
    assert.equal(row.device.isConnected(), false);
    await assert.rejects(row.device.set('speaker_bass_level', 77), { code: 499 });
    assert.notEqual(Number(readJson(row.file).state.speakerBassLevel), 77);
  }
  const listed = await waitFor(() => manager.getDevices().length === 3 && manager.getDevices(), 30000, 'the new devices');
  const ids = listed.map((d) => d.getDeviceId());
  assert.ok(ids.includes(same.device.getDeviceId()) && ids.includes('MK-OTHER-1'), ids.join());
  assert.ok(!ids.includes(other.device.getDeviceId()) && !ids.includes(blank.device.getDeviceId()), ids.join());
});
