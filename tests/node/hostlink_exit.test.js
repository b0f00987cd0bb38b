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
// BEXLON_HOSTLINK_EXIT_WAIT_MS says; and a worker thread's end is not the
// process's (fixtures/exit-worker-child.js).
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { letGoRecord, recordOf } = require('./fixtures/lock-holder');

const CHILD = path.join(__dirname, 'fixtures', 'exit-anywhere-child.js');
const HELD_CHILD = path.join(__dirname, 'fixtures', 'exit-held-child.js');
const WORKER_CHILD = path.join(__dirname, 'fixtures', 'exit-worker-child.js');
const BUSY_CHILD = path.join(__dirname, 'fixtures', 'exit-busy-child.js');
const SEEDS = [1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610];
// The end waits 10 s at most for what is under way; the rest is room for a
// sanitized process on a busy machine, well below the 60 s that a set
// waiting for the other process's lock held the end (six tries of 10 s).
const END_BOUND_MS = 20000;
const KILL_AFTER_MS = 60000;
const SETUP_BOUND_MS = 600000;
// The held lock's rows run on the simulated bus with a shorter bound of the
// end, with the same room.
const HELD_WAIT_MS = 4000;
const HELD_ENV = { BEXLON_HOSTLINK_SIMULATION: '1', BEXLON_HOSTLINK_EXIT_WAIT_MS: String(HELD_WAIT_MS) };
const HELD_BOUND_MS = HELD_WAIT_MS + (END_BOUND_MS - 10000);
// A lock let go of this long before the end's bound ran out leaves the
// waiting save the time to take it and save; one let go of this long after
// it finds the end over (its deadline follows the exit's record at once,
// unless the child is kept from running just then).
const SAVE_ROOM_MS = 1500;
const WORKER_EXIT_ENV = { BEXLON_HOSTLINK_SIMULATION: '1', BEXLON_HOSTLINK_EXIT_WAIT_MS: '100' };
const LATE_ROOM_MS = 2000;
const SANITIZER_REPORT = /ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer/;

// Runs `script` with a directory of its own and `args`, with `env` added to
// the environment; resolves with how the child ended, how long after it
// said it was exiting, its records, its standard error, and, once the other
// process that held a lock of the directory (if any) has let go of it and
// recorded when (fixtures/lock-holder.js), that record, the directory's
// names and bar.json's speaker bass level (when there is one).
function runChild(t, script, args, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-exit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  t.after(() => fs.rmSync(recordOf(dir), { force: true }));
  t.after(() => fs.rmSync(`${dir}.more`, { recursive: true, force: true }));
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
    // Only a child that hangs before its exit meets this: a busy machine
    // stretches the set-up (files generated, devices listed) many times.
    const timer = setTimeout(() => {
      killed = true;
      child.kill('SIGKILL');
    }, SETUP_BOUND_MS);
    const check = setInterval(() => {
      if (exitingAt !== null && performance.now() - exitingAt > KILL_AFTER_MS) {
        killed = true;
        child.kill('SIGKILL');
      }
    }, 100);
    child.on('close', async (code, signal) => {
      const closedAt = Date.now();
      const endMs = exitingAt === null ? null : Math.round(performance.now() - exitingAt);
      clearTimeout(timer);
      clearInterval(check);
      const records = stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
      // The other process lets go of its lock once this one is gone, and
      // may wait its turn for a while on a busy machine.
      const letGo = records.some((r) => r.holder) ? await letGoRecord(recordOf(dir)) : null;
      let value = null;
      try {
        value = JSON.parse(fs.readFileSync(path.join(dir, 'bar.json'), 'utf8')).state.speakerBassLevel;
      } catch {
        // No bar.json in this child's directory.
      }
      resolve({ code, signal, killed, endMs, closedAt, records, stderr, letGo, dir, names: fs.readdirSync(dir).sort(),
                value });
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
         if (run.records.some((r) => r.holder) && !run.letGo) problems.push('the lock\'s holder never let go');
         const beside = run.names.filter((name) => !['a.json', 'b.json', 'c.json'].includes(name));
         if (beside.length > 0) problems.push(`left ${beside.join(', ')}`);
         if (problems.length > 0) {
           failed.push(`seed ${run.seed} (${plan}, exit from ${where}): ${problems.join('; ')}\n${run.stderr}`);
         }
       }
       assert.deepEqual(failed, []);
     });

