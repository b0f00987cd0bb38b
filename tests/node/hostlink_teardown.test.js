'use strict';
// cleanUp while a device runs a long operation: the operation ends with one
// last event and Node.js ends by itself within seconds. cleanUp ends the
// threads of the devices it released at once, whoever still holds their
// objects. cleanUp with a stalled kelmock server under gets: the call itself
// returns at once, the gets it ends settle right after, the session's
// connection closes and Node.js ends by itself within seconds. The cases run
// in child processes (fixtures/teardown-child.js,
// fixtures/stalled-session-child.js, an inline script), so that a process
// that would be kept alive shows as one that has to be killed, and its
// threads are its own. A worker thread ended with a manager's work in
// progress ends alone, never the process. process.exit() right after cleanUp
// (or with cleanUp in an "exit" listener of the application's), and a
// worker's terminate() after its cleanUp, wait for what the released devices
// still do: a mock file's save ends whole (fixtures/exit-save-child.js),
// and the process ends as soon as it has.
// Where the child's end is timed, it is checked from above against its
// bound, plus the end of a control, plus KIT_END_MS (children.js
// withControl and allowedEndMs): the row's fixture in its "control" mode,
// started beside it, the same devices and session set up and cleaned up
// with nothing in flight once the row's bound after its cleanUp has passed;
// its end is what ending such a process takes on this machine as loaded as
// it is then (the exit after cleanUp with a save under way has a control of
// its own: exitSaveRuns). A row far over its allowance is late at once; one
// a little over is measured again beside a fresh control, and is late when
// it is over again (children.js timedRows).
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { allowedEndMs, runNode, startControl, timedRows, withControl } = require('./children');
const { recordOf } = require('./fixtures/lock-holder');
const { serverCopy, startKelmock } = require('./helpers');

const CHILD = path.join(__dirname, 'fixtures', 'teardown-child.js');
const STALLED_CHILD = path.join(__dirname, 'fixtures', 'stalled-session-child.js');
const WORKER_END_CHILD = path.join(__dirname, 'fixtures', 'worker-end-child.js');
const EXIT_SAVE_CHILD = path.join(__dirname, 'fixtures', 'exit-save-child.js');
const START_CHILD = path.join(__dirname, 'fixtures', 'session-start-child.js');
// A tone's or calibration's object pauses 1 s after its end before Node.js
// may end; a load's ends right after.
const OBJECT_PAUSE_MS = 1000;
// A get's exchange with a stopped kelmock server gives up after 300 ms once
// cleanUp has come (it waits for no late reply then), and the session's
// connection closes with it.
const KELMOCK_REPLY_MS = 300;
// How much longer than its bound and its control's end a row's end may take
// (what it ends that the control does not have: an operation's last event,
// an exchange given up). Measured on two processors beside four busy loops,
// outranked and not (docs/testing.md).
const SANITIZED = /lib[at]san\.so/.test(process.env.LD_PRELOAD ?? '');
const KIT_END_MS = SANITIZED ? 900 : 600;
// An end that cleanUp left something to wait for waits out the kit's whole
// bound of the end; no allowance comes near it.
const KIT_EXIT_BOUND_MS = 10000;
// cleanUp waits for no exchange with the stalled server, and the gets it
// ends settle right after it. Had it waited for the exchange in flight, it
// would have taken the rest of that exchange's wait for its reply (300 ms, or
// 800 ms for a device's data), and a get still queued behind it would settle
// only as the exchanges before it gave up; the bounds leave a busy machine
// room below that, and a run over them is measured again (timedRows).
const CLEANUP_CALL_BOUND_MS = 250;
const RELEASED_SETTLE_BOUND_MS = 600;
// After this long it is killed.
const KILL_AFTER_MS = 30000;

