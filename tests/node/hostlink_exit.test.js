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
// let go of within it (fixtures/exit-held-child.js); it keeps its one
// deadline with many busy devices however the process ends
// (fixtures/exit-busy-child.js), and while the pool's calls wait on a
// stopped kelmock server, a long calibration and a full pool, on the main
// thread and in a worker (fixtures/exit-waits-child.js), and while a call
// at a stopped kelmock server or a simulated bar that holds its replies back
// would wait for a late reply (fixtures/exit-stalled-child.js); the end's bound in
// a process that is not on the simulated bus is its own, whatever
// BEXLON_HOSTLINK_EXIT_WAIT_MS says; and a worker thread's end is not the
// process's (fixtures/exit-worker-child.js).
//
// Every end is timed from the child's "exiting" record to its close and
// checked against its bound from above: the bound, plus the end of a
// control, plus MARGIN_MS (children.js withControl and allowedEndMs). The
// control is the rows' own fixture run in its "control" mode beside them:
// the same add-on, devices and kind of work set up the same way, ended with
// nothing in flight, told to end as the rows' ends wait no more (their
// bound after the first of them exits); its end is what ending such a
// process takes on this machine as loaded as it is then (against the
// sanitized add-ons, a leak check over all its memory among it). Where the
// rows' end is a worker's first (its environment torn down, then the
// process's), a second control does the same in a worker, and those rows
// are measured against it. A row far over its allowance (an end that waited
// for a deadline) is late at once; a row a little over is measured again
// beside fresh controls, and is late when it is over again (children.js
// timedRows): a stall of a busy machine lands on one measurement. An end
// one second over its bound fails. The allowance also stays below the end
// that the row must not be taken for (twice the bound, a wait for a late
// reply, the kit's whole bound where a shorter one was set): a machine so
// loaded that it would not fails the row as such.
// Where the end waits for a lock held until the process has
// ended, it is checked from below too, on the child's own clock: it gave
// the sets their chance until its deadline.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { allowedEndMs, timedRows, withControl, withControls } = require('./children');
const { newManager: newBench, serverCopy, startKelmock } = require('./helpers');
const { letGoRecord, recordOf } = require('./fixtures/lock-holder');

const CHILD = path.join(__dirname, 'fixtures', 'exit-anywhere-child.js');
const HELD_CHILD = path.join(__dirname, 'fixtures', 'exit-held-child.js');
const WORKER_CHILD = path.join(__dirname, 'fixtures', 'exit-worker-child.js');
const BUSY_CHILD = path.join(__dirname, 'fixtures', 'exit-busy-child.js');
const WAITS_CHILD = path.join(__dirname, 'fixtures', 'exit-waits-child.js');
const STALLED_CHILD = path.join(__dirname, 'fixtures', 'exit-stalled-child.js');
const SEEDS = [1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610];
// The end's bound off the simulated bus.
const KIT_BOUND_MS = 10000;
// The rows on the simulated bus run with a shorter bound of the end; twice
// as long against the sanitized add-ons (their runtimes preloaded), whose
// processes' ends take seconds on a busy machine.
const SANITIZED = /lib[at]san\.so/.test(process.env.LD_PRELOAD ?? '');
// A row's end may take MARGIN_MS longer than its bound and its control's
// end (children.js allowedEndMs): its waits giving up at the deadline, the
// work in flight that the control does not have, a worker's end before the
// process's. Measured on two processors beside four busy loops, outranked
// and not (docs/testing.md).
const MARGIN_MS = SANITIZED ? 900 : 600;
// A child still running this long after its exit is killed: longer than
// any allowance (below twice the kit's bound), far shorter than an end that
// waited for a lock as long as it is held.
const KILL_AFTER_MS = 30000;
const SETUP_BOUND_MS = 600000;
const BOUND_MS = SANITIZED ? 8000 : 4000;
const HELD_ENV = { BEXLON_HOSTLINK_SIMULATION: '1', BEXLON_HOSTLINK_EXIT_WAIT_MS: String(BOUND_MS) };
// A lock let go of this long before the end's bound ran out leaves the
// waiting save the time to take it and save (eight saves one after another:
// SAVE_ROOM_MS * 2); one let go of this long after it finds the end over
// (its deadline follows the exit's record at once, unless the child is kept
// from running just then).
const SAVE_ROOM_MS = 1500;
const WORKER_EXIT_ENV = { BEXLON_HOSTLINK_SIMULATION: '1', BEXLON_HOSTLINK_EXIT_WAIT_MS: '100' };
const LATE_ROOM_MS = 2000;
const SANITIZER_REPORT = /ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer/;

