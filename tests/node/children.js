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

// A process of the kit does more as it ends than a plain one (its threads
// and memory; against the sanitized add-ons, a leak check over all of
// them): its end may take END_WORK times the room that a plain process's
// end measures beside it (measured: two and a half times against the
// sanitized add-ons on two busy processors).
const END_WORK = 3;

// Runs what `start(begin)` starts (an array of promises, each given `begin`)
// and, beside it from the first call of `begin` on, a plain Node.js process
// with `env` added to the environment whose end waits `waitMs`; resolves
// with [room, ...what they resolved with]: how much longer than `waitMs`
// that process took from saying it was exiting to its end, what this
// machine, as loaded as it is while the children end, adds to an end. Each
// child calls `begin` as its timed end begins.
async function withRoom(waitMs, env, start) {
  let first;
  const begun = new Promise((resolve) => { first = resolve; });
  const plain = begun.then(() => plainEndMs(waitMs, { env: { ...process.env, ...env } }));
  const runs = await Promise.all(start(first));
  first();
  return [Math.max(0, await plain - waitMs), ...runs];
}

// The most a kit process's end of `boundMs` may take when the machine adds
// `roomMs` (withRoom) to a plain process's end: the bound, END_WORK times
// the room, and `marginMs` of the kit's own. With `notAsLongAsMs` (the end
// that the check is there to catch), the allowance must stay below it: a
// machine too loaded to tell the two apart fails the check as such.
function allowedEndMs(boundMs, roomMs, { marginMs, notAsLongAsMs = Infinity }) {
  const allowed = Math.round(boundMs + END_WORK * roomMs + marginMs);
  if (allowed >= notAsLongAsMs) {
    throw new Error(`a plain Node.js process took ${Math.round(roomMs)} ms longer than its wait to end: too busy a ` +
                    `machine to tell an end of ${boundMs} ms from one of ${notAsLongAsMs} ms`);
  }
  return allowed;
}

module.exports = { allowedEndMs, runNode, withRoom };