// Runs the child `script` with `args`; resolves with its records, how it
// ended and how long it lived on after it said cleanUp returned (`afterMs`,
// on this process's clock, so that a child kept alive past its "exit" event
// counts too). Calls `returned` as it says so.
function runChild(returned, script, ...args) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [script, ...args], { env: process.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let killed = false;
    let timer = null;
    let returnedAt = null;
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      // Killed only when cleanUp has returned and the process lives on.
      if (!timer && stdout.includes('"cleanUp":"returned"')) {
        returnedAt = performance.now();
        returned();
        timer = setTimeout(() => {
          killed = true;
          child.kill('SIGKILL');
        }, KILL_AFTER_MS);
      }
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const overall = setTimeout(() => {
      killed = true;
      child.kill('SIGKILL');
    }, 120000);
    child.on('close', (code) => {
      clearTimeout(timer);
      clearTimeout(overall);
      const records = stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
      const afterMs = returnedAt === null ? null : performance.now() - returnedAt;
      resolve({ code, killed, records, stderr, afterMs });
    });
  });
}

// The most an end of `boundMs` may take with a control's end of
// `controlMs` (allowedEndMs).
function allowedMs(boundMs, controlMs) {
  return allowedEndMs(boundMs, controlMs, { marginMs: KIT_END_MS, notAsLongAsMs: KIT_EXIT_BOUND_MS });
}

// Runs the child `script` (runChild) beside its control, the same script,
// told to end `boundMs` after the child's cleanUp returned (withControl), and
// times how long the child lived on after its cleanUp against `boundMs` and
// how long the control took to end after its own (timedRows, which measures
// it again beside a fresh control where it was a little over). `argsOf()`
// gives the arguments of each measurement: `args`, the child's, and
// `controlArgs`, the control's; `otherTimes(run)`, what else the child took
// too long for (timedRows). Resolves with the row: its runs and `late`.
async function timedChild(t, boundMs, script, argsOf, otherTimes = () => []) {
  const [row] = await timedRows(t, {
    round: async () => {
      const { args, controlArgs } = await argsOf();
      const control = { script, args: controlArgs, mark: '"cleanUp":"returned"' };
      return withControl(boundMs, control, (returned) => [runChild(returned, script, ...args)]);
    },
    allowed: (controlMs) => allowedMs(boundMs, controlMs),
    endMs: (run) => (run.afterMs === null ? null : Math.round(run.afterMs)),
    endsAfter: 'cleanUp returned',
    otherTimes,
  });
  return row;
}

// The child's cleanUp returned, and the child ended within its bound
// `boundMs` after it, plus its control's end (timedChild).
function assertEndedWithin(row, boundMs) {
  for (const run of row.runs) assert.notEqual(run.afterMs, null, `cleanUp never returned\n${run.stderr}`);
  assert.equal(row.late, null, `${row.late}: its bound is ${boundMs} ms, and its control is the same process with ` +
                               'nothing in flight');
}

// The child ended by itself soon after cleanUp, and the operation's events
// end with exactly one last event, which has the fields of `last`.
function assertEndedWith(row, last, finalPhases, boundMs) {
  for (const run of row.runs) {
    assert.equal(run.killed, false, `the process was still alive ${KILL_AFTER_MS} ms after cleanUp\n${run.stderr}`);
    assert.equal(run.code, 0, run.stderr);
    const returned = run.records.find((r) => r.cleanUp === 'returned');
    const exit = run.records.find((r) => r.exit);
    assert.ok(returned && exit, JSON.stringify(run.records));
    const data = run.records.filter((r) => r.data).map((r) => r.data);
    const finals = data.filter((d) => finalPhases.includes(d.phase));
    assert.equal(finals.length, 1, JSON.stringify(data));
    const end = data[data.length - 1];
    for (const key of Object.keys(last)) assert.equal(end[key], last[key], JSON.stringify(end));
  }
  assertEndedWithin(row, boundMs);
}

