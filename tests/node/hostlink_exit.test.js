'use strict';
// process.exit() at any moment ends the process within the end's bound,
// touches nothing freed (run against the sanitized add-on, a sanitizer's
// report fails the row) and leaves nothing beside the mock files: random
// calls and re-entry on two mock files, ended by process.exit() at a moment
// and a place each seed picks (fixtures/exit-anywhere-child.js), some while
// a set waits for another process's lock (held until the process has
// ended), some beside a worker thread's manager. Each seed runs in a child
// process of its own. Beside them: the end keeps its bound while another
// process holds a lock that sets wait for, and saves them once that lock is
// let go of within it (fixtures/exit-held-child.js); the end's bound in a
// process that is not on the simulated bus is its own, whatever
// BEXLON_HOSTLINK_EXIT_WAIT_MS says (fixtures/exit-save-child.js); and a
// worker thread's end is not the process's (fixtures/exit-worker-child.js).
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { runNode } = require('./children');

const CHILD = path.join(__dirname, 'fixtures', 'exit-anywhere-child.js');
const HELD_CHILD = path.join(__dirname, 'fixtures', 'exit-held-child.js');
const EXIT_SAVE_CHILD = path.join(__dirname, 'fixtures', 'exit-save-child.js');
const WORKER_CHILD = path.join(__dirname, 'fixtures', 'exit-worker-child.js');
const SEEDS = [1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610];
// The end waits 10 s at most for what is under way; the rest is room for a
// sanitized process on a busy machine, well below the 60 s that a set
// waiting for the other process's lock held the end (six tries of 10 s).
const END_BOUND_MS = 20000;
const KILL_AFTER_MS = 60000;
// The held lock's rows run on the simulated bus with a shorter bound of the
// end, with the same room.
const HELD_ENV = { BEXLON_HOSTLINK_SIMULATION: '1', BEXLON_HOSTLINK_EXIT_WAIT_MS: '4000' };
const HELD_BOUND_MS = 4000 + (END_BOUND_MS - 10000);
const SANITIZER_REPORT = /ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer/;

// Whether the process `pid` still runs.
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Runs `script` with a directory of its own and `args`, with `env` added to
// the environment; resolves with how the child ended, how long after it
// said it was exiting, its records, its standard error, the directory's
// names and bar.json's speaker bass level (when there is one) once the
// other process (if any) is gone.
function runChild(t, script, args, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-exit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [script, dir, ...args],
                        { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let exitingAt = null;
    let killed = false;
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (exitingAt === null && stdout.includes('"exiting"')) exitingAt = performance.now();
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => {
      killed = true;
      child.kill('SIGKILL');
    }, 120000);
    const check = setInterval(() => {
      if (exitingAt !== null && performance.now() - exitingAt > KILL_AFTER_MS) {
        killed = true;
        child.kill('SIGKILL');
      }
    }, 100);
    child.on('close', async (code, signal) => {
      const endMs = exitingAt === null ? null : Math.round(performance.now() - exitingAt);
      clearTimeout(timer);
      clearInterval(check);
      const records = stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
      const holder = records.find((r) => r.holder)?.holder;
      // The other process lets go of its lock once this one is gone.
      for (let i = 0; holder && alive(holder) && i < 300; ++i) await new Promise((r) => setTimeout(r, 20));
      let value = null;
      try {
        value = JSON.parse(fs.readFileSync(path.join(dir, 'bar.json'), 'utf8')).state.speakerBassLevel;
      } catch {
        // No bar.json in this child's directory.
      }
      resolve({ code, signal, killed, endMs, records, stderr, names: fs.readdirSync(dir).sort(), value });
    });
  });
}

test('process.exit() at a random moment ends within its bound, touches nothing freed and leaves only the files',
     async (t) => {
       const runs = await Promise.all(SEEDS.map(async (seed) => ({ seed, ...await runChild(t, CHILD, [String(seed)]) })));
       const failed = [];
       for (const run of runs) {
         const plan = JSON.stringify(run.records.find((r) => r.plan)?.plan);
         const where = run.records.find((r) => r.exiting)?.exiting;
         const problems = [];
         if (run.killed) problems.push(`killed, still running ${KILL_AFTER_MS} ms after its exit`);
         if (run.code !== 0) problems.push(`ended with ${run.code ?? run.signal}`);
         if (where === undefined) problems.push('never reached its exit');
         if (run.endMs !== null && run.endMs > END_BOUND_MS) problems.push(`ended ${run.endMs} ms after its exit`);
         if (SANITIZER_REPORT.test(run.stderr)) problems.push('a sanitizer report');
         const beside = run.names.filter((name) => !['a.json', 'b.json', 'c.json'].includes(name));
         if (beside.length > 0) problems.push(`left ${beside.join(', ')}`);
         if (problems.length > 0) {
           failed.push(`seed ${run.seed} (${plan}, exit from ${where}): ${problems.join('; ')}\n${run.stderr}`);
         }
       }
       assert.deepEqual(failed, []);
     });