// The most an end of `boundMs` may take with a control's end of
// `controlMs` (withControl): never as long as `notAsLongAsMs`, the end it
// must not be taken for (an end that waits its bound twice, or the kit's
// own bound where a shorter one was set), however loaded the machine.
function allowedMs(boundMs, controlMs, notAsLongAsMs = 2 * boundMs) {
  return allowedEndMs(boundMs, controlMs, { marginMs: MARGIN_MS, notAsLongAsMs });
}

// The control (children.js startControl) of the rows that run `script`:
// the same script in a directory of its own, with `args` (its "control"
// mode) and `env` added to the environment.
function controlOf(t, script, args, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-exit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return { script, args: [dir, ...args], env };
}

// The controls of rows that end on the main thread and of rows whose end
// is a worker's first: `script` in its "control" and "worker control" modes,
// followed by `args`.
function controlsOf(t, script, args = [], env = {}) {
  return { main: controlOf(t, script, ['control', ...args], env),
           worker: controlOf(t, script, ['worker control', ...args], env) };
}

// The allowance (allowedMs) of row i with the ends of controlsOf's
// controls: against the worker's where `inWorker(i)`, with the bound
// `boundMs`, never as long as `notAsLongAsMs`. For timedRows.
function allowedBeside(inWorker, boundMs, notAsLongAsMs = 2 * boundMs) {
  return (ends, i) => allowedMs(boundMs, inWorker(i) ? ends.worker : ends.main, notAsLongAsMs);
}

// Runs `script` with a directory of its own and `args`, with `env` added to
// the environment; resolves with how the child ended, how long after it
// said it was exiting (`endMs`, on this process's clock from the record's
// arrival; `tookMs`, from the record's own time, Date.now() of the child,
// where it has one), its records, its standard error, and, once the other
// process that held a lock of the directory (if any) has let go of it and
// recorded when (fixtures/lock-holder.js), that record, the directory's
// names and bar.json's speaker bass level (when there is one). Calls
// `exiting` as the child says it is exiting.
function runChild(t, script, args, env = {}, exiting = () => {}) {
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
      if (exitingAt === null && stdout.includes('"exiting"')) {
        exitingAt = performance.now();
        exiting();
      }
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
      const at = records.find((r) => r.exiting)?.at;
      // The other process lets go of its lock once this one is gone, and
      // may wait its turn for a while on a busy machine.
      const letGo = records.some((r) => r.holder) ? await letGoRecord(recordOf(dir)) : null;
      let value = null;
      try {
        value = JSON.parse(fs.readFileSync(path.join(dir, 'bar.json'), 'utf8')).state.speakerBassLevel;
      } catch {
        // No bar.json in this child's directory.
      }
      resolve({ code, signal, killed, endMs, tookMs: at === undefined ? null : closedAt - at, records, stderr,
                letGo, dir, names: fs.readdirSync(dir).sort(), value });
    });
  });
}

// The records and standard error of each run of a row of timedRows.
const runsSaid = (row) => row.runs.map((run) => `${JSON.stringify(run.records)}\n${run.stderr}`).join('\n');

// The problems of the ends of a row of timedRows: late, or one of its runs
// killed, never exiting, or ending before `atLeastMs` where given.
function endProblems({ runs, late }, atLeastMs = null) {
  const problems = late === null ? [] : [late];
  for (const run of runs) {
    if (run.killed) problems.push(`killed, still running ${KILL_AFTER_MS} ms after its exit`);
    if (run.endMs === null) problems.push('never said it was exiting');
    if (atLeastMs !== null && !(run.tookMs >= atLeastMs)) {
      problems.push(`ended ${run.tookMs} ms after its exit, before its bound of ${atLeastMs} ms`);
    }
  }
  return problems;
}