const canceled = { message: 'Firmware update canceled by external actor.', phase: 'failure', progress: 100 };
const cases = [
  { mode: 'load', what: 'a firmware load waiting for the bar\'s status report', last: canceled, boundMs: 0 },
  { mode: 'load-transferring', what: 'a firmware load sending to a bar that does not answer', last: canceled,
    boundMs: 0 },
  { mode: 'tone', what: 'a test tone', last: { message: 'Playback was canceled by an external actor.', phase: 'canceled' },
    boundMs: OBJECT_PAUSE_MS },
  { mode: 'calibrate', what: 'a fast calibration',
    last: { message: 'The device closed before the calibration finished.', phase: 'failure' }, boundMs: OBJECT_PAUSE_MS },
];

for (const c of cases) {
  test(`cleanUp during ${c.what} ends it with one last event and Node.js ends by itself`, async (t) => {
    const row = await timedChild(t, c.boundMs, CHILD, () => ({ args: [c.mode], controlArgs: ['control'] }));
    assertEndedWith(row, c.last, ['complete', 'failure', 'canceled'], c.boundMs);
  });
}

test('cleanUp ends the threads of the devices it released at once, also while the application holds them', () => {
  // Thread counts of a process of its own: before initialize, with a
  // simulated KRN160 listed (its wrapper held), and after cleanUp, polled
  // until back at the first count (for up to 30 s: threads kept until the
  // collector runs would never get there).
  const script = `
    const fs = require('node:fs');
    const hl = require(${JSON.stringify(require.resolve('bexlon-kit/hostlink'))});
    const sim = require(hl.modulePath).simulation;
    const threads = () => fs.readdirSync('/proc/self/task').length;
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    (async () => {
      const before = threads();
      const manager = new hl.WrappedBexlonDeviceManager();
      manager.initialize();
      sim.plugBar({ productType: 'krn160', serialNumber: 'THREADS-1' });
      let device = null;
      for (const began = Date.now(); Date.now() - began < 60000 && !device;) {
        device = manager.getDevice('THREADS-1');
        if (!device) await pause(10);
      }
      const listed = threads();
      manager.cleanUp();
      let after = threads();
      for (const began = Date.now(); Date.now() - began < 30000 && after > before;) {
        await pause(100);
        after = threads();
      }
      console.log(JSON.stringify({ before, listed, after, held: device !== null }));
    })();
  `;
  const run = spawnSync(process.execPath, ['-e', script],
                        { encoding: 'utf8', timeout: 60000, env: { ...process.env, BEXLON_HOSTLINK_SIMULATION: '1' } });
  assert.equal(run.status, 0, run.stderr);
  const counts = JSON.parse(run.stdout.trim().split('\n').pop());
  assert.ok(counts.held && counts.listed > counts.before, JSON.stringify(counts));
  assert.ok(counts.after <= counts.before, JSON.stringify(counts));
});

// A kelmock server stopped with SIGSTOP under 8 gets: cleanUp after the gets
// have failed (and the server was resumed), or while they still wait for it
// (a get's exchange with the server in flight). A get that settled before
// cleanUp failed on the way; one still waiting then is rejected by cleanUp.
const failedOnTheWay = new RegExp('^The (request could not be sent to the device|current device has no active ' +
                                  "connection|device's reply could not be read)");
// The end's bound: right after cleanUp with nothing in flight, else once
// the exchange in flight has given up. Where cleanUp may come as that
// exchange ends ("waiting"), the job thread may take up the next get before
// the teardown stops the device, and its exchange is waited out too.
const stalledCases = [
  { mode: 'settled', what: 'after a stalled kelmock server failed the gets in flight', boundMs: 0 },
  { mode: 'waiting', what: 'while gets wait for a stalled kelmock server', boundMs: 2 * KELMOCK_REPLY_MS },
  { mode: 'in-flight', what: 'while a get\'s exchange waits for a stalled kelmock server\'s reply',
    boundMs: KELMOCK_REPLY_MS },
];

// The gets of a run of a stalled case, each with whether it settled before
// cleanUp was called.
function stalledGets(run) {
  const called = run.records.findIndex((r) => r.cleanUp === 'called');
  return run.records.map((r, i) => ({ ...r, beforeCleanUp: i < called })).filter((r) => 'get' in r);
}

