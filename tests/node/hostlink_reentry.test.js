'use strict';
// The caller's code that a method runs while it reads its argument (a getter,
// toString, Symbol.toPrimitive, a Proxy trap, an array element, toJSON),
// writes its result (a setter on a prototype) or makes an object (its
// applyEmit, read through a getter on its class's prototype) may clean the
// manager up, or clean it up and initialise it again. The call then ends as
// a call made after cleanUp, or as work pending at cleanUp: it never uses the
// released manager or device, never crashes Node.js, never keeps it running
// and never keeps the manager from being collected. That code may also list
// the devices: each device still gets one object. Each row runs in a child
// process of its own (fixtures/reentry-child.js).
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const CHILD = path.join(__dirname, 'fixtures', 'reentry-child.js');

const cleanedUpStart = { rejected: { message: 'Failed to start mock client.',
                                     details: 'The device manager was cleaned up.' } };
const released = 'The device was released by cleanUp before it answered.';
const detached = 'This device object was released by the device manager\'s cleanUp.';
const rows = [
  ['session address getter', cleanedUpStart],
  ['session port toString', cleanedUpStart],
  ['session token toPrimitive', cleanedUpStart],
  ['session Proxy has trap, cleaned up and initialised again', cleanedUpStart],
  ['addManagedUvcProducts element getter', { returned: null }],
  ['removeManagedUvcProducts element getter, cleaned up and initialised again', { returned: null }],
  ['initialize option getter that cleans up', { returned: { returned: null, devices: null } }],
  ['initialize option getter that initialises', { returned: null }],
  ['set element getter', { rejected: { message: 'Failed to set value.', details: `: ${released}` } }],
  ['writeMixerEngineConfig toJSON', { rejected: { message: 'Failed to set mixer cofig.', details: released } }],
  ['getDevices with a setter on Array.prototype', { returned: 1 }],
  ['getHardware with a setter on Object.prototype', { returned: 2 }],
  ['playTestTone whose applyEmit getter cleans up', { threw: detached }],
  ['playTestTone whose applyEmit getter cleans up and waits for the teardown',
    { returned: { threw: detached, names: ['TestTonePlaybackThreadSafeFunction:REENTRY-1'] } }],
  ['fastCalibrateWithStatus whose applyEmit getter cleans up', { threw: detached }],
  ['initialize whose wrapping of a device runs an applyEmit getter that cleans up',
    { resolved: { cleanedUp: true, collected: true } }],
  ['getDevices whose wrapping of a device runs an applyEmit getter that lists devices',
    { returned: { ids: ['REENTRY-1', 'REENTRY-2'], distinct: 2 } }],
  ['getDevice whose wrapping of a device runs an applyEmit getter that cleans up', { returned: null }],
  ['a "device-list-change" whose wrapping of a device runs an applyEmit getter that cleans up and initialises again',
    { resolved: { stale: [] } }],
];

function run(row) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', CHILD, row], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const records = stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
      resolve({ row, code, signal, records, stderr });
    });
  });
}

test('cleanUp run by the caller\'s code during a call ends the call as one after cleanUp, without a crash', async () => {
  const runs = await Promise.all(rows.map(([row]) => run(row)));
  // One line per row: how the child ended and what it printed.
  const line = (row, code, signal, records) => `${row}: ${code ?? signal} ${JSON.stringify(records)}`;
  assert.deepEqual(runs.map(({ row, code, signal, records }) => line(row, code, signal, records)),
                   rows.map(([row, outcome]) => line(row, 0, null, [{ outcome }])),
                   runs.map((r) => r.stderr).join('\n'));
});