test('process.exit() at a random moment ends within its bound, touches nothing freed and leaves only the files',
     async (t) => {
       const rows = await timedRows(t, {
         count: SEEDS.length,
         round: (indices) => withControl(KIT_BOUND_MS, controlOf(t, CHILD, ['control']), (exiting) => indices.map(
           (i) => runChild(t, CHILD, [String(SEEDS[i])], {}, exiting))),
         allowed: (controlMs) => allowedMs(KIT_BOUND_MS, controlMs),
       });
       const failed = [];
       rows.forEach((row, i) => {
         const problems = endProblems(row);
         for (const run of row.runs) {
           const where = run.records.find((r) => r.exiting)?.exiting;
           if (run.code !== 0) problems.push(`ended with ${run.code ?? run.signal}`);
           if (where === undefined) problems.push('never reached its exit');
           // A seed whose set waits for the held lock exits with it waiting.
           if (where?.endsWith('without a device') && run.records.find((r) => r.plan).plan.holding) {
             problems.push('exited without a device');
           }
           if (SANITIZER_REPORT.test(run.stderr)) problems.push('a sanitizer report');
           if (run.records.some((r) => r.holder) && !run.letGo) problems.push('the lock\'s holder never let go');
           const beside = run.names.filter((name) => !['a.json', 'b.json', 'c.json'].includes(name));
           if (beside.length > 0) problems.push(`left ${beside.join(', ')}`);
         }
         if (problems.length > 0) {
           const plan = JSON.stringify(row.runs[0].records.find((r) => r.plan)?.plan);
           const where = row.runs.map((run) => run.records.find((r) => r.exiting)?.exiting).join(', then ');
           failed.push(`seed ${SEEDS[i]} (${plan}, exit from ${where}): ${problems.join('; ')}\n` +
                       row.runs.map((run) => run.stderr).join('\n'));
         }
       });
       assert.deepEqual(failed, []);
     });

