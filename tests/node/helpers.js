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
// `ready` on its standard output; `stdin` as spawn's.
function startProcess(t, file, args, ready, stdin = 'ignore') {
  const child = reap(t, spawn(file, args, { stdio: [stdin, 'pipe', 'inherit'] }));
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

// Whether the process `pid` runs (not ended, nor ended and not yet reaped,
// as a child is while this thread does not return to its loop).
function running(pid) {
  if (pid === undefined) return false;
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0] !== 'Z';
  } catch {
    return false;
  }
}

// A spawn that records its calls and starts the real child, kept for the
// test. A child that started (a kelmock server) is handed back only once it
// listens, its output going to a file meanwhile: the pause after the spawn,
// scaled down here, is then no bound on how soon a busy machine runs the
// server.
function recordingSpawn(t) {
  const calls = [];
  const fn = function (file, args, options) {
    const output = path.join(tempDir(t), 'output');
    const out = fs.openSync(output, 'w');
    const child = reap(t, spawn(file, args, { ...options, stdio: ['ignore', out, 'inherit'] }));
    fs.closeSync(out);
    calls.push({ receiver: this, args: [file, args, options], child });
    const tick = new Int32Array(new SharedArrayBuffer(4));
    for (const end = Date.now() + 60000; running(child.pid);) {
      if (fs.readFileSync(output, 'utf8').includes('listening on ')) break;
      if (Date.now() > end) throw new Error(`${file} did not start listening`);
      Atomics.wait(tick, 0, 0, 10);
    }
    return child;
  };
  fn.calls = calls;
  return fn;
}

// A fixtures/misbehaving-server.js in `mode`, on its port; `answered()`
// resolves with the times of its first answer ({ before, after }).
async function misbehavingServer(t, mode) {
  const { child, line } = await startProcess(t, process.execPath,
                                             [path.join(__dirname, 'fixtures', 'misbehaving-server.js'), mode],
                                             'listening on ');
  let text = '';
  child.stdout.on('data', (chunk) => { text += chunk; });
  const answered = async () => {
    for (const end = Date.now() + 60000; ;) {
      const match = /^answered (\d+) (\d+)$/m.exec(text);
      if (match) return { before: BigInt(match[1]), after: BigInt(match[2]) };
      if (Date.now() > end) throw new Error(`the ${mode} server never answered`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  };
  return { port: Number(line.split(' ')[2]), answered };
}

// A client's wait for a reply of the server to its first exchange, in both
// add-ons (a kelmock session's in bexlon-hostlink, and the mock bench's):
// 300 ms, then up to 5 s more for a reply that has not come by then.
const REPLY_WAIT_NS = (300n + 5000n) * 1000000n;

// The errors a client start may end with against a server that answers with
// garbage (`answer`, the times around its writing), for a call that began at
// `called` and returned at `returned` (process.hrtime.bigint()), the client
// waiting `wait` for the reply: the garbage read, where it was there before
// the call returned; no reply, where it may have come after the client's
// wait, which began after the call. So an answer written within that wait,
// however busy the machine, can only be read, and one written after the call
// returned only missed.
function garbageReadings(answer, called, returned, wait = REPLY_WAIT_NS) {
  const readings = [];
  if (answer.before < returned) readings.push('InvalidSignature');
  if (answer.after > called + wait) readings.push('ReceiveFailed');
  return readings;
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

// A fixtures/pausing-proxy.js in front of the kelmock on `port` (process
// `pid`) that stops the server as the first request with `pattern` (a
// Buffer, `offset` bytes into its request) reaches it once armed, and lets
// it go on after `holdMs` or as soon as the client sends more. `arm()`
// resolves once it is armed; `lines()` are the lines it printed so far,
// `line(prefix)` resolves with the first that starts with `prefix`.
async function pausingProxy(t, port, pid, pattern, offset, holdMs) {
  const { child, line } = await startProcess(
    t, process.execPath,
    [path.join(__dirname, 'fixtures', 'pausing-proxy.js'), String(port), String(pid), pattern.toString('hex'),
     String(offset), String(holdMs)],
    'listening on ', 'pipe');
  let text = '';
  child.stdout.on('data', (chunk) => { text += chunk; });
  const lines = () => text.split('\n').filter((l) => l !== '');
  const waitLine = async (prefix) => {
    for (const end = Date.now() + 60000; ;) {
      const found = lines().find((l) => l.startsWith(prefix));
      if (found !== undefined) return found;
      if (Date.now() > end) throw new Error(`the proxy never printed "${prefix}": ${text}`);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };
  const arm = () => {
    child.stdin.write('arm\n');
    return waitLine('armed');
  };
  return { port: Number(line.split(' ')[2]), arm, lines, line: waitLine };
}

function newManager(dir, spawnFn = spawn) {
  return new mb.WrappedBexlonMockManager(spawnFn, dir, 'kelmock');
}

module.exports = { mb, tempDir, serverCopy, freePort, reap, startProcess, startKelmock, ended, recordingSpawn,
                   misbehavingServer, REPLY_WAIT_NS, garbageReadings, thrown, newManager, pausingProxy };
