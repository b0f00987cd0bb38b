'use strict';
// The module, its classes and the manager's life: exports, native-only
// construction, borrowed receivers, what the manager does before, during
// and after initialize, and that clean-up leaves nothing running.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const { hl, newManager, thrown, returnedTypeError } = require('./hostlink_helpers');

const CLASSES = [
  'WrappedBexlonDeviceManager', 'WrappedBexlonDevice', 'WrappedBexlonFirmwareLoad',
  'WrappedBexlonConnectionEmitter', 'WrappedBexlonDeviceStatusEmitter', 'WrappedBexlonTestTonePlayback',
  'WrappedBexlonFastCalibrate', 'WrappedBexlonVamMicRMSEmitter',
];

test('the module exports its eight classes in order, the simulation only when asked for', () => {
  const binding = require(hl.modulePath);
  assert.deepEqual(Object.keys(binding), CLASSES);
  for (const name of CLASSES) assert.equal(typeof binding[name], 'function');
  const script = `const b = require(${JSON.stringify(hl.modulePath)}); console.log(String('simulation' in b));`;
  const env = { ...process.env };
  delete env.BEXLON_HOSTLINK_SIMULATION;
  const run = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8' });
  assert.equal(run.stdout.trim(), 'false');
});

test('import gives the default and every name require gives, as the same objects', async () => {
  const namespace = await import('bexlon-kit/hostlink');
  assert.deepEqual(Object.keys(namespace).filter((key) => key !== 'default').sort(), Object.keys(hl).sort());
  for (const key of Object.keys(hl)) assert.equal(namespace[key], hl[key], key);
  assert.equal(namespace.default, hl);
});