// process.exit() while a set, or a set('devadmin_reset'), waits for the
// lock of a mock file that another process holds until this one has ended:
// the end gives up that wait by its deadline, not before, saves nothing and
// leaves nothing beside the file, also where a worker thread's set waits
// and the worker calls process.exit() (this thread never loaded the
// add-on), and where the set's promise stops waiting before that deadline,
// so that the worker's end goes on, and begins again from its clean-up
// hook, while the set's exchange still waits (the deadline stays the
// first). Let go of after the end began, the lock is taken, and the sets
// asked for before the end are saved when the other process let go within
// the end's bound (as it recorded it; a busy machine may run it only
// later): the last one queued without cleanUp(), also where it was still
// queued in libuv's pool behind the set in its exchange (one pool thread),
// and, with cleanUp(), the one in its exchange, never one queued behind
// another exchange of the device, which cleanUp() rejected unrun. Past the
// bound, nothing is saved.
test('process.exit() while sets wait for another process\'s lock ends within the end\'s bound and saves them ' +
     'once that lock is let go of within it', async (t) => {
  const cases = [
    { what: 'value', held: true },
    { what: 'restart', held: true },
    { what: 'worker', held: true },
    { what: 'worker, answer bound', held: true },
    { what: 'queued, let go', running: 43, saved: '44', partly: ['43'] },
    { what: 'queued in the pool, let go', running: 21, saved: '28', partly: ['21', '22', '23', '24', '25', '26', '27'],
      env: { UV_THREADPOOL_SIZE: '1' }, saveRoomMs: 2 * SAVE_ROOM_MS },
    { what: 'released, let go', running: 43, saved: '43' },
    { what: 'released behind, let go', running: 43, saved: '43' },
  ];
  const rows = await timedRows(t, {
    count: cases.length,
    round: (indices) => withControls(BOUND_MS, controlsOf(t, HELD_CHILD, [], HELD_ENV), (exiting) => indices.map(
      (i) => runChild(t, HELD_CHILD, [cases[i].what], { ...HELD_ENV, ...cases[i].env }, exiting))),
    allowed: allowedBeside((i) => cases[i].what.startsWith('worker'), BOUND_MS),
  });
  rows.forEach((row, i) => {
    const { what, held } = cases[i];
    assert.deepEqual(endProblems(row, held ? BOUND_MS : null), [], `${what}: ${runsSaid(row)}`);
  });
  rows.forEach(({ runs }, i) => runs.forEach((run) => {
    const { what, running, saved, partly = [], saveRoomMs = SAVE_ROOM_MS } = cases[i];
    const exiting = run.records.find((r) => r.exiting);
    const says = `${what}: ${JSON.stringify(run.records)} ${JSON.stringify(run.letGo)}\n${run.stderr}`;
    assert.equal(exiting?.exiting, what, says);
    assert.equal(run.code, 0, says);
    assert.ok(run.letGo, `${what}: the lock's holder never let go`);
    const { states = {}, rejected = [] } = exiting;
    if (what.startsWith('released')) {
      assert.equal(rejected.length, Object.keys(states).length, says);
      for (const text of rejected) assert.match(text, /The device was released by cleanUp before it answered\./);
    }
    if (running) assert.equal(states[running], 'running', says);
    if (states[44]) assert.equal(states[44], 'queued', says);
    // Still in the pool, not begun, as the exit came.
    if (what === 'queued in the pool, let go') assert.equal(exiting.begun, false, says);
    // What the end may have saved: nothing while the lock was held until
    // the process had ended.
    if (!saved || run.letGo.before >= exiting.at + BOUND_MS + LATE_ROOM_MS) {
      assert.equal(run.value, '20', says);
      assert.deepEqual(run.names, ['bar.json'], says);
    } else if (run.letGo.after <= exiting.at + BOUND_MS - saveRoomMs) {
      assert.equal(run.value, saved, says);
      assert.deepEqual(run.names, ['bar.json'], says);
    } else {
      // Let go of just as the end's bound ran out: nothing, or what was
      // saved before the end gave up.
      assert.ok(['20', ...partly, saved].includes(run.value), says);
    }
  }));
});

// Every wait of the end keeps its one deadline, however busy the process:
// with four sets waiting for another process's lock on each of libuv's four
// pool threads, and behind them on the pool sets, reads and restarts of 47
// other bars (a restart pauses a second) and mock files being generated
// (each settling a second after its file is written), the process is gone
// within the end's bound (not before: the sets waited until it) after
// process.exit(), cleanUp() and process.exit(), an uncaught error, a SIGTERM
// whose listener exits, and a worker's own process.exit(); it leaves the
// bars' files as they were named, and saves nothing on the held one. Each
// child's own clock times its end from below, to its last moment as this
// process sees it.
test('the end keeps one deadline with many busy devices and a held lock, however the process ends',
     async (t) => {
       const hows = ['exit', 'cleanUp', 'throw', 'SIGTERM', 'worker'];
       const env = { ...HELD_ENV, UV_THREADPOOL_SIZE: '4' };
       const rows = await timedRows(t, {
         count: hows.length,
         round: (indices) => withControls(BOUND_MS, controlsOf(t, BUSY_CHILD, [], env), (exiting) => indices.map(
           (i) => runChild(t, BUSY_CHILD, [hows[i]], env, exiting))),
         allowed: allowedBeside((i) => hows[i] === 'worker', BOUND_MS),
       });
       const bars = Array.from({ length: 48 }, (_, i) => `bar${i}.json`).sort();
       rows.forEach((row, i) => {
         const how = hows[i];
         assert.deepEqual(endProblems(row, BOUND_MS), [], `${how}: ${runsSaid(row)}`);
         for (const run of row.runs) {
           const exiting = run.records.find((r) => r.exiting);
           const says = `${how}: ${JSON.stringify(run.records)}\n${run.stderr}`;
           assert.equal(exiting?.exiting, how, says);
           assert.equal(run.code, how === 'throw' ? 1 : 0, says);
           assert.ok(run.letGo, `${how}: the lock's holder never let go`);
           assert.deepEqual(run.names, bars, says);
           // The lock was held until the process was gone: none of the sets
           // waiting for it was saved.
           const kept = JSON.parse(fs.readFileSync(path.join(run.dir, 'bar0.json'), 'utf8')).state.speakerBassLevel;
           assert.equal(kept, run.records.find((r) => 'kept' in r)?.kept, says);
         }
       });
     });

