'use strict';
// Process control touches only our own server: a process that is merely
// called kelmock is never killed, a server of our executable is killed
// whoever started it, and a spawn that fails is reported without ending
// the Node process.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { tempDir, serverCopy, freePort, reap, startKelmock, ended, recordingSpawn, thrown,
        newManager } = require('./helpers');

// Another program under the name kelmock, of the same user; it runs until
// the test ends, however long a busy machine makes the test.
function startDecoy(t) {
  const dir = tempDir(t);
  fs.copyFileSync('/bin/sleep', path.join(dir, 'kelmock'));
  fs.chmodSync(path.join(dir, 'kelmock'), 0o755);
  return reap(t, spawn(path.join(dir, 'kelmock'), ['infinity'], { stdio: 'ignore' }));
}

test('kill and start touch our server, never a decoy of the same name', async (t) => {
  const dir = serverCopy(t);
  const decoy = startDecoy(t);
  const manager = newManager(dir);
  assert.equal(manager.killLocalMockServerProcess(), null);
  assert.equal(await ended(decoy, 200), false, 'the decoy runs on');

  // The decoy does not count as a running server: the start goes ahead.
  const spawnFn = recordingSpawn(t);
  const starter = newManager(dir, spawnFn);
  const port = await freePort();
  starter.startServer({ address: '127.0.0.1', port });
  const server = spawnFn.calls[0].child;
  assert.equal(starter.listSessions().length, 0);

  // Our server, started by another manager, is killed; the decoy is not.
  const other = await startKelmock(t, serverCopy(t));  // another copy: not this manager's executable
  manager.killLocalMockServerProcess();
  assert.ok(await ended(server), 'our server is gone');
  assert.equal(await ended(decoy, 200), false, 'the decoy runs on');
  assert.equal(await ended(other.child, 200), false, 'a copy elsewhere runs on');
  assert.equal(starter.cleanUp(), null, 'nothing left to kill');
});

test('the clean-up stops only what this manager started', async (t) => {
  const dir = serverCopy(t);
  const running = await startKelmock(t, dir);
  const connected = newManager(dir);
  connected.connectToServer({ address: '127.0.0.1', port: running.port });
  assert.equal(connected.cleanUp(), null);
  assert.equal(await ended(running.child, 200), false);
});

test('a spawn that fails is reported at once and does not end the process', async (t) => {
  const empty = tempDir(t);
  const spawnFn = recordingSpawn(t);
  const manager = newManager(empty, spawnFn);
  const port = await freePort();
  // With the pauses unscaled, a report that waited for the 30 s pause after a
  // spawn would take that long.
  const scale = process.env.BEXLON_MOCKBENCH_PAUSE_SCALE;
  process.env.BEXLON_MOCKBENCH_PAUSE_SCALE = '1';
  const started = Date.now();
  try {
    assert.deepEqual(thrown(() => manager.startServer({ address: '127.0.0.1', port })), {
      type: 'Error',
      message: `The Bexlon Mock Server could not be started: 'kelmock' was not found or could not be run in '${empty}'.`,
    });
  } finally {
    process.env.BEXLON_MOCKBENCH_PAUSE_SCALE = scale;
  }
  assert.ok(Date.now() - started < 10000);
  // Node reports the failed spawn with an "error" event and then "close":
  // once the child has closed, the error (which only the kit listens for)
  // has passed without ending this process.
  await new Promise((resolve) => spawnFn.calls[0].child.once('close', resolve));
});
