'use strict';
// Firmware loads from Node.js on simulated USB devices: a VYC70 camera that
// installs a package and restarts, and a KRN160 bar loaded block by block;
// progress from 0 to 100, the device back afterwards, a cancel, a device
// unplugged in the middle of a load, and what a KRN120 bar is asked by the
// load's two flags.
const test = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { sim, newManager, waitFor } = require('./hostlink_helpers.js');

const hooks = sim.events;

// A 512-byte-block archive whose members each have a header block holding
// their name, then their data padded to whole blocks.
function tar(entries) {
  const blocks = [];
  for (const [name, data] of entries) {
    const header = Buffer.alloc(512);
    header.write(name, 0, 'latin1');
    header.write(data.length.toString(8).padStart(11, '0'), 124, 'latin1');
    blocks.push(header, data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  blocks.push(Buffer.alloc(1024));
  return Buffer.concat(blocks);
}

function cameraPackage(imageSize) {
  return zlib.gzipSync(tar([['config.ini.tar.gz', Buffer.alloc(300, 7)],
                            ['Q26.VT_V9.1.12_release.img', Buffer.alloc(imageSize, 0x5a)],
                            ['md5.txt', Buffer.from('x')]]));
}

// A KRN160 image: the magic 0xBF098AC1 first, version 1.2.<patch>.
function krn160Image(size, patch) {
  const image = Buffer.alloc(size, 0x5a);
  image.writeUInt32LE(0xbf098ac1, 0);
  image.writeUInt32LE(1, 8);
  image.writeUInt32LE(2, 12);
  image.writeUInt32LE(patch, 16);
  image[112] = 0;
  return image;
}

// Every "data" payload of `load` up to its final one.
function follow(load) {
  const payloads = [];
  const done = new Promise((resolve) => load.on('data', (p) => {
    payloads.push(p);
    if (p.phase === 'complete' || p.phase === 'failure') resolve(payloads);
  }));
  return { payloads, done };
}

function assertRising(payloads) {
  const progress = payloads.map((p) => p.progress);
  assert.ok(progress.every((v, i) => i === 0 || v >= progress[i - 1]), `progress ${progress}`);
  assert.equal(progress[progress.length - 1], 100);
}

test('a camera package loads, the camera restarts and comes back, progress 0 to 100', async (t) => {
  const { manager } = newManager(t);
  const camera = hooks.plugMakerCamera({ serialNumber: 'VYC-FW-1', upgradeStatuses: [[0x81, 40, 100],
                                                                                      [0x81, 98, 100]] });
  t.after(() => hooks.unplugMakerCamera(camera));
  const device = await waitFor(() => manager.getDevice('VYC-FW-1'), 10000, 'the camera');
  const connection = [];
  device.connection().on('resetting', () => connection.push('resetting'));
  device.connection().on('reconnected', () => connection.push('reconnected'));
  const { payloads, done } = follow(device.loadFirmware(cameraPackage(10000)));
  await waitFor(() => connection.includes('resetting'), 30000, 'the camera restarting');
  assert.equal(device.isUpdatingFirmware(), true);
  hooks.unplugMakerCamera(camera);
  await waitFor(() => !device.isConnected(), 10000, 'the camera gone');
  hooks.replugMakerCamera(camera);
  const all = await done;
  assert.equal(all[0].phase, 'starting');
  assert.equal(all[0].progress, 0);
  assert.equal(all[all.length - 1].phase, 'complete');
  assertRising(all);
  await waitFor(() => connection.length === 2, 5000, 'the reconnection event');
  assert.deepEqual(connection, ['resetting', 'reconnected']);
  assert.equal(device.isConnected(), true);
  // The update ended before "complete" and "reconnected" were published.
  assert.equal(device.isUpdatingFirmware(), false);
  assert.deepEqual(hooks.makerCameraFiles(camera).map((f) => f.name),
                   ['/config.ini.tar.gz', 'Q26.VT_V9.1.12_release.img']);
  assert.equal(payloads.length, all.length);
});

test('a KRN160 takes an image block by block without a restart', async (t) => {
  const { manager } = newManager(t);
  const bar = hooks.plugLoaderBar({ serialNumber: 'K160-FW-1' });
  t.after(() => hooks.unplugLoaderBar(bar));
  const device = await waitFor(() => manager.getDevice('K160-FW-1'), 10000, 'the bar');
  const { done } = follow(device.loadFirmware(krn160Image(20000, 300), false, true));
  const all = await done;
  assert.equal(all[all.length - 1].phase, 'complete', JSON.stringify(all[all.length - 1]));
  assert.equal(all[all.length - 1].message,
               'Firmware payload delivered successfully. Restart the device in order to boot from the new image.');
  assertRising(all);
  assert.ok(all.some((p) => p.phase === 'loading blocks'));
  // Cleared right after "complete" is published.
  await waitFor(() => !device.isUpdatingFirmware(), 10000, 'the update flag cleared');
  assert.equal(device.isConnected(), true);
});

test('a cancelled load and an unplugged bar each end with one failure, and a second load is refused', async (t) => {
  const { manager } = newManager(t);
  const bar = hooks.plugLoaderBar({ serialNumber: 'K160-FW-2' });
  const device = await waitFor(() => manager.getDevice('K160-FW-2'), 10000, 'the bar');

  const first = device.loadFirmware(krn160Image(400000, 301), false, true);
  const firstRun = follow(first);
  await waitFor(() => firstRun.payloads.some((p) => p.phase === 'loading blocks'), 20000, 'block delivery');
  // A second load is refused on its own object; the first goes on.
  const second = follow(device.loadFirmware(krn160Image(400000, 302), false, true));
  const refused = await second.done;
  assert.equal(refused.length, 1);
  assert.equal(refused[0].message,
               'Another firmware update is in progress. Cannot proceed before the previous one completes.');
  assert.equal(first.cancel(), null);
  const cancelled = await firstRun.done;
  assert.equal(cancelled.filter((p) => p.phase === 'failure' || p.phase === 'complete').length, 1);
  assert.deepEqual(cancelled[cancelled.length - 1].phase, 'failure');
  assert.equal(cancelled[cancelled.length - 1].message, 'Firmware update canceled by external actor.');
  await waitFor(() => !device.isUpdatingFirmware(), 10000, 'the update flag cleared');

  const third = follow(device.loadFirmware(krn160Image(400000, 303), false, true));
  await waitFor(() => third.payloads.some((p) => p.phase === 'loading blocks'), 20000, 'block delivery');
  hooks.unplugLoaderBar(bar);
  // One final event: the device's disconnection, or the refused write that
  // came first.
  const unplugged = await third.done;
  assert.equal(unplugged.filter((p) => p.phase === 'failure' || p.phase === 'complete').length, 1);
  assert.equal(unplugged[unplugged.length - 1].phase, 'failure');
  assert.match(unplugged[unplugged.length - 1].message,
               /^(Device was disconnected during firmware load\.|The data channel rejected|Failed to )/);
});

test('a cancel ends a load on a bar that does not answer the load protocol at once, before and during its transfer', async (t) => {
  const { manager } = newManager(t);
  const bar = sim.plugBar({ productType: 'krn160', serialNumber: 'K160-PLAIN' });
  t.after(() => sim.unplug(bar));
  const device = await waitFor(() => manager.getDevice('K160-PLAIN'), 10000, 'the bar');
  // The image asks for the device-file road; the bar's answers never let the
  // transfer go on.
  for (const when of ['waiting for the status report', 'transferring']) {
    const before = sim.fileRequests(bar).writeOpens;  // before the load's thread can send one
    const load = device.loadFirmware(krn160Image(200000, 300), false, true);
    const { payloads, done } = follow(load);
    if (when === 'transferring') {
      // The transfer's first request has gone to the bar, which leaves it
      // unanswered.
      await waitFor(() => payloads.some((p) => p.phase === 'starting'), 20000, 'the transfer');
      await waitFor(() => sim.fileRequests(bar).writeOpens > before, 10000, 'the transfer\'s open for write');
    }
    const asked = Date.now();
    assert.equal(load.cancel(), null);
    const all = await done;
    // Not cancelled, it would wait out the 10 s wait for the bar's status
    // report, or its transfer's 120 s.
    assert.ok(Date.now() - asked < 8000, `${when}: the load ended ${Date.now() - asked} ms after the cancel`);
    assert.deepEqual(all[all.length - 1],
                     { message: 'Firmware update canceled by external actor.', phase: 'failure', progress: 100 });
    assert.equal(all.filter((p) => p.phase === 'failure' || p.phase === 'complete').length, 1);
    if (when === 'waiting for the status report') {
      assert.ok(!all.some((p) => p.phase === 'starting'), 'nothing is sent after a cancel in the status wait');
    }
    await waitFor(() => !device.isUpdatingFirmware(), 10000, 'the update flag cleared');
  }
});

test('a KRN120 bar is asked to erase fully and to restart as loadFirmware\'s two flags say', async (t) => {
  // [restartAfterLoad, fullErase]: neither, each alone, both.
  for (const [restart, fullErase] of [[false, false], [false, true], [true, false], [true, true]]) {
    await t.test(`restartAfterLoad ${restart}, fullErase ${fullErase}`, async (t) => {
      const { manager } = newManager(t);
      const serial = `K120-FLAGS-${Number(restart)}${Number(fullErase)}`;
      const bar = sim.plugBar({ productType: 'krn120', serialNumber: serial });
      t.after(() => sim.unplug(bar));
      const device = await waitFor(() => manager.getDevice(serial), 10000, 'the bar');
      // Two blocks: a full erase names both, a KRN120's other erase none.
      const { payloads } = follow(device.loadFirmware(Buffer.alloc(100000, 0x5a), restart, fullErase));
      // The load ends without a restart, or resets the bar and waits for its
      // return, which a simulated bar never makes (cleanUp ends that load).
      const restarting = () => payloads.some((p) => p.phase === 'resetting');
      await waitFor(() => restarting() || payloads.some((p) => p.phase === 'complete' || p.phase === 'failure'),
                    30000, 'the load\'s end or restart');
      if (restarting()) await waitFor(() => sim.loadRequests(bar).some((l) => l.resets > 0), 10000, 'the reset');
      assert.deepEqual(sim.loadRequests(bar), [{ eraseCount: fullErase ? 2 : 0, resets: restart ? 1 : 0 }]);
      if (!restart) assert.equal(payloads[payloads.length - 1].phase, 'complete', JSON.stringify(payloads));
    });
  }
});