// A kelmock server with a session holding one KRN160, and a listener that
// counts the connections made to it (and closes each at once); both for
// the test only.
async function sessionAndListener(t, dir) {
  const { port, child } = await startKelmock(t, dir);
  const bench = newBench(dir);
  bench.connectToServer({ address: '127.0.0.1', port });
  const session = bench.createSession();
  assert.equal(bench.openSession(session), true);
  assert.equal(bench.createDevice({ productType: 'krn160', firmwareVersion: '2.3.4' }).connect(), true);
  const listener = net.createServer((socket) => {
    ++listener.connections;
    socket.destroy();
  });
  listener.connections = 0;
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => listener.close(resolve)));
  return { port, pid: child.pid, session, listener };
}

// The end keeps its bound whatever the pool's work waits on
// (fixtures/exit-waits-child.js): a get at a kelmock server that stopped
// answering (its wait ends by the deadline, not when the session gives the
// device up), a KRN150's calibration (18 s; its wait for the answer after
// the call returned ends by the deadline), and behind them on the full pool
// a session start, which never connects once the end has begun, and 16
// calibrations, which begin no more after the deadline, each refused at
// once and its settling pause over as the end begins. On the main thread,
// in a worker that calls process.exit() (the worker's end keeps its own
// deadline), and in a worker while the main thread, which loaded the add-on
// too, calls process.exit() (the worker's waits keep the process's
// deadline).
test('the end keeps its bound while the pool waits on a stopped server, a long calibration and a full pool, ' +
     'on the main thread and in a worker', async (t) => {
  const wheres = ['main', 'worker', 'worker, main exits'];
  const env = { ...HELD_ENV, UV_THREADPOOL_SIZE: '2' };
  const dir = serverCopy(t);
  const args = ({ port, pid, session, listener }) => [port, String(pid), session, String(listener.address().port)];
  const rows = await timedRows(t, {
    count: wheres.length,
    // Each row's child stops its server: a measurement has servers of its
    // own, one for each row and one, which goes on answering, for the
    // controls.
    round: async (indices) => {
      const servers = [];
      for (let k = 0; k <= indices.length; ++k) servers.push(await sessionAndListener(t, dir));
      const controls = controlsOf(t, WAITS_CHILD, args(servers[indices.length]), env);
      return withControls(BOUND_MS, controls, (exiting) => indices.map(async (i, k) => {
        return { ...await runChild(t, WAITS_CHILD, [wheres[i], ...args(servers[k])], env, exiting),
                 listener: servers[k].listener };
      }));
    },
    allowed: allowedBeside((i) => wheres[i].startsWith('worker'), BOUND_MS),
  });
  rows.forEach((row, i) => {
    assert.deepEqual(endProblems(row), [], `${wheres[i]}: ${row.runs.map((run) => run.stderr).join('\n')}`);
    for (const run of row.runs) {
      const says = `${wheres[i]}: ${JSON.stringify(run.records)}\n${run.stderr}`;
      assert.equal(run.records.find((r) => r.exiting)?.exiting, wheres[i], says);
      assert.equal(run.code, 0, says);
      assert.equal(run.listener.connections, 0, `${wheres[i]}: a session start connected after the end began`);
      assert.doesNotMatch(run.stderr, SANITIZER_REPORT, says);
    }
  });
});