// What a run of a stalled case took longer for than its bounds allow: the
// call of cleanUp, and the settling of the gets that cleanUp ended
// (timedChild's otherTimes).
function stalledTimes(run) {
  const returned = run.records.find((r) => r.cleanUp === 'returned');
  if (!returned) return [];
  const problems = [];
  if (!(returned.took < CLEANUP_CALL_BOUND_MS)) problems.push(`cleanUp took ${returned.took} ms`);
  for (const get of stalledGets(run)) {
    if (!get.beforeCleanUp && !(get.t - returned.t < RELEASED_SETTLE_BOUND_MS)) {
      problems.push(`a get settled ${get.t - returned.t} ms after cleanUp returned`);
    }
  }
  return problems;
}

// `run` of the stalled case `c`: how cleanUp and the gets ended, and
// the session's connection.
function assertStalledRun(c, run) {
  assert.equal(run.killed, false, `the process was still alive ${KILL_AFTER_MS} ms after cleanUp\n${run.stderr}`);
  assert.equal(run.code, 0, `${JSON.stringify(run.records)}\n${run.stderr}`);
  const returned = run.records.find((r) => r.cleanUp === 'returned');
  assert.ok(returned, JSON.stringify(run.records));
  const gets = stalledGets(run);
  assert.equal(gets.length, 8, JSON.stringify(run.records));
  for (const get of gets) {
    assert.match(String(get.get), get.beforeCleanUp ? failedOnTheWay : /^The device was released by cleanUp/);
  }
  const connections = run.records.filter((r) => 'left' in r);
  assert.equal(connections.length, 1, JSON.stringify(run.records));
  // With nothing in flight the connection is gone right after cleanUp; a
  // call still at the stopped server lets go of it after its read.
  if (c.mode === 'settled') {
    assert.ok(gets.every((get) => get.beforeCleanUp), JSON.stringify(run.records));
    assert.ok(connections[0].closedAfter < 2000, JSON.stringify(run.records));
  }
  assert.equal(connections[0].left, 0, JSON.stringify(run.records));
  assert.ok(run.records.some((r) => r.exit), JSON.stringify(run.records));
}

for (const c of stalledCases) {
  test(`cleanUp ${c.what} closes the session's connection and lets Node.js end by itself`, async (t) => {
    const dir = serverCopy(t);
    // Each measurement's child stops a server of its own; the control's
    // server of its own goes on answering.
    const row = await timedChild(t, c.boundMs, STALLED_CHILD, async () => {
      const { port, child } = await startKelmock(t, dir);
      const other = await startKelmock(t, dir);
      return { args: [c.mode, port, String(child.pid), dir],
               controlArgs: ['control', other.port, String(other.child.pid), dir] };
    }, stalledTimes);
    for (const run of row.runs) assertStalledRun(c, run);
    assertEndedWithin(row, c.boundMs);
  });
}

// cleanUp while a session start waits for the first reply of a server that
// accepted it and never answers (fixtures/session-start-child.js): the start
// holds the manager, whose teardown waits for it, and Node.js waits for it
// too; its wait for a late reply ends with cleanUp, so both end once its
// read's 300 ms are over, not 5 s later.
test('cleanUp while a session start waits for a silent server\'s reply ends it without waiting for a late reply',
     async (t) => {
       const row = await timedChild(t, KELMOCK_REPLY_MS, START_CHILD, () => ({ args: [], controlArgs: ['control'] }));
       for (const run of row.runs) {
         assert.equal(run.killed, false, run.stderr);
         assert.equal(run.code, 0, `${JSON.stringify(run.records)}\n${run.stderr}`);
         assert.equal(run.records.find((r) => 'start' in r)?.start, 'The device manager was cleaned up.',
                      JSON.stringify(run.records));
       }
       assertEndedWithin(row, KELMOCK_REPLY_MS);
     });

