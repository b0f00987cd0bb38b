'use strict';
// Child Node.js processes that a test runs to their end.
const { spawn } = require('node:child_process');

// Runs node with `args` and the environment `env`, and resolves once the
// process has ended: its status, its signal and what it printed on either
// output, as it came. It is killed after `killAfterMs`.
function runNode(args, { env = process.env, killAfterMs = 240000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), killAfterMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output });
    });
  });
}

// A plain Node.js process (no add-on loaded) that says it is exiting, then
// blocks for `waitMs` in its "exit" listener, as the kit's end may wait for
// its bound, and ends.
const PLAIN_END = `
  const waitMs = Number(process.argv[1]);
  process.on('exit', () => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, waitMs));
  process.stdout.write('"exiting"\\n', () => process.exit(0));
`;

// How long, on this process's clock, a plain Node.js process started with
// `env` takes from saying it is exiting to its end when its end waits
// `waitMs`: the time an end of that bound takes on this machine as loaded as
// it is now. Run beside the children a test times, it gives the room a busy
// machine adds to their ends (the result less `waitMs`).
function plainEndMs(waitMs, { env = process.env } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', PLAIN_END, String(waitMs)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let exitingAt = null;
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (exitingAt === null && stdout.includes('"exiting"')) exitingAt = performance.now();
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('close', (code) => {
      if (code !== 0 || exitingAt === null) reject(new Error(`the plain process ended with ${code}: ${stderr}`));
      else resolve(performance.now() - exitingAt);
    });
  });
}

module.exports = { plainEndMs, runNode };