// process.exit() while a set, or a set('devadmin_reset'), waits for the
// lock of a mock file that another process holds until this one has ended:
// the end gives up that wait by its deadline (bound here with the room of a
// sanitized process on a busy machine; a wait that lasted as long as the
// lock is held would be killed), saves nothing and leaves nothing beside the
// file, also where a worker thread's set waits and the worker calls
// process.exit() (this thread never loaded the add-on). Let go of after the
// end began, the lock is taken, and the sets asked for before the end are
// saved when the other process let go within the end's bound (as it
// recorded it; a busy machine may run it only later): the last one queued
// without cleanUp(), and, with cleanUp(), the one in its exchange, never one
// queued behind another exchange of the device, which cleanUp() rejected
// unrun. Past the bound, nothing is saved.
test('process.exit() while sets wait for another process\'s lock ends within the end\'s bound and saves them ' +
     'once that lock is let go of within it', async (t) => {
  const cases = [
    { what: 'value' },
    { what: 'restart' },
    { what: 'worker' },
    { what: 'queued, let go', saved: '44' },
    { what: 'released, let go', saved: '43' },
    { what: 'released behind, let go', saved: '43' },
  ];
  const runs = await Promise.all(cases.map((c) => runChild(t, HELD_CHILD, [c.what], HELD_ENV)));
  runs.forEach((run, i) => {
    const { what } = cases[i];
    const exiting = run.records.find((r) => r.exiting);
    const says = `${what}: ${JSON.stringify(run.records)} ${JSON.stringify(run.letGo)}\n${run.stderr}`;
    assert.equal(exiting?.exiting, what, says);
    assert.equal(run.killed, false, `${what}: still running ${KILL_AFTER_MS} ms after its exit`);
    assert.equal(run.code, 0, says);
    assert.ok(run.endMs < HELD_BOUND_MS, `${what}: ended ${run.endMs} ms after its exit`);
    assert.ok(run.letGo, `${what}: the lock's holder never let go`);
    const { states = {}, rejected = [] } = exiting;
    if (what.startsWith('released')) {
      assert.equal(rejected.length, Object.keys(states).length, says);
      for (const text of rejected) assert.match(text, /The device was released by cleanUp before it answered\./);
    }
    if (what !== 'value' && what !== 'worker' && what !== 'restart') assert.equal(states[43], 'running', says);
    if (states[44]) assert.equal(states[44], 'queued', says);
    // What the end may have saved: nothing while the lock was held until
    // the process had ended.
    const { saved } = cases[i];
    if (!saved || run.letGo.before >= exiting.at + HELD_WAIT_MS + LATE_ROOM_MS) {
      assert.equal(run.value, '20', says);
      assert.deepEqual(run.names, ['bar.json'], says);
    } else if (run.letGo.after <= exiting.at + HELD_WAIT_MS - SAVE_ROOM_MS) {
      assert.equal(run.value, saved, says);
      assert.deepEqual(run.names, ['bar.json'], says);
    } else {
      // Let go of just as the end's bound ran out: nothing, or what was
      // saved before the end gave up (set(43) before set(44)).
      assert.ok(['20', '43', saved].includes(run.value), says);
    }
  });
});