// process.exit() while a set, or a set('devadmin_reset'), waits for the
// lock of a mock file that another process holds: held until this one has
// ended, the end gives up that wait by its deadline (bound here with the
// room of a sanitized process on a busy machine; a wait that lasted as long
// as the lock is held would be killed) and leaves nothing beside the file,
// also where a worker thread's set waits and the worker calls
// process.exit() (this thread never loaded the add-on). Let go of after the
// end began and within its bound, the lock is taken, and the sets asked for
// before the end are saved: the last one queued without cleanUp(), the one
// that cleanUp() released.
test('process.exit() while sets wait for another process\'s lock ends within the end\'s bound and saves them ' +
     'once that lock is let go of', async (t) => {
  const cases = [
    { what: 'value' },
    { what: 'restart' },
    { what: 'worker' },
    { what: 'queued, let go', value: '44' },
    { what: 'released, let go', value: '43' },
  ];
  const runs = await Promise.all(cases.map((c) => runChild(t, HELD_CHILD, [c.what], HELD_ENV)));
  runs.forEach((run, i) => {
    const { what, value } = cases[i];
    assert.equal(run.records.find((r) => r.exiting)?.exiting, what, JSON.stringify(run.records) + run.stderr);
    assert.equal(run.killed, false, `${what}: still running ${KILL_AFTER_MS} ms after its exit`);
    assert.equal(run.code, 0, `${what}: ${run.stderr}`);
    assert.ok(run.endMs < HELD_BOUND_MS, `${what}: ended ${run.endMs} ms after its exit`);
    assert.deepEqual(run.names, ['bar.json'], what);
    if (value) assert.equal(run.value, value, `${what}: ${run.stderr}`);
  });
});

// The end's bound of a process on the simulated bus follows
// BEXLON_HOSTLINK_EXIT_WAIT_MS, so a test's save caught writing is cut
// short after 1 ms (the end says so); any other process keeps its 10 s and
// ends its save whole.
test('BEXLON_HOSTLINK_EXIT_WAIT_MS sets the end\'s bound only in a process on the simulated bus', async (t) => {
  const run = async (simulating) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-exit-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const env = { ...process.env, BEXLON_HOSTLINK_EXIT_WAIT_MS: '1' };
    if (simulating) env.BEXLON_HOSTLINK_SIMULATION = '1';
    else delete env.BEXLON_HOSTLINK_SIMULATION;
    const { code, output } = await runNode([EXIT_SAVE_CHILD, dir, '12', 'written'], { env });
    // A save cut short by the process's end leaves its temporary file:
    // what it left is cleared by the next save, not looked at here.
    return { code, output, names: fs.readdirSync(dir).sort(),
             cutShort: output.includes('still under way 1 ms after the end of the process began') };
  };
  const [plain, simulating] = await Promise.all([run(false), run(true)]);
  assert.equal(plain.code, 0, plain.output);
  assert.equal(plain.cutShort, false, plain.output);
  assert.deepEqual(plain.names, ['bar.json'], plain.output);
  assert.equal(simulating.code, 0, simulating.output);
  assert.equal(simulating.cutShort, true, simulating.output);
});

// A worker thread that loaded the add-on and ends by process.exit() ends
// only itself: the main thread's set is saved after it. And process.exit()
// on the main thread while a worker is in the middle of a call to either
// add-on (which can no longer throw into JavaScript) ends the process with
// its code, not with an abort: a method, or a constructor (most rounds
// catch one throwing; three of them).
test('a worker thread\'s end is its own, and process.exit() while a worker calls the add-on ends with its code',
     async (t) => {
       const [workerExit, ...calling] = await Promise.all(
         ['worker-exit', 'listing', 'constructing', 'constructing', 'constructing']
           .map((mode) => runChild(t, WORKER_CHILD, [mode])));
       assert.equal(workerExit.code, 0, workerExit.stderr);
       assert.deepEqual(workerExit.records.find((r) => 'saved' in r), { saved: '33' }, workerExit.stderr);
       for (const run of calling) {
         const mode = run.records.find((r) => r.exiting)?.exiting;
         assert.equal(run.killed, false, `${mode}: still running ${KILL_AFTER_MS} ms after its exit`);
         assert.equal(run.code, 0, `${mode}: ended with ${run.code ?? run.signal}: ${run.stderr}`);
       }
       for (const run of [workerExit, ...calling]) assert.doesNotMatch(run.stderr, SANITIZER_REPORT);
     });
