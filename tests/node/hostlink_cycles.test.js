'use strict';
// Initialising and cleaning up the manager over and over leaves nothing
// behind: the resident memory of 1,000 cycles stays flat, and a manager
// that was cleaned up is collected once the application lets go of it.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');

test('1,000 initialise and clean-up cycles do not grow the memory', () => {
  const script = `
    const hl = require(${JSON.stringify(require.resolve('bexlon-kit/hostlink'))});
    const m = new hl.WrappedBexlonDeviceManager();
    const cycle = (n) => { for (let i = 0; i < n; ++i) { m.initialize(); m.getDevices(); m.cleanUp(); } };
    const rss = () => { global.gc(); return process.memoryUsage().rss; };
    cycle(100);
    const before = rss();
    cycle(1000);
    console.log(JSON.stringify({ before, after: rss() }));
  `;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script],
                        { encoding: 'utf8', timeout: 600000,
                          env: { ...process.env, BEXLON_HOSTLINK_PAUSE_SCALE: '0' } });
  assert.equal(run.status, 0, run.stderr);
  const { before, after } = JSON.parse(run.stdout.trim().split('\n').pop());
  assert.ok(after - before < 8 * 1024 * 1024, `rss grew by ${after - before} bytes`);
});

test('a manager is collected once cleaned up and let go of, however often it was initialised', () => {
  const script = `
    const hl = require(${JSON.stringify(require.resolve('bexlon-kit/hostlink'))});
    let collected = 0;
    const registry = new FinalizationRegistry(() => { ++collected; });
    for (let i = 0; i < 20; ++i) {
      const m = new hl.WrappedBexlonDeviceManager();
      for (let cycle = 0; cycle <= i % 3; ++cycle) { m.initialize(); m.cleanUp(); }
      registry.register(m, i);
    }
    (async () => {
      for (let round = 0; round < 20 && collected < 20; ++round) {
        await new Promise((resolve) => setTimeout(resolve, 10));
        global.gc();
      }
      console.log(JSON.stringify({ collected }));
    })();
  `;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script],
                        { encoding: 'utf8', timeout: 60000, env: { ...process.env, BEXLON_HOSTLINK_PAUSE_SCALE: '0' } });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout.trim().split('\n').pop()), { collected: 20 });
});
