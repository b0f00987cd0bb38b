'use strict';
// The test tone and the fast calibration from Node.js on mock devices: their
// events, refusals (a camera, a busy device), cancel, the promise road and a
// device that goes away in the middle.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { tempDir, newManager, waitFor, mockFile, deviceOfType, sim } = require('./hostlink_helpers.js');

const BUSY = 'An audio playback event is already underway.';
const isEnd = (p) => ['complete', 'failure', 'canceled'].includes(p.phase);

// A mock device of `productType`; `state` adds entries to its mock state.
async function mockDevice(t, productType, options = {}, state = {}) {
  const dir = tempDir(t);
  const { manager } = newManager(t, { shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
  const file = await mockFile(manager, dir, productType, `${productType}.json`, options);
  const document = JSON.parse(fs.readFileSync(file, 'utf8'));
  Object.assign(document.state, state);
  fs.writeFileSync(file, JSON.stringify(document));
  await manager.addMockDirectory(dir);
  return { manager, file, device: await deviceOfType(manager, productType) };
}

// The "data" payloads of `object` up to its end, with their arrival times.
function follow(object) {
  const payloads = [];
  const done = new Promise((resolve) => object.on('data', (p) => {
    payloads.push({ ...p, at: Date.now() });
    if (isEnd(p)) resolve(payloads);
  }));
  return { payloads, done };
}

async function rejection(promise) {
  return promise.then((v) => assert.fail(`resolved with ${v}`), (e) => e);
}

test('a camera refuses both: one failure event each, a rejected promise with code 418', async (t) => {
  const { device } = await mockDevice(t, 'vyc70', { firmwareVersion: '9.1.12' });
  const tone = (await follow(device.playTestTone()).done);
  assert.deepEqual(tone.map(({ message, phase }) => ({ message, phase })),
                   [{ message: 'This device does not support audio playback.', phase: 'failure' }]);
  assert.deepEqual(Object.keys(tone[0]), ['message', 'phase', 'at']);
  const calibration = await follow(device.fastCalibrateWithStatus()).done;
  assert.deepEqual(calibration.map(({ message, phase, progress }) => ({ message, phase, progress })),
                   [{ message: 'This device does not support audio calibration.', phase: 'failure', progress: 0 }]);
  const error = await rejection(device.fastCalibrate());
  assert.equal(error.constructor, Error);
  assert.equal(error.message, 'FastCalibrate failed.');
  assert.equal(error.code, 418);
  assert.equal(error.details, 'This device does not support audio calibration.');
});

test('a tone cancelled, a second tone and a calibration refused while it plays', async (t) => {
  const { device } = await mockDevice(t, 'krn120');
  const first = device.playTestTone();
  const firstRun = follow(first);
  const started = Date.now();
  const second = follow(device.playTestTone());
  const refused = await second.done;
  assert.deepEqual(refused.map(({ message, phase }) => ({ message, phase })), [{ message: BUSY, phase: 'failure' }]);
  assert.ok(refused[0].at - started >= 15, 'reported a moment later');
  // The calibration's promise is refused with 431; its busy event ends the
  // tone's object too, which is subscribed to the device's audio events.
  const error = await rejection(device.fastCalibrate());
  assert.equal(error.code, 431);
  assert.equal(error.details, BUSY);
  const firstEvents = await firstRun.done;
  assert.deepEqual(firstEvents.map((p) => p.message), [BUSY]);
  assert.equal(first.cancel(), null);
  assert.equal(first.cancel(), null, 'a second cancel is harmless');
  // The device's tone ends a moment after the cancel.
  await waitFor(() => !sim.events.audioJobRunning(device), 10000, 'the cancelled tone to end');

  // Cancelled while it plays, not while it waits for the audio thread.
  const third = device.playTestTone();
  const thirdRun = follow(third);
  await waitFor(() => sim.events.audioPlaying(device), 10000, 'the third tone to play');
  assert.equal(third.cancel(), null);
  const cancelled = await thirdRun.done;
  assert.deepEqual(cancelled.map(({ message, phase }) => ({ message, phase })),
                   [{ message: 'Playback was canceled by an external actor.', phase: 'canceled' }]);
});

test('a KRN150 calibration: progress 0 to 100 a second apart, the status emitter around it', async (t) => {
  const { device } = await mockDevice(t, 'krn150', { firmwareVersion: '99.99.99' }, { fastCalibration: 0 });
  const status = [];
  device.status().on('fast-calibration-in-progress', (on) => status.push(on));
  const run = follow(device.fastCalibrateWithStatus());
  const again = await follow(device.fastCalibrateWithStatus()).done;
  assert.deepEqual(again.map((p) => p.message), [BUSY]);
  assert.equal(again[0].progress, undefined);
  const events = await run.done;
  const last = events[events.length - 1];
  assert.deepEqual({ message: last.message, phase: last.phase, progress: last.progress },
                   { message: 'Fast calibrate operation finished.', phase: 'complete', progress: 100 });
  const steps = events.slice(0, -1).map((p) => p.progress);
  assert.equal(steps.length, 18);
  assert.deepEqual(steps.slice(0, 3), [0, 5, 11]);
  assert.deepEqual(steps.slice(-2), [94, 100]);
  await waitFor(() => status.length === 2, 5000, 'the calibration state');
  assert.deepEqual(status, [true, false]);
  // The promise road resolves with null once the device is free again.
  const started = Date.now();
  assert.equal(await device.fastCalibrate(), null);
  assert.ok(Date.now() - started >= 1500);
});

test('a device that goes away ends its tone and calibration objects with one failure; no promise hangs',
     async (t) => {
  const toneDevice = await mockDevice(t, 'krn120');
  const calibrationDevice = await mockDevice(t, 'krn120', {}, { fastCalibration: 0 });
  const promiseDevice = await mockDevice(t, 'krn120', {}, { fastCalibration: 0 });
  const tone = follow(toneDevice.device.playTestTone());
  const calibration = follow(calibrationDevice.device.fastCalibrateWithStatus());
  const promise = promiseDevice.device.fastCalibrate().then(() => 'resolved', (e) => e);
  // Under way: the calibration has taken its first step.
  await waitFor(() => calibration.payloads.some((p) => p.phase === 'fast-calibrate'), 20000, 'a calibration step');
  for (const { file } of [toneDevice, calibrationDevice, promiseDevice]) fs.rmSync(file);
  const toneEvents = await tone.done;
  assert.deepEqual(toneEvents.map(({ message, phase }) => ({ message, phase })),
                   [{ message: 'Device was disconnected during test tone playback.', phase: 'failure' }]);
  const calibrationEvents = await calibration.done;
  const last = calibrationEvents[calibrationEvents.length - 1];
  assert.equal(last.phase, 'failure');
  assert.equal(calibrationEvents.filter((p) => isEnd(p)).length, 1);
  assert.ok(calibrationEvents.slice(0, -1).every((p) => p.phase === 'fast-calibrate'));
  const settled = await promise;
  assert.ok(settled === 'resolved' || settled instanceof Error, String(settled));
});

test('with BEXLON_HOSTLINK_DEFAULT_OUTPUT=system a mock device plays on the machine\'s own output, or says it has none',
     async (t) => {
  process.env.BEXLON_HOSTLINK_DEFAULT_OUTPUT = 'system';
  let mock;
  try {
    mock = await mockDevice(t, 'krn120');
  } finally {
    delete process.env.BEXLON_HOSTLINK_DEFAULT_OUTPUT;
  }
  const output = sim.systemDefaultOutput();
  const tone = mock.device.playTestTone();
  const run = follow(tone);
  if (output) {
    assert.equal(typeof output.backend, 'string');
    assert.equal(typeof output.name, 'string');
    await waitFor(() => sim.events.audioPlaying(mock.device), 10000, 'the tone to play');
    tone.cancel();
    assert.deepEqual((await run.done).map((p) => p.phase), ['canceled']);
  } else {
    assert.deepEqual((await run.done).map(({ message, phase }) => ({ message, phase })),
                     [{ message: 'Failed to initialize playback device.', phase: 'failure' }]);
  }
});
