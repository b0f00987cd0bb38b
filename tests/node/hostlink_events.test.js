'use strict';
// The native event emitters of bexlon-hostlink: the connection, device-status
// and microphone-level emitters of a device, driven by a mock device's own
// events and by events the test makes the device publish.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sim, tempDir, newManager, waitFor, mockFile, deviceOfType } = require('./hostlink_helpers.js');

const events = sim.events;

// Every call of `emitter`'s applyEmit as [name, payload], in order.
function record(emitter, names) {
  const calls = [];
  for (const name of names) emitter.on(name, (payload) => calls.push([name, payload]));
  return calls;
}

async function krn150(t) {
  const dir = tempDir(t);
  const { manager } = newManager(t, { shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
  const file = await mockFile(manager, dir, 'krn150', 'bar.json');
  await manager.addMockDirectory(dir);
  return { manager, dir, file, device: await deviceOfType(manager, 'krn150') };
}

test('connection events: statuses to names, identifiers upper-cased, a mock file unplugged and back', async (t) => {
  const { device, file } = await krn150(t);
  const connection = device.connection();
  const calls = record(connection, ['connected', 'disconnected', 'resetting', 'reconnected', '']);
  for (const status of [0, 1, 2, 3]) events.publishConnection(device, status, 'ab-12:cd');
  // Only ASCII letters are upper-cased; the UTF-8 bytes of other letters stay.
  events.publishConnection(device, 0, 'zé-x');
  await waitFor(() => calls.length === 5, 10000, 'five connection events');
  assert.deepEqual(calls, [['connected', 'AB-12:CD'], ['disconnected', 'AB-12:CD'], ['resetting', 'AB-12:CD'],
                           ['reconnected', 'AB-12:CD'], ['connected', 'Zé-X']]);

  // An unknown status is emitted under an empty name after a line on stdout.
  events.publishConnection(device, 9);
  await waitFor(() => calls.length === 6, 10000, 'the unknown status');
  assert.deepEqual(calls[5], ['', device.getDeviceId().toUpperCase()]);

  // The device's own events: its mock file goes and comes back.
  calls.length = 0;
  const text = fs.readFileSync(file);
  fs.rmSync(file);
  await waitFor(() => calls.length >= 1, 15000, 'the disconnection');
  fs.writeFileSync(file, text);
  await waitFor(() => calls.length >= 2, 15000, 'the return');
  assert.deepEqual(calls.map(([name]) => name).slice(0, 2), ['disconnected', 'connected']);
  assert.ok(calls.every(([, id]) => id === device.getDeviceId().toUpperCase()));
});

test('status names become connection and status emitter events, others nothing', async (t) => {
  const { device } = await krn150(t);
  const connection = record(device.connection(), ['factory-reset-in-progress']);
  const status = record(device.status(), ['fast-calibration-in-progress', 'usb-speed-reset-started',
                                          'usb-speed-reset-finished', 'usb-connected', 'usb-disconnected']);
  const table = [
    ['FactoryResetInProgress', [['factory-reset-in-progress', true]], []],
    ['FactoryResetFinished', [['factory-reset-in-progress', false]], []],
    ['ConfigurationResetInProgress', [], []],
    ['FastTrainInProgress', [], [['fast-calibration-in-progress', true]]],
    ['LocationCalibrationFinished', [], [['fast-calibration-in-progress', false]]],
    ['FastTrainFinished', [], []],
    ['LocationCalibrationInProgress', [], []],
    ['usb-speed-reset-started', [], [['usb-speed-reset-started', true]]],
    ['usb-speed-reset-finished', [], [['usb-speed-reset-finished', true]]],
    ['USB-Speed-Reset-Started', [], []],
    ['portUSBConnected', [], [['usb-connected', true]]],
    ['portUSBDisconnected', [], [['usb-disconnected', true]]],
    // The first test renames the name, so the second no longer matches.
    ['USBConnected+USBDisconnected', [], [['usb-connected', true]]],
    ['UpdateInProgress', [], []],
    ['ZoningOn', [], []],
  ];
  // Each emitter passes on its events in order: once events published after
  // the row's own have arrived on both, whatever the row's event gives has
  // arrived too.
  let reconnected = 0;
  let finished = 0;
  device.connection().on('reconnected', () => ++reconnected);
  device.status().on('usb-speed-reset-finished', () => ++finished);
  for (const [name, wantConnection, wantStatus] of table) {
    connection.length = 0;
    status.length = 0;
    const ownFinished = wantStatus.filter(([emitted]) => emitted === 'usb-speed-reset-finished').length;
    const marks = [reconnected + 1, finished + ownFinished + 1];
    events.publishStatus(device, name, 1);
    events.publishConnection(device, 3);
    events.publishStatus(device, 'usb-speed-reset-finished', 1);
    await waitFor(() => reconnected >= marks[0] && finished >= marks[1], 10000, `the events after ${name}`);
    assert.deepEqual(status.pop(), ['usb-speed-reset-finished', true], name);
    assert.deepEqual(connection, wantConnection, name);
    assert.deepEqual(status, wantStatus, name);
  }
});

test('a listener that throws costs only its own event; a burst arrives whole and in order', async (t) => {
  const { device } = await krn150(t);
  const connection = device.connection();
  const seen = [];
  connection.once('resetting', () => {
    throw new Error('listener failure');
  });
  connection.on('reconnected', (id) => seen.push(id));
  events.publishConnection(device, 2);
  events.publishConnection(device, 3);
  await waitFor(() => seen.length === 1, 10000, 'the event after the throwing listener');

  // The microphone-level emitter passes on every "VamMicRMS" status event.
  const levels = device.voiceAmpMicRmsMonitor();
  levels.cancel();
  const values = [];
  levels.on('data', (value) => values.push(value));
  events.publishStatus(device, 'DeviceStatus', 5);
  const [first, second] = await Promise.all([events.statusBurst(device, 'VamMicRMS', 500, 0),
                                             events.statusBurst(device, 'xVamMicRMSx', 500, 0)]);
  assert.equal(first.length + second.length, 1000);
  await waitFor(() => values.length === 1000, 20000, 'a thousand levels');
  // Each publishing thread's events keep their order.
  const ascending = (list) => list.every((v, i) => i === 0 || v > list[i - 1]);
  const firstRun = values.filter((v, i) => values.indexOf(v) === i);
  assert.equal(firstRun.length, 500);
  assert.ok(ascending(firstRun));
});

test('the microphone-level emitter: one object, cancel removes the listeners and stops the poller', async (t) => {
  const { device } = await krn150(t);
  const levels = device.voiceAmpMicRmsMonitor();
  assert.equal(device.voiceAmpMicRmsMonitor(), levels);
  let calls = 0;
  levels.on('data', () => ++calls);
  assert.equal(levels.cancel(), null);
  assert.equal(levels.listenerCount('data'), 0);
  events.publishStatus(device, 'VamMicRMS', 3);
  // A new listener after a restart receives levels again; its level, which
  // comes after the one above, also shows that one has been passed on.
  const again = device.voiceAmpMicRmsMonitor();
  const got = [];
  again.on('data', (level) => got.push(level));
  events.publishStatus(device, 'VamMicRMS', 42);
  await waitFor(() => got.includes(42), 10000, 'the level after the restart');
  assert.equal(calls, 0);
  // cancel needs removeAllListeners on the object: without it, it throws
  // (after stopping the poller) and the emitter goes on working.
  again.removeAllListeners = undefined;
  assert.throws(() => again.cancel(), Error);
  delete again.removeAllListeners;
  events.publishStatus(device, 'VamMicRMS', 43);
  await waitFor(() => got.includes(43), 10000, 'a level after the failed cancel');
});

test('no emitter keeps Node.js alive after cleanUp, nor after a listener threw', () => {
  const script = `
    process.env.BEXLON_HOSTLINK_SIMULATION = '1';
    const fs = require('node:fs'), os = require('node:os'), path = require('node:path');
    const hl = require('bexlon-kit/hostlink');
    const events = require(hl.modulePath).simulation.events;
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-alive-'));
    const manager = new hl.WrappedBexlonDeviceManager();
    manager.initialize({ shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
    (async () => {
      await manager.generateMockDeviceFile({ productType: 'krn150', firmwareVersion: '1.2.3',
                                             firmwareBuildType: 'release', path: path.join(dir, 'a.json') });
      await manager.addMockDirectory(dir);
      let device;
      while (!(device = manager.getDevices()[0])) await new Promise((r) => setTimeout(r, 20));
      const heard = new Set();
      device.connection().on('resetting', () => { heard.add('resetting'); throw new Error('ignored'); });
      device.status().on('usb-connected', () => heard.add('usb-connected'));
      device.voiceAmpMicRmsMonitor().on('data', () => {});
      events.publishConnection(device, 2);
      events.publishStatus(device, 'USBConnected', 0);
      // Cleaned up once both listeners have run, the first by throwing.
      for (const end = Date.now() + 50000; heard.size < 2;) {
        if (Date.now() > end) throw new Error('the events never came');
        await new Promise((r) => setTimeout(r, 20));
      }
      manager.cleanUp();
      fs.rmSync(dir, { recursive: true, force: true });
      console.log('cleaned');
    })();`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000,
                                                               cwd: path.resolve(__dirname, '../..') });
  assert.equal(result.signal, null, 'ended by itself, not by the time-out');
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /cleaned/);
});