// Every wait of the end keeps its one deadline, however busy the process:
// with four sets waiting for another process's lock on each of libuv's four
// pool threads, and behind them on the pool sets, reads and restarts of 47
// other bars (a restart pauses a second) and mock files being generated
// (each settling a second after its file is written), the process is gone
// within the end's bound (and the room of a sanitized process on a busy
// machine), after process.exit(), cleanUp() and process.exit(), an uncaught
// error, a SIGTERM whose listener exits, and a worker's own process.exit();
// it leaves the bars' files as they were named, and saves nothing on the
// held one. Each child's own clock times its end.
test('the end keeps one deadline with many busy devices and a held lock, however the process ends',
     async (t) => {
       const hows = ['exit', 'cleanUp', 'throw', 'SIGTERM', 'worker'];
       const runs = await Promise.all(hows.map((how) => {
         return runChild(t, BUSY_CHILD, [how], { ...HELD_ENV, UV_THREADPOOL_SIZE: '4' });
       }));
       const bars = Array.from({ length: 48 }, (_, i) => `bar${i}.json`).sort();
       runs.forEach((run, i) => {
         const how = hows[i];
         const exiting = run.records.find((r) => r.exiting);
         const says = `${how}: ${JSON.stringify(run.records)}\n${run.stderr}`;
         assert.equal(exiting?.exiting, how, says);
         assert.equal(run.killed, false, says);
         assert.equal(run.code, how === 'throw' ? 1 : 0, says);
         const tookMs = run.closedAt - exiting.at;
         assert.ok(tookMs < HELD_BOUND_MS, `${how}: the process was gone ${tookMs} ms after its end began`);
         assert.ok(run.letGo, `${how}: the lock's holder never let go`);
         assert.deepEqual(run.names, bars, says);
         // The lock was held until the process was gone: none of the sets
         // waiting for it was saved.
         const kept = JSON.parse(fs.readFileSync(path.join(run.dir, 'bar0.json'), 'utf8')).state.speakerBassLevel;
         assert.equal(kept, run.records.find((r) => 'kept' in r)?.kept, says);
       });
     });

// The end's bound of a process on the simulated bus follows
// BEXLON_HOSTLINK_EXIT_WAIT_MS, so that process.exit() while a set waits for
// another process's lock ends at once with a bound of 1 ms; any other
// process keeps its 10 s, and its end gives up that wait only then. Each
// child's own clock times its end, from its exit's record to its last
// moment as this process sees it.
test('BEXLON_HOSTLINK_EXIT_WAIT_MS sets the end\'s bound only in a process on the simulated bus', async (t) => {
  const run = async (simulating) => {
    const env = { BEXLON_HOSTLINK_EXIT_WAIT_MS: '1', BEXLON_HOSTLINK_SIMULATION: simulating ? '1' : '' };
    const ran = await runChild(t, HELD_CHILD, ['value'], env);
    return { ...ran, tookMs: ran.closedAt - ran.records.find((r) => r.exiting)?.at };
  };
  const [plain, simulating] = await Promise.all([run(false), run(true)]);
  for (const ran of [plain, simulating]) {
    assert.equal(ran.code, 0, ran.stderr);
    assert.deepEqual(ran.names, ['bar.json'], ran.stderr);
    assert.equal(ran.value, '20', ran.stderr);
  }
  assert.ok(plain.tookMs >= 9500, `the plain process ended ${plain.tookMs} ms after its exit`);
  assert.ok(simulating.tookMs < 6000, `the simulating process ended ${simulating.tookMs} ms after its exit`);
});

// A worker thread that loaded the add-on and ends by process.exit() ends
// only itself: the main thread's set is saved after it, and its restart
// goes ahead, past the bound of the worker's end. And process.exit()
// on the main thread while a worker is in the middle of a call to either
// add-on (which can no longer throw into JavaScript) ends the process with
// its code, not with an abort: a method, or a constructor (most rounds
// catch one throwing; three of them).
test('a worker thread\'s end is its own, and process.exit() while a worker calls the add-on ends with its code',
     async (t) => {
       const [workerExit, ...calling] = await Promise.all(
         ['worker-exit', 'listing', 'constructing', 'constructing', 'constructing']
           .map((mode) => runChild(t, WORKER_CHILD, [mode], mode === 'worker-exit' ? WORKER_EXIT_ENV : {})));
       assert.equal(workerExit.code, 0, workerExit.stderr);
       assert.deepEqual(workerExit.records.find((r) => 'saved' in r), { saved: '33', restart: 'success' },
                        workerExit.stderr);
       for (const run of calling) {
         const mode = run.records.find((r) => r.exiting)?.exiting;
         assert.equal(run.killed, false, `${mode}: still running ${KILL_AFTER_MS} ms after its exit`);
         assert.equal(run.code, 0, `${mode}: ended with ${run.code ?? run.signal}: ${run.stderr}`);
       }
       for (const run of [workerExit, ...calling]) assert.doesNotMatch(run.stderr, SANITIZER_REPORT);
     });
