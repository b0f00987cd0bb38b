'use strict';
// The objects that follow one operation of a device (firmware load, test
// tone, fast calibration) and the device-file promises: their events, their
// ends, their refusals and their argument errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { hl, sim, tempDir, newManager, waitFor, handedOver, mockFile, deviceOfType, thrown } =
  require('./hostlink_helpers.js');

const events = sim.events;

async function mockDevice(t, productType, options = {}) {
  const dir = tempDir(t);
  const { manager } = newManager(t, { shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
  const file = await mockFile(manager, dir, productType, `${productType}.json`, options);
  await manager.addMockDirectory(dir);
  const type = { 'morlind': 'ZEP' }[productType] || productType;
  return { manager, dir, file, device: await deviceOfType(manager, type) };
}

// The "data" payloads `object` emits until one satisfies `last`.
function collect(object, last) {
  const payloads = [];
  const done = new Promise((resolve) => {
    object.on('data', (payload) => {
      payloads.push(payload);
      if (last(payload)) resolve(payloads);
    });
  });
  return { payloads, done };
}

const isLoadEnd = (p) => p.phase === 'complete' || p.phase === 'failure';
const isAudioEnd = (p) => ['complete', 'failure', 'canceled'].includes(p.phase);

test('loadFirmware checks its arguments before anything starts', async (t) => {
  const { device } = await mockDevice(t, 'krn120');
  const image = Buffer.alloc(16);
  const table = [
    [[], 'Expected a Buffer as the first argument.'],
    [['text'], 'Expected a Buffer as the first argument.'],
    [[image, 1], 'Expected a Boolean as the optional second argument.'],
    [[image, undefined], 'Expected a Boolean as the optional second argument.'],
    [[image, true, 'x'], 'Expected a Boolean as the optional third argument.'],
  ];
  for (const [args, message] of table) {
    assert.deepEqual(thrown(() => device.loadFirmware(...args)), { type: 'Error', message }, String(args.length));
  }
  assert.equal(device.isUpdatingFirmware(), false);
});

test('a firmware load ends with one final event at 100 and nothing after it', async (t) => {
  const { device } = await mockDevice(t, 'krn120');
  const image = Buffer.from('not a firmware image');
  const load = device.loadFirmware(image);
  assert.ok(load instanceof hl.WrappedBexlonFirmwareLoad);
  image.fill(0);  // the load has its own copy
  const { payloads, done } = collect(load, isLoadEnd);
  const all = [...(await done)];  // as they were at the end: `payloads` is the collecting array itself
  const last = all[all.length - 1];
  assert.equal(last.progress, 100);
  assert.deepEqual(Object.keys(last), ['message', 'phase', 'progress']);
  // Later load events of the device do not reach the ended object.
  events.publishLoad(device, { progress: 100, phase: 'complete', message: 'late' });
  await handedOver(device);
  assert.deepEqual(payloads, all);
  assert.equal(load.cancel(), null);
  assert.equal(device.isUpdatingFirmware(), false);
});

test('a load does not take another load\'s refusal for its own end', async (t) => {
  const { device } = await mockDevice(t, 'krn120');
  const load = device.loadFirmware(Buffer.alloc(64));
  const { payloads } = collect(load, isLoadEnd);
  // A refusal published on a thread that is not this load's.
  events.publishLoad(device, { progress: 100, phase: 'failure', message:
    'Another firmware update is in progress. Cannot proceed before the previous one completes.' });
  events.publishLoad(device, { progress: 42, phase: 'loading blocks', message: '' });
  await waitFor(() => payloads.some((p) => p.progress === 42 || isLoadEnd(p)), 10000, 'a load event');
  assert.ok(!payloads.some((p) => p.message.startsWith('Another firmware update')));
});

test('of two final load events queued together only the first reaches the object', async (t) => {
  const { device } = await mockDevice(t, 'krn120');
  const load = device.loadFirmware(Buffer.alloc(64));
  const { payloads, done } = collect(load, isLoadEnd);
  // Both are queued before the JavaScript thread runs either.
  events.publishLoad(device, { progress: 100, phase: 'complete', message: 'first' });
  events.publishLoad(device, { progress: 100, phase: 'failure', message: 'second' });
  await done;
  // The second would have come by now, had it been queued on.
  await handedOver(device);
  const finals = payloads.filter(isLoadEnd);
  assert.equal(finals.length, 1, JSON.stringify(payloads));
  assert.notEqual(finals[0].message, 'second');
  assert.equal(payloads[payloads.length - 1], finals[0], 'nothing after the final event');
});

test('the mixer-engine file exists only on a ZEP hub; writes need a JSON value', async (t) => {
  const { device } = await mockDevice(t, 'krn150');
  for (const call of [() => device.readMixerEngineConfig(), () => device.writeMixerEngineConfig({ a: 1 })]) {
    const error = await call().then(() => assert.fail('resolved'), (e) => e);
    assert.equal(error.constructor, Error);
    assert.equal(error.message, 'Mixer engine is only supported for ZEP Systems.');
    assert.equal(error.code, 418);
    assert.equal(error.details, 'Mixer engine is only supported for  ZEP Systems.');
  }
  assert.throws(() => device.writeMixerEngineConfig(undefined));
  assert.throws(() => device.writeMixerEngineConfig());
  const cyclic = {};
  cyclic.self = cyclic;
  assert.throws(() => device.writeMixerEngineConfig(cyclic), TypeError);
});

test('an object whose operation ended does not keep Node.js alive', () => {
  const script = `
    process.env.BEXLON_HOSTLINK_SIMULATION = '1';
    const fs = require('node:fs'), os = require('node:os'), path = require('node:path');
    const hl = require('bexlon-kit/hostlink');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-objects-'));
    const manager = new hl.WrappedBexlonDeviceManager();
    manager.initialize({ shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
    (async () => {
      await manager.generateMockDeviceFile({ productType: 'vyc70', firmwareVersion: '9.1.12',
                                             firmwareBuildType: 'release', path: path.join(dir, 'c.json') });
      await manager.addMockDirectory(dir);
      let device;
      while (!(device = manager.getDevices()[0])) await new Promise((r) => setTimeout(r, 20));
      const ends = [];
      const end = (name) => (p) => { if (['complete', 'failure', 'canceled'].includes(p.phase)) ends.push(name); };
      device.playTestTone().on('data', end('tone'));
      device.fastCalibrateWithStatus().on('data', end('calibration'));
      device.loadFirmware(Buffer.alloc(32), false, false).on('data', end('load'));
      await device.fastCalibrate().catch(() => {});
      while (ends.length < 3) await new Promise((r) => setTimeout(r, 20));
      manager.cleanUp();
      fs.rmSync(dir, { recursive: true, force: true });
      console.log('ended', ends.sort().join(','));
    })();`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000,
                                                               cwd: path.resolve(__dirname, '../..') });
  assert.equal(result.signal, null, 'ended by itself, not by the time-out');
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /ended calibration,load,tone/);
});