test('an initialised manager that only a pending await holds is not collected before its event', () => {
  // The manager is dropped and the collector run before the device is
  // plugged in; the listener cleans it up, after which Node.js ends.
  const script = `
    process.env.BEXLON_HOSTLINK_SIMULATION = '1';
    const { once } = require('node:events');
    const hl = require('bexlon-kit/hostlink');
    const sim = require(hl.modulePath).simulation;
    (async () => {
      let manager = new hl.WrappedBexlonDeviceManager();
      manager.initialize();
      manager.on('device-list-change', function (devices) {
        console.log(JSON.stringify(devices.map((d) => d.getDeviceId())));
        this.cleanUp();
      });
      const arrived = once(manager, 'device-list-change');
      manager = null;
      await new Promise((resolve) => setImmediate(resolve));
      gc();
      sim.plugBar({ productType: 'krn160', serialNumber: 'UNHELD-1' });
      await arrived;
      console.log('arrived');
    })();`;
  const result = spawnSync(process.execPath, ['--expose-gc', '-e', script],
                           { encoding: 'utf8', timeout: 30000, cwd: path.resolve(__dirname, '../..'),
                             env: { ...process.env, BEXLON_HOSTLINK_PAUSE_SCALE: '0' } });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.stdout.trim().split('\n').slice(-2), ['["UNHELD-1"]', 'arrived'], result.stdout);
});

