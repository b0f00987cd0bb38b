'use strict';
// Shared pieces of the mock-bench Node tests: the add-on, a private copy of
// the built kelmock server per test file (so that one file's process control
// never touches another file's servers), servers started and always stopped,
// and the pause scale that keeps the manager's long pauses short.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { freePort } = require('./ports');

// The long pauses (30 s after a spawn, 1 s between connection attempts and
// before the initialisation, 2 s after the clean-up kill) run at 1/100.
process.env.BEXLON_MOCKBENCH_PAUSE_SCALE = '0.01';

const mb = require('bexlon-kit/mockbench');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mockbench-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A folder holding its own copy of the built server, named kelmock.
function serverCopy(t) {
  const dir = tempDir(t);
  fs.copyFileSync(path.join(mb.addonPath, mb.serverExeName), path.join(dir, 'kelmock'));
  fs.chmodSync(path.join(dir, 'kelmock'), 0o755);
  return dir;
}

// Kills `child` when the test ends (and waits for it to be gone).
function reap(t, child) {
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGKILL');
      await gone;
    }
  });
  return child;
}

// Runs `file` with `args` and resolves once it printed a line starting with
// `ready` on its standard output.
function startProcess(t, file, args, ready) {
  const child = reap(t, spawn(file, args, { stdio: ['ignore', 'pipe', 'inherit'] }));
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${file} did not start`)), 60000);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const line = text.split('\n').find((l) => l.startsWith(ready));
      if (line !== undefined) {
        clearTimeout(timer);
        resolve({ child, line });
      }
    });
    child.once('exit', () => reject(new Error(`${file} ended before it was ready`)));
  });
}

// A kelmock of the copy in `dir` on a free port, with short bar tasks and
// any further `options`.
async function startKelmock(t, dir, options = []) {
  const port = await freePort();
  const { child } = await startProcess(t, path.join(dir, 'kelmock'),
                                       [port, '127.0.0.1', '--task-ms', '50', ...options], 'listening on ');
  return { child, port };
}

// Resolves true once `child` has ended, false after `ms` (by default a bound
// for an end that is expected, generous for a busy machine).
function ended(child, ms = 30000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// A spawn that records its calls and starts the real child, kept for the test.
function recordingSpawn(t) {
  const calls = [];
  const fn = function (...args) {
    const child = reap(t, spawn(...args));
    calls.push({ receiver: this, args, child });
    return child;
  };
  fn.calls = calls;
  return fn;
}

// The Error `fn` throws: its class and exact message.
function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return { type: e.constructor.name, message: e.message };
  }
  assert.fail('nothing was thrown');
}

function newManager(dir, spawnFn = spawn) {
  return new mb.WrappedBexlonMockManager(spawnFn, dir, 'kelmock');
}

// connectToServer for a test that needs the connection, not its failure: the
// server's first reply must come within the client's 300 ms, which a server
// process that a busy machine has not run for that long misses
// ("Connection initialization message failed. Error: ReceiveFailed"); the
// connection is then made again, a few times at most.
function connect(manager, config) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return manager.connectToServer(config);
    } catch (e) {
      if (attempt === 10 || !/^Connection initialization message failed\. Error: ReceiveFailed/.test(e.message))
        throw e;
    }
  }
}

module.exports = { mb, tempDir, serverCopy, freePort, reap, startProcess, startKelmock, ended, recordingSpawn,
                   thrown, newManager, connect };