// process.exit() while a bar that cleanUp released still saves its mock
// file: the end of the process waits for the save, so only the file is
// left, whole. Each set's promise holds a thread of libuv's pool and its
// device call a thread of its own; the bar's last share may be let go of by
// such a call, by the native manager's teardown or by a promise's worker,
// and the end waits for each, and no longer: the process ends as soon as
// the save and those calls are done (exitSaveRuns), not at the end's
// deadline. Where the record names the set whose save was under way
// (`caught`), the file holds its value.
const exitSaves = [
  { what: 'process.exit() with cleanUp() just before, a set caught writing its temporary file',
    args: ['12', 'written'], caught: true },
  // Many device calls ending at once as cleanUp stops the bar: one of them
  // is the last to let go of it in most runs, so three run at once.
  { what: 'process.exit() with cleanUp() just before, 256 sets in flight caught as the first one\'s save begins',
    args: ['15', 'many', '256'], runs: 3, env: { UV_THREADPOOL_SIZE: '300' } },
  // The add-on's own "exit" listener has waited already: the cleanUp itself
  // waits for the calls it released. The set in its exchange saves once the
  // other process lets go of the lock, after the exit began; the other sets
  // are still on their way as cleanUp stops the bar, and one of their calls,
  // on a thread of the kit's that nothing else waits for, is the last to let
  // go of it in most runs, so three run at once.
  { what: 'process.exit() with cleanUp() in a later "exit" listener, 256 sets on their way, the first waiting ' +
          'for another process\'s lock', args: ['15', 'listener', '256'], runs: 3, env: { UV_THREADPOOL_SIZE: '300' },
    caught: true },
  // A worker's end by terminate() waits for what its manager's teardown and
  // the calls its cleanUp released still do, as the process's end does: the
  // save is over, and its lock let go of, by the worker's "exit" event.
  { what: 'terminate() of a worker thread after its cleanUp(), 256 sets on their way, the first waiting for ' +
          'another process\'s lock', args: ['15', 'terminated', '256'], runs: 3, env: { UV_THREADPOOL_SIZE: '300' },
    caught: true, worker: true },
  // The second set's worker runs after the application's work, once the
  // bar's calls and the native manager have let go of the bar: its share is
  // the last, and it is handed on rather than keeping the pool's one thread
  // while the save ends.
  { what: 'process.exit() with cleanUp() as a set waits on libuv\'s pool behind the application\'s own work',
    args: ['15', 'queued'], env: { UV_THREADPOOL_SIZE: '1' } },
];

// The environment of fixtures/exit-save-child.js with `env` added. The end's
// wait is given 60 s instead of its 10 s: a save of a file this large takes
// over 10 s on a machine busy enough, and would then be cut short as the
// kit says it is.
const exitSaveEnv = (env = {}) => ({ ...process.env, BEXLON_HOSTLINK_SIMULATION: '1',
                                     BEXLON_HOSTLINK_EXIT_WAIT_MS: '60000', ...env });

// A directory of the test's own for fixtures/exit-save-child.js.
function exitSaveDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-exit-'));
  t.after(() => {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(recordOf(dir), { force: true });
  });
  return dir;
}