test('a monitored device sends its microphone level about every 200 ms until cancel', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t, { shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
  await mockFile(manager, dir, 'krn160', 'krn160.json', { firmwareVersion: '99.99.99' });
  await manager.addMockDirectory(dir);
  const device = await deviceOfType(manager, 'krn160');
  const levels = device.voiceAmpMicRmsMonitor();
  const arrivals = [];
  levels.on('data', (level) => arrivals.push([Date.now(), level]));
  // The poller runs: the second call returns the same object at once, not
  // after the 1 s pause that follows a start.
  const started = Date.now();
  assert.equal(device.voiceAmpMicRmsMonitor(), levels);
  assert.ok(Date.now() - started < 900);
  await waitFor(() => arrivals.length >= 6, 20000, 'six levels');
  levels.cancel();
  assert.ok(arrivals.every(([, level]) => typeof level === 'number'));
  // On average: one late level on a busy machine is no slower poller.
  const gaps = arrivals.slice(1).map(([time], i) => time - arrivals[i][0]);
  const mean = (arrivals.at(-1)[0] - arrivals[0][0]) / gaps.length;
  assert.ok(mean < 600, `gaps ${gaps}`);
  const count = arrivals.length;
  // cancel has stopped the poller, waiting for its read in progress, so
  // every level it passed on is queued: a turn of the loop (its queued work
  // comes before the immediate) hands them to the listener that cancel
  // removed. A level published now comes after any of them, and is the only
  // one the new listener hears.
  assert.equal(events.levelMonitorRunning(device), false, 'the poller has stopped');
  await new Promise((resolve) => setImmediate(resolve));
  levels.on('data', (level) => arrivals.push([Date.now(), level]));
  events.publishStatus(device, 'VamMicRMS', -1);
  await waitFor(() => arrivals.length > count, 10000, 'the level published after cancel');
  assert.deepEqual(arrivals.slice(count).map(([, level]) => level), [-1], 'no level of the poller after cancel');
});