// A call waits up to 5 s more for a late reply (LATE_REPLY_MS: a kelmock
// session's call for a reply that comes after the protocol's wait, a write
// to a USB device that took its request for a reply that comes after its
// try's reads), but not once the end has begun: the end waits only for the
// call's remaining tries, each with its own reads, never for a late reply.
// On process.exit(), an uncaught error and a worker's own process.exit(),
// one row per road (fixtures/exit-stalled-child.js):
// - a get whose request reached a kelmock server as it stopped: its six
//   tries and the session's listings between them, each given up after the
//   protocol's 300 ms (9.2 to 9.8 s when the end does not end the late
//   wait); and a worker's process.exit() while its get waits for the lock
//   of the process's session clients, which the main thread's get at a
//   stopped server holds in its wait for a late reply: the worker's end
//   gives that wait up at once (6 s when it waited for the other's late
//   wait), and the main thread's end then waits for its own get's tries;
// - a volume step at a simulated bar that took its request and holds its
//   replies back: the read in flight of its late wait, then its remaining
//   tries' five feature-report reads each, within about 30 ms a try
//   (measured, Release: 0.19 s; 5.19 s when the end does not end the wait).
// An end that waited for the late reply fails the row (`waitedMs`, the least
// such an end takes: a kelmock call's late wait begins after its first
// try's protocol wait, so such an end takes the tries too; a USB write's
// late wait begins at once, as the child begins its end, after reads of 30
// ms in all).
//
// KELMOCK_TRIES_MS is no bound that the kit promises: the six tries and
// listings are what the end waits for there, and it is their time as
// measured at rest (2.7 s, 3.3 s in a worker, whose end also tears its
// manager down), to which the check adds the control's end and the margin
// (the control joins the session of the server that goes on running).
const LATE_REPLY_MS = 5000;
const KELMOCK_TRIES_MS = 3300;
const LATE_ROADS = [
  {
    road: 'a kelmock server that stopped as a call\'s request reached it',
    hows: ['exit', 'throw', 'worker exit', 'worker exit beside a stall'],
    triesMs: KELMOCK_TRIES_MS,
    waitedMs: KELMOCK_TRIES_MS + LATE_REPLY_MS,
    env: {},
    // Each row's child: its arguments, after a server of its own, and its
    // environment (the worker beside reads its call's state from the
    // simulation's events, which the simulated bus brings); and the
    // control's arguments, on the server that goes on running.
    async childrenFor(t, hows) {
      const dir = serverCopy(t);
      const servers = [];
      for (let i = 0; i < hows.length; ++i) servers.push(await sessionAndListener(t, dir));
      const running = await sessionAndListener(t, dir);
      const rows = hows.map((how, i) => {
        const { port, pid, session } = servers[i];
        const beside = how.endsWith('beside a stall');
        return {
          args: [how, port, String(pid), session, ...(beside ? [running.port, running.session] : [])],
          env: beside ? { BEXLON_HOSTLINK_SIMULATION: '1' } : {},
        };
      });
      return { rows, control: [running.port, String(running.pid), running.session] };
    },
  },
  {
    road: 'a USB device that took a set\'s request',
    hows: ['exit', 'throw', 'worker exit'],
    triesMs: 200,
    waitedMs: LATE_REPLY_MS,
    env: { BEXLON_HOSTLINK_SIMULATION: '1' },
    async childrenFor(t, hows) {
      return { rows: hows.map((how) => ({ args: [how, 'usb'], env: this.env })), control: ['usb'] };
    },
  },
];
for (const road of LATE_ROADS) {
  const { hows, triesMs, waitedMs, env } = road;
  test(`the end waits for no late reply of ${road.road}`, async (t) => {
    const rows = await timedRows(t, {
      count: hows.length,
      round: async (indices) => {
        const { rows: children, control } = await road.childrenFor(t, indices.map((i) => hows[i]));
        return withControls(triesMs, controlsOf(t, STALLED_CHILD, control, env), (exiting) => children.map(
          (child) => runChild(t, STALLED_CHILD, child.args, child.env, exiting)));
      },
      allowed: allowedBeside((i) => hows[i].startsWith('worker'), triesMs, waitedMs),
    });
    rows.forEach((row, i) => {
      assert.deepEqual(endProblems(row), [], `${hows[i]}: ${row.runs.map((run) => run.stderr).join('\n')}`);
      for (const run of row.runs) {
        const says = `${hows[i]}: ${JSON.stringify(run.records)}\n${run.stderr}`;
        assert.equal(run.records.find((r) => r.exiting)?.exiting, hows[i], says);
        assert.equal(run.code, hows[i] === 'throw' ? 1 : 0, says);
        assert.doesNotMatch(run.stderr, SANITIZER_REPORT, says);
      }
    });
  });
}