test('a cancelled tone and one played to its end each release themselves, and Node.js exits', () => {
  const script = `
    process.env.BEXLON_HOSTLINK_SIMULATION = '1';
    const fs = require('node:fs'), os = require('node:os'), path = require('node:path');
    const hl = require('bexlon-kit/hostlink');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-tones-'));
    const manager = new hl.WrappedBexlonDeviceManager();
    manager.initialize({ shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
    const ended = (tone) => new Promise((resolve) => tone.on('data', (p) => {
      if (['complete', 'failure', 'canceled'].includes(p.phase)) resolve(p.phase + ': ' + p.message);
    }));
    (async () => {
      for (const [productType, name] of [['krn120', 'a.json'], ['krn160', 'b.json']])
        await manager.generateMockDeviceFile({ productType, firmwareVersion: '1.2.3', firmwareBuildType: 'release',
                                               path: path.join(dir, name) });
      await manager.addMockDirectory(dir);
      while (manager.getDevices().length < 2) await new Promise((r) => setTimeout(r, 20));
      const [first, second] = manager.getDevices();
      const cancelled = first.playTestTone();
      const played = second.playTestTone();
      const ends = [ended(cancelled), ended(played)];
      // Cancelled while it plays.
      const { events } = require(hl.modulePath).simulation;
      for (const end = Date.now() + 30000; !events.audioPlaying(first);) {
        if (Date.now() > end) throw new Error('timed out waiting for the tone to play');
        await new Promise((r) => setTimeout(r, 20));
      }
      cancelled.cancel();
      for (const end of await Promise.all(ends)) console.log(end);
      manager.cleanUp();
      fs.rmSync(dir, { recursive: true, force: true });
    })();`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000,
                                                               cwd: path.resolve(__dirname, '../..') });
  assert.equal(result.signal, null, 'ended by itself, not by the time-out');
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.stdout.trim().split('\n'), ['canceled: Playback was canceled by an external actor.',
                                                       'complete: Reached end of playback.']);
});
