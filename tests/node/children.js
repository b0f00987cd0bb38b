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

// A control: the kit process `script` run with `args`, and `env` added to
// the environment, that sets up what the rows it stands beside set up (the
// same add-on, devices and kind of work, loaded the same way) and, told "go"
// on its standard input, ends as they do but with nothing in flight. Its
// end is timed as theirs, from its record that includes `mark` to its
// close: the time that ending such a process takes on this machine, as
// loaded as it is then. With `fromGo`, from its "go" instead: a control told
// at the moment from which its row's end is timed has its end timed from the
// same moment, and this process learns of both closes alike (a busy machine
// that keeps it from looking as they end delays both). `control.go()` tells
// it to end (once); `control.ended` resolves with that time in ms.
function startControl({ script, args = [], env = {}, mark = '"exiting"', fromGo = false }) {
  const child = spawn(process.execPath, [script, ...args],
                      { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  let markedAt = null;
  let toldAt = null;
  let told = false;
  child.stdout.on('data', (chunk) => {
    output += chunk;
    if (markedAt === null && output.includes(mark)) markedAt = performance.now();
  });
  child.stderr.on('data', (chunk) => { output += chunk; });
  // A control that ended before its "go" fails as it closes, not here.
  child.stdin.on('error', () => null);
  const timer = setTimeout(() => child.kill('SIGKILL'), 240000);
  const ended = new Promise((resolve, reject) => {
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code !== 0 || markedAt === null || (fromGo && toldAt === null)) {
        reject(new Error(`the control (${[script, ...args].join(' ')}) ended with ${code ?? signal}: ${output}`));
      } else {
        resolve(performance.now() - (fromGo ? toldAt : markedAt));
      }
    });
  });
  // Rejected only once awaited.
  ended.catch(() => null);
  return {
    ended,
    go() {
      if (told) return;
      told = true;
      toldAt = performance.now();
      child.stdin.end('go\n');
    },
  };
}

// Runs what `start(begin)` starts (an array of promises, each given `begin`)
// beside the `controls` (an object of startControl's arguments; one for
// the rows whose end is the main thread's, one for those whose end is a
// worker's first), started with them, so that they set up while they do;
// tells them to end `boundMs` after the first call of `begin` (each child
// calls it as its timed end begins), when the rows' ends wait no more and do
// what the controls do, or once they have all ended. Resolves with [how
// long each control's end took (an object of the same keys), ...what they
// resolved with].
async function withControls(boundMs, controls, start) {
  const started = Object.entries(controls).map(([key, control]) => [key, startControl(control)]);
  const goAll = () => started.forEach(([, control]) => control.go());
  let timer = null;
  const begin = () => {
    if (timer === null) timer = setTimeout(goAll, boundMs);
  };
  try {
    const runs = await Promise.all(start(begin));
    // No row began its timed end: nothing is left to wait for.
    if (timer === null) goAll();
    const ends = {};
    for (const [key, control] of started) ends[key] = await control.ended;
    return [ends, ...runs];
  } finally {
    clearTimeout(timer);
    goAll();
  }
}

// withControls with one control: resolves with [how long its end took,
// ...what the rows resolved with].
async function withControl(boundMs, control, start) {
  const [{ only }, ...runs] = await withControls(boundMs, { only: control }, start);
  return [only, ...runs];
}

// The most a kit process's end of `boundMs` may take: the bound, the end of
// a control that did the same work with nothing in flight, measured beside
// it (`controlMs`, withControl: what ending such a process takes on this
// machine as loaded as it is then), and `marginMs`, for how much the rows'
// own ends may differ from the control's (well under the second of an end
// that is late by one). With `notAsLongAsMs` (the end that the check is
// there to catch), the allowance must stay below it: a machine too loaded to
// tell the two apart fails the check as such. Returns {allowedMs,
// farFromMs}: an end of `notAsLongAsMs` or more is the one the check is
// there to catch, whatever the control took (timedRows fails it at once);
// what it throws carries that as well.
function allowedEndMs(boundMs, controlMs, { marginMs, notAsLongAsMs = Infinity }) {
  const refuse = (message) => Object.assign(new Error(message), { farFromMs: notAsLongAsMs });
  if (!Number.isFinite(controlMs)) throw refuse(`a control process of the kit gave no end: ${controlMs}`);
  const allowedMs = Math.round(boundMs + controlMs + marginMs);
  if (allowedMs >= notAsLongAsMs) {
    throw refuse(`a control process of the kit took ${Math.round(controlMs)} ms to end with nothing in flight: ` +
                 `too busy a machine to tell an end of ${boundMs} ms from one of ${notAsLongAsMs} ms`);
  }
  return { allowedMs, farFromMs: notAsLongAsMs };
}

// The controls' ends of a round of timedRows (a number, or an object of
// them), in words.
function controlsSaid(ends) {
  if (typeof ends === 'number') return `its control's end ${Math.round(ends)} ms`;
  return `its controls' ends ${Object.entries(ends).map(([key, ms]) => `${key} ${Math.round(ms)} ms`).join(', ')}`;
}