// Runs fixtures/exit-save-child.js with the arguments of `c` on a directory
// of its own; resolves with the directory's names, the mock file's value,
// the child's last record and its output. Where it says it is exiting by
// process.exit(), the directory is looked at every few ms from then on, and
// the child's end is timed from the moment nothing lay beside the file any
// more (the save that the end waits for, and the released calls with it,
// done; or its exit, where nothing lay beside the file then) to its close:
// `endMs`. Each change made in the directory (watched: also one made while
// a busy machine kept this process from looking, such as a lock let go of
// and a save's files come and gone in between) puts that moment off to when
// this process learns of it. `saved` is called at the first such moment
// once a save's temporary file has come (looked at or watched) since the
// exit, and the child is killed KILL_AFTER_MS after the last such moment.
function runExitSave(t, c, saved = () => {}) {
  const dir = exitSaveDir(t);
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [EXIT_SAVE_CHILD, dir, ...c.args],
                        { env: exitSaveEnv(c.env), stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    let killed = false;
    let looks = null;
    let watcher = null;
    let quietFrom = null;
    let saving = false;
    let told = false;
    const kill = () => {
      killed = true;
      child.kill('SIGKILL');
    };
    const look = (changed = null) => {
      const names = fs.readdirSync(dir);
      if ([changed, ...names].some((name) => name?.endsWith('.tmp'))) saving = true;
      if (names.some((name) => name !== 'bar.json')) {
        quietFrom = null;
      } else if (quietFrom === null) {
        quietFrom = performance.now();
      }
      if (quietFrom !== null && saving && !told) {
        told = true;
        saved();
      }
      if (quietFrom !== null && performance.now() - quietFrom > KILL_AFTER_MS) kill();
    };
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (looks === null && output.includes('"exiting"')) {
        watcher = fs.watch(dir, (event, name) => {
          quietFrom = null;
          look(name);
        });
        look();
        looks = setInterval(look, 5);
      }
    });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const overall = setTimeout(kill, 240000);
    child.on('close', (code, signal) => {
      const endMs = quietFrom === null ? null : Math.round(performance.now() - quietFrom);
      watcher?.close();
      clearInterval(looks);
      clearTimeout(overall);
      const names = fs.readdirSync(dir);
      let value = null;
      try {
        value = JSON.parse(fs.readFileSync(path.join(dir, 'bar.json'), 'utf8')).state.speakerBassLevel;
      } catch (e) {
        output += `\nbar.json: ${e.message}`;
      }
      const last = output.trim().split('\n').filter((line) => line.startsWith('{')).pop();
      resolve({ code: code ?? signal, killed, endMs, output, names, value, record: last ? JSON.parse(last) : {} });
    });
  });
}

// The runs of the row `c` of exitSaves, each a child (runExitSave). Where
// the child ends by process.exit(), the end waits for the save it left
// running and the calls that cleanUp released, by its deadline, and the
// process ends as soon as they are done: its end is timed from then
// (runExitSave) against the end of a control of its own, started with it
// (timedRows): the fixture's "control", the same bar and sets released by
// cleanUp() as the first one's save begins, which, once that save has ended,
// is told to end as this process first sees the row's save done (`saved`,
// or as the row closes) and calls process.exit() with an end's bound of
// 1 ms; its end is timed from that moment too (startControl, fromGo). So the
// control's end carries what the row's does after the save (the threads of
// the released calls and of the pool, the end's steps, the process's exit),
// at the same time on a machine as loaded, but none of the end's waits,
// which a released call's end must wake: an end that waited for its
// deadline instead comes a minute later, and is killed 30 s after the save.
async function exitSaveRuns(t, c) {
  const count = c.runs || 1;
  if (c.worker) return Promise.all(Array.from({ length: count }, () => runExitSave(t, c)));
  const rows = await timedRows(t, {
    count,
    round: async (indices) => {
      const pairs = await Promise.all(indices.map(async () => {
        const control = startControl({ script: EXIT_SAVE_CHILD,
                                       args: [exitSaveDir(t), c.args[0], 'control', ...c.args.slice(2)],
                                       env: exitSaveEnv({ ...c.env, BEXLON_HOSTLINK_EXIT_WAIT_MS: '1' }),
                                       fromGo: true });
        const run = await runExitSave(t, c, control.go);
        // A row that never saw its save end ends its control too.
        control.go();
        return [await control.ended, run];
      }));
      return [Object.fromEntries(indices.map((i, k) => [`row ${i}`, pairs[k][0]])), ...pairs.map(([, run]) => run)];
    },
    allowed: (ends, i) => allowedMs(0, ends[`row ${i}`]),
    endsAfter: 'the save it left running ended',
  });
  for (const row of rows) {
    for (const run of row.runs) assert.notEqual(run.endMs, null, `no end timed from its save's end\n${run.output}`);
    assert.equal(row.late, null, `${row.late}: its control is the same bar and sets, ended once its save was over\n` +
                                 row.runs.map((run) => run.output).join('\n'));
  }
  return rows.flatMap((row) => row.runs);
}

