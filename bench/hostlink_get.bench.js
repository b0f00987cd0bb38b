'use strict';
// bexlon-hostlink benchmark: device.get() on a mock-file device.
//
// 1. The cost of an awaited get, one after the other, as a ratio to the
//    unavoidable work measured in the same run: the same reads made
//    natively one after the other (the device core's property read of the
//    mock file, with its completion), through the simulation export.
// 2. The event loop's largest stall while 1,000 gets run at once.
//
//   BEXLON_BUILD_DIR=build/node node bench/hostlink_get.bench.js
process.env.BEXLON_HOSTLINK_SIMULATION = '1';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const hl = require('../lib/hostlink');

const simulation = require(hl.modulePath).simulation;
const NAME = 'speaker_bass_level';
const ROUNDS = Number(process.env.BENCH_ROUNDS || 2000);

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-bench-'));
  const manager = new hl.WrappedBexlonDeviceManager();
  try {
    manager.initialize({ shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
    await manager.generateMockDeviceFile({ productType: 'krn120', firmwareVersion: '1.2.3',
                                           firmwareBuildType: 'release', path: path.join(dir, 'bench.json') });
    await manager.addMockDirectory(dir);
    let device;
    for (let i = 0; i < 200 && !device; ++i) {
      device = manager.getDevices()[0];
      if (!device) await new Promise((resolve) => setTimeout(resolve, 50));
    }
    if (!device) throw new Error('no mock-file device');

    // Warm both roads.
    for (let i = 0; i < 100; ++i) await device.get(NAME);
    simulation.measureDeviceReads(device, NAME, 100);

    const results = [];
    for (let run = 0; run < 3; ++run) {
      const native = simulation.measureDeviceReads(device, NAME, ROUNDS) / ROUNDS;
      const started = process.hrtime.bigint();
      for (let i = 0; i < ROUNDS; ++i) await device.get(NAME);
      const js = Number(process.hrtime.bigint() - started) / ROUNDS;
      results.push({ native, js, ratio: js / native });
    }
    results.sort((a, b) => a.ratio - b.ratio);
    const median = results[1];

    const delay = monitorEventLoopDelay({ resolution: 1 });
    delay.enable();
    let stall = 0;
    let last = process.hrtime.bigint();
    const timer = setInterval(() => {
      const now = process.hrtime.bigint();
      stall = Math.max(stall, Number(now - last) / 1e6);
      last = now;
    }, 1);
    const burstStarted = process.hrtime.bigint();
    const outcomes = await Promise.allSettled(Array.from({ length: 1000 }, () => device.get(NAME)));
    const burst = Number(process.hrtime.bigint() - burstStarted) / 1e6;
    clearInterval(timer);
    delay.disable();

    console.log(`get ${NAME} on a mock-file device, ${ROUNDS} sequential reads, median of 3 runs:`);
    console.log(`  native read        ${(median.native / 1000).toFixed(1)} us`);
    console.log(`  awaited get()      ${(median.js / 1000).toFixed(1)} us`);
    console.log(`  ratio              ${median.ratio.toFixed(2)}x (goal at most 1.5x)`);
    console.log(`1,000 concurrent gets: ${outcomes.filter((o) => o.status === 'fulfilled').length} resolved ` +
                `in ${burst.toFixed(0)} ms`);
    console.log(`  event loop largest stall: ${stall.toFixed(1)} ms (timer gap), ` +
                `${(delay.max / 1e6).toFixed(1)} ms (delay histogram max)`);
  } finally {
    manager.cleanUp();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