// The end's bound of a process on the simulated bus follows
// BEXLON_HOSTLINK_EXIT_WAIT_MS, so that process.exit() while a set waits for
// another process's lock ends at once with a bound of 1 ms; any other
// process keeps its 10 s, and its end gives up that wait then, not before
// and not much later.
test('BEXLON_HOSTLINK_EXIT_WAIT_MS sets the end\'s bound only in a process on the simulated bus', async (t) => {
  // The plain process, then the one on the simulated bus.
  const simulating = [false, true];
  const [plain, simulated] = await timedRows(t, {
    count: simulating.length,
    round: (indices) => withControl(KIT_BOUND_MS, controlOf(t, HELD_CHILD, ['control']), (exiting) => indices.map(
      (i) => runChild(t, HELD_CHILD, ['value'], {
        BEXLON_HOSTLINK_EXIT_WAIT_MS: '1', BEXLON_HOSTLINK_SIMULATION: simulating[i] ? '1' : '',
      }, exiting))),
    allowed: (controlMs, i) => (simulating[i] ? allowedMs(1, controlMs, KIT_BOUND_MS)
                                             : allowedMs(KIT_BOUND_MS, controlMs)),
  });
  for (const ran of [...plain.runs, ...simulated.runs]) {
    assert.equal(ran.code, 0, ran.stderr);
    assert.deepEqual(ran.names, ['bar.json'], ran.stderr);
    assert.equal(ran.value, '20', ran.stderr);
  }
  assert.deepEqual(endProblems(plain, KIT_BOUND_MS), [], 'the plain process');
  assert.deepEqual(endProblems(simulated), [], 'the simulating process');
});

// A worker thread that loaded the add-on and ends by process.exit() ends
// only itself: the main thread's set is saved after it, and its restart
// goes ahead, once the worker's end's deadline has passed. And
// process.exit() on the main thread while a worker is in the middle of a
// call to either add-on (which can no longer throw into JavaScript) ends
// the process with its code, not with an abort: a method, or a constructor
// (most rounds catch one throwing; three of them). Each end has nothing
// left to wait for: its bound is none, and it must not come near the kit's
// whole bound of the end.
test('a worker thread\'s end is its own, and process.exit() while a worker calls the add-on ends with its code',
     async (t) => {
       const modes = ['worker-exit', 'listing', 'constructing', 'constructing', 'constructing'];
       const rows = await timedRows(t, {
         count: modes.length,
         round: (indices) => withControl(0, controlOf(t, WORKER_CHILD, ['control']), (exiting) => indices.map(
           (i) => runChild(t, WORKER_CHILD, [modes[i]], modes[i] === 'worker-exit' ? WORKER_EXIT_ENV : {}, exiting))),
         allowed: (controlMs) => allowedMs(0, controlMs, KIT_BOUND_MS),
       });
       rows.forEach((row, i) => {
         assert.deepEqual(endProblems(row), [], `${modes[i]}: ${row.runs.map((run) => run.stderr).join('\n')}`);
         for (const run of row.runs) {
           const says = `${modes[i]}: ended with ${run.code ?? run.signal}: ${run.stderr}`;
           assert.equal(run.records.find((r) => r.exiting)?.exiting, modes[i], says);
           assert.equal(run.code, 0, says);
           assert.doesNotMatch(run.stderr, SANITIZER_REPORT);
           if (modes[i] === 'worker-exit') {
             assert.deepEqual(run.records.find((r) => 'saved' in r), { saved: '33', restart: 'success' }, run.stderr);
           }
         }
       });
     });