for (const c of exitSaves) {
  test(`${c.what}: the save ends, and only the mock file is left`, async (t) => {
    const runs = await exitSaveRuns(t, c);
    for (const run of runs) {
      assert.equal(run.killed, false, `still running ${KILL_AFTER_MS} ms after its save ended\n${run.output}`);
      assert.equal(run.code, 0, run.output);
      assert.deepEqual(run.names, ['bar.json']);
      assert.equal(typeof run.value, 'string', run.output);
      // The save under way as the end came has ended: the file holds its value.
      if (c.caught) assert.equal(run.value, run.record.value, run.output);
      // So it was as the worker's end came.
      if (c.worker) {
        assert.deepEqual(run.record.beside, [], run.output);
        assert.equal(run.record.saved, run.record.value, run.output);
      }
      // A file read issued once the application's work has ended gets the
      // pool's one thread while the save still runs (about a second more).
      if ('poolWaitMs' in run.record) {
        assert.ok(run.record.savingAfterRead, `a read waited ${run.record.poolWaitMs} ms, until the save's end`);
      }
    }
  });
}

// A worker thread ended by terminate() while the set that its cleanUp()
// released waits for another process's lock, held on: the worker's end
// waits for the set until the end's bound (BEXLON_HOSTLINK_EXIT_WAIT_MS,
// from its beginning after terminate()) and no longer. The file stays as it
// was, and nothing of the kit's is left beside it (the other process's lock
// file aside).
const WORKER_END_BOUND_MS = 2000;

test('terminate() of a worker thread whose released set waits for another process\'s lock ends at the end\'s bound, ' +
     'the file as it was', async (t) => {
  const env = { BEXLON_HOSTLINK_EXIT_WAIT_MS: String(WORKER_END_BOUND_MS) };
  const [row] = await timedRows(t, {
    // The control, the same worker with nothing in flight, runs beside the
    // whole child: both time their worker's end within them.
    round: async () => {
      const [run, control] = await Promise.all([
        runExitSave(t, { args: ['1', 'terminated-held', '1'], env }),
        runExitSave(t, { args: ['1', 'terminated-control'], env }),
      ]);
      assert.equal(control.code, 0, control.output);
      return [control.record.endedMs, run];
    },
    allowed: (controlMs) => allowedMs(WORKER_END_BOUND_MS, controlMs),
    endMs: (run) => run.record.endedMs ?? null,
    endsAfter: 'terminate()',
  });
  for (const run of row.runs) {
    assert.equal(run.code, 0, run.output);
    const { endedMs, beside, saved } = run.record;
    assert.ok(endedMs >= WORKER_END_BOUND_MS,
              `the worker ended ${endedMs} ms after terminate(), before its bound of ${WORKER_END_BOUND_MS} ms`);
    assert.deepEqual(beside, ['.bar.json.lock'], run.output);
    assert.equal(saved, '20', run.output);
    assert.equal(run.value, '20', run.output);
  }
  assert.equal(row.late, null, `${row.late}: its bound is ${WORKER_END_BOUND_MS} ms, and its control is the same ` +
                               'worker with nothing in flight');
});

// What a worker thread has in progress when it is ended, and how it ends.
const workerEnds = [
  { what: 'device', end: 'terminate' },
  { what: 'device', end: 'exit' },
  { what: 'session', end: 'terminate' },
  { what: 'session', end: 'exit' },
  // Settled at once: pending only when the worker ends right away.
  { what: 'directory', end: 'exit' },
  { what: 'set', end: 'terminate' },
];

test('ending a worker thread with a manager\'s work in progress leaves the process running', async () => {
  const runs = await Promise.all(workerEnds.map(async ({ what, end }) => ({
    what, end, ...await runNode([WORKER_END_CHILD, what, end], { killAfterMs: 30000 }),
  })));
  const failed = runs.filter((run) => run.code !== 0 || !run.output.includes('alive'));
  assert.deepEqual(failed.map((run) => `${run.what}, ${run.end}: status ${run.code} ${run.signal ?? ''}`), [],
                   failed.map((run) => run.output).join('\n'));
});