// How far over its allowance an end may be and still be measured again
// (timedRows): more than twice the longest stall seen that other work on a
// busy machine put on one process and not on its control (1.75 s), under
// half of the 10 s of an end that waits for its deadline.
const FAR_OVER_MS = 4000;

// Times the ends of the rows 0 to `count` - 1 of a table and measures again
// those a little over their allowance. A stall of a busy machine (other work
// on its processors) lands on one measurement and not on its control, and
// puts an end a little over (up to FAR_OVER_MS); an end that waited for
// something that never woke it is far over. So a row is late at once where
// its end is more than FAR_OVER_MS over its allowance, or as long as the end
// its check is there to catch (allowedEndMs's farFromMs, also where the
// control was too slow to give an allowance), and a row a little over is
// measured again, beside fresh controls with the other rows that were, and
// is late when it is over again. An end that is late on some runs only (a
// race) then fails on each run where it is far over.
//   round(indices) runs the rows of `indices` beside fresh controls
//     (withControls, withControl) and resolves with [the controls' ends,
//     ...the rows' runs in the order of `indices`];
//   allowed(ends, i) is the allowance of row i with those controls' ends
//     (allowedEndMs: {allowedMs, farFromMs}, or a number of ms); should it
//     throw (a control too slow to tell a late end from one in time), the
//     row counts as a little over, unless its end is far over;
//   endMs(run) is the end of the run to check, null where it has none (which
//     the table checks as a problem of its own); `endsAfter` says from what
//     it is timed;
//   otherTimes(run) gives what the run took longer than other bounds of the
//     row allow (times the child measures of itself, with no control), which
//     a stall lengthens as it lengthens an end: each counts as a little over.
// Notes each round's ends in the test's output. Resolves with, for each row,
// its runs (the first, then the second where the first was a little over:
// the table checks what else it must of each) and `late`: null, or what its
// ends were against their allowances.
async function timedRows(t, { count = 1, round, allowed, endMs = (run) => run.endMs, endsAfter = 'its exit',
                              otherTimes = () => [] }) {
  const rows = Array.from({ length: count }, () => ({ runs: [], overs: [], farOver: false }));
  let indices = rows.map((_, i) => i);
  for (let measurement = 1; measurement <= 2 && indices.length > 0; ++measurement) {
    if (measurement > 1) {
      t.diagnostic(`measured again beside fresh controls, a little over their allowance: rows ${indices.join(', ')}`);
    }
    const [ends, ...runs] = await round(indices);
    // Each row's allowance ({allowedMs, farFromMs}), or why there is none
    // ({why, farFromMs}).
    const allowances = indices.map((i) => {
      try {
        const allowance = allowed(ends, i);
        return typeof allowance === 'number' ? { allowedMs: allowance, farFromMs: Infinity } : allowance;
      } catch (error) {
        return { why: error.message, farFromMs: error.farFromMs ?? Infinity };
      }
    });
    t.diagnostic(`${controlsSaid(ends)}; ends ${runs.map((run) => endMs(run)).join(', ')} ms; allowed ` +
                 allowances.map((a) => (a.why !== undefined ? `none (${a.why})` : `${a.allowedMs} ms`)).join(', '));
    const over = [];
    indices.forEach((i, k) => {
      const ms = endMs(runs[k]);
      const { allowedMs, farFromMs, why } = allowances[k];
      rows[i].runs.push(runs[k]);
      const problems = [...otherTimes(runs[k])];
      // As long as the end the check is there to catch: far over whatever
      // the control took.
      const atFar = ms !== null && !(ms < farFromMs);
      if (why !== undefined) {
        problems.unshift(atFar ? `${why}, and ended ${Math.round(ms)} ms after ${endsAfter}, not under ${farFromMs} ms`
                               : why);
        if (atFar) rows[i].farOver = true;
      } else if (ms !== null && !(ms <= allowedMs)) {
        const far = atFar || !(ms - allowedMs <= FAR_OVER_MS);
        problems.unshift(`ended ${Math.round(ms)} ms after ${endsAfter}, more than the ${allowedMs} ms ` +
                         `allowed beside ${controlsSaid(ends)}` +
                         (far ? `, over by more than ${FAR_OVER_MS} ms or not under ${farFromMs} ms` : ''));
        if (far) rows[i].farOver = true;
      }
      if (problems.length === 0) return;
      rows[i].overs.push(problems.join(', '));
      if (!rows[i].farOver) over.push(i);
    });
    indices = over;
  }
  return rows.map(({ runs, overs, farOver }) => ({
    runs,
    late: overs.length < 2 && !farOver ? null : overs.join('; measured again beside fresh controls, '),
  }));
}

module.exports = { allowedEndMs, runNode, startControl, timedRows, withControl, withControls };