test("without the simulation the manager works on this machine's own USB, quietly: the demo's listing says it has no Bexlon device", () => {
  // The test machines have no Bexlon device (vendor 0x5C93) on their USB;
  // a container may have no /sys/bus/usb and no udev monitor at all.
  const env = { ...process.env };
  delete env.BEXLON_HOSTLINK_SIMULATION;
  const run = spawnSync(process.execPath, [path.join(__dirname, '..', '..', 'demo', 'machineUsb.js')],
                        { env, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, "no Bexlon device on this machine's USB\n");
  assert.equal(run.stderr, '');
});

test('native-only classes refuse construction from JavaScript with their own plain Error', () => {
  const messages = {
    WrappedBexlonDevice: 'Objects of type bexlon::Device can only be constructed by native code.',
    WrappedBexlonFirmwareLoad: 'Objects of type BexlonFirmwareLoad can only be constructed by native code using ' +
                               'a device handle, a Buffer, and two booleans.',
    WrappedBexlonConnectionEmitter: 'Objects of type BexlonConnectionEmitter can only be constructed by native code.',
    WrappedBexlonDeviceStatusEmitter:
      'Objects of type WrappedDeviceStatusEmitter can only be constructed by native code.',
    WrappedBexlonTestTonePlayback:
      'Objects of type TestTonePlayback can only be constructed by native code using a device handle.',
    WrappedBexlonFastCalibrate:
      'Objects of type FastCalibrate can only be constructed by native code using a device handle.',
    WrappedBexlonVamMicRMSEmitter:
      'Objects of type WrappedVamMicRMSEmitter can only be constructed by native code.',
  };
  for (const [name, message] of Object.entries(messages)) {
    for (const args of [[], [{}], [1, Buffer.alloc(1), true, true]])
      assert.deepEqual(thrown(() => new hl[name](...args)), { type: 'Error', message }, name);
    assert.equal(thrown(() => hl[name]()).type, 'TypeError', `${name} without new`);
  }
});

test('a method borrowed by an object of another class throws instead of misreading it', (t) => {
  const { manager } = newManager(t, false);
  const getDeviceId = hl.WrappedBexlonDevice.prototype.getDeviceId;
  assert.equal(thrown(() => getDeviceId.call(manager)).type, 'TypeError');
  assert.equal(thrown(() => getDeviceId.call({})).type, 'TypeError');
  assert.equal(thrown(() => hl.WrappedBexlonDeviceManager.prototype.getDevices.call(5)).type, 'TypeError');
});

test('before initialize every list and source method answers null without checking arguments', (t) => {
  const { manager } = newManager(t, false);
  for (const [method, args] of [['getDevices', []], ['getDevice', [42]], ['getDefaultDevice', []],
                                ['getGenericUvcProducts', []], ['addManagedUvcProducts', [5]],
                                ['removeManagedUvcProducts', [[{ vid: 1, pid: 2 }]]], ['addMockDirectory', [5]],
                                ['removeMockDirectory', ['/x']], ['addMockServerSession', [{}]],
                                ['cleanUp', []]])
    assert.equal(manager[method](...args), null, method);
});

test('initialize: once, with all three options or none; cleanUp: once; then again', (t) => {
  const { manager } = newManager(t, false);
  for (const options of [{ shouldMonitorFile: true }, { shouldMonitorFile: 1, shouldMonitorUsb: true,
                                                       shouldMonitorSPI: true }])
    assert.match(returnedTypeError(manager.initialize(options)), /^Initialize requires an options object/);
  assert.equal(manager.getDevices(), null, 'a refused options object leaves it uninitialised');
  assert.equal(manager.initialize({ shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false }),
               null);
  assert.deepEqual(manager.getDevices(), []);
  assert.equal(manager.initialize(), null, 'a second initialize does nothing');
  assert.equal(manager.cleanUp(), null);
  assert.equal(manager.cleanUp(), null);
  assert.equal(manager.getDevices(), null);
  for (const options of [undefined, null, 7, 'x']) {
    assert.equal(manager.initialize(options), null);
    assert.deepEqual(manager.getDevices(), []);
    manager.cleanUp();
  }
});

test('the manager needs applyEmit, and its misused arguments come back as TypeErrors', (t) => {
  class Bare extends hl.WrappedBexlonDeviceManager {}
  Object.defineProperty(Bare.prototype, 'applyEmit', { value: undefined });
  assert.equal(thrown(() => new Bare()).type, 'TypeError');
  const { manager } = newManager(t);
  const cases = [
    ['getDevice', [42], 'GetDevice requires a device identifier to be passed as a string.'],
    ['getDevice', [], 'GetDevice requires a device identifier to be passed as a string.'],
    ['addManagedUvcProducts', [{ vid: 1, pid: 2 }], 'AddManagedUvcProducts requires an array of\n\t{vid: number, pid: number}, \n'],
    ['addManagedUvcProducts', [[{ vid: 1 }]], 'AddManagedUvcProducts requires an array of\n\t{vid: number, pid: number}, \n'],
    ['addManagedUvcProducts', [[{ vid: -1, pid: 2 }]], 'AddManagedUvcProducts requires an array of\n\t{vid: number, pid: number}, \n'],
    ['addManagedUvcProducts', [[{ vid: 1.5, pid: 2 }]], 'AddManagedUvcProducts requires an array of\n\t{vid: number, pid: number}, \n'],
    ['removeManagedUvcProducts', [[7]], 'RemoveManagedUvcProducts requires an array of\n\t{vid: number, pid: number}, \n'],
    ['addMockDirectory', [5], 'AddMockDirectory requires a string path.'],
    ['removeMockDirectory', [], 'RemoveMockDirectory requires a string path.'],
    ['addMockServerSession', [5], 'AddMockServerSession requires a path to a config file or a config object.'],
    ['addMockServerSession', [{ address: 'localhost', port: '55555' }], 'AddMockServerSession address,  port, and session properties.'],
  ];
  for (const [method, args, message] of cases)
    assert.equal(returnedTypeError(manager[method](...args)), message, `${method}(${JSON.stringify(args)})`);
  assert.equal(manager.getDevice('no such device'), null);
});

// Runs `body` (a script's text using `hl`) in a child process and returns
// its result; the child must end by itself.
function runScript(body, env = {}) {
  const script = `const hl = require(${JSON.stringify(require.resolve('bexlon-kit/hostlink'))});\n${body}`;
  return spawnSync(process.execPath, ['--expose-gc', '-e', script],
                   { encoding: 'utf8', timeout: 120000, env: { ...process.env, ...env } });
}

test('a script that initialises, uses and cleans up ends by itself', () => {
  const run = runScript(`
    const m = new hl.WrappedBexlonDeviceManager();
    m.initialize();
    m.getDevices();
    m.addMockDirectory(${JSON.stringify(path.join(__dirname, 'fixtures'))}).then(() => m.cleanUp());
  `);
  assert.equal(run.error, undefined);
  assert.equal(run.status, 0, run.stderr);
});

test('process.exit without cleanUp, with devices and pending work, ends cleanly', (t) => {
  const dir = require('node:fs').mkdtempSync(path.join(require('node:os').tmpdir(), 'hostlink-exit-'));
  t.after(() => require('node:fs').rmSync(dir, { recursive: true, force: true }));
  const run = runScript(`
    const m = new hl.WrappedBexlonDeviceManager();
    m.initialize();
    m.generateMockDeviceFile({ productType: 'krn120', firmwareVersion: '1.0.0', firmwareBuildType: 'release',
                               path: ${JSON.stringify(path.join(dir, 'x.json'))} })
      .then(() => m.addMockDirectory(${JSON.stringify(dir)}))
      .then(async () => {
        let d;
        while (!(d = m.getDevices()[0])) await new Promise((r) => setTimeout(r, 20));
        d.connection();
        for (let i = 0; i < 10; ++i) d.get('speaker_volume').catch(() => {});
        process.exit(3);
      });
  `);
  assert.equal(run.status, 3, run.stderr);
});
