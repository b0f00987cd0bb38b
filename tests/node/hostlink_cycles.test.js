'use strict';
// Initialising and cleaning up the manager over and over leaves nothing
// behind: the resident memory of 1,000 cycles stays flat.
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
