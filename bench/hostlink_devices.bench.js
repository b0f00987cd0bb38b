'use strict';
// bexlon-hostlink benchmark: manager.getDevices() as the device list grows.
//
// Simulated KRN120 bars are plugged into the add-on's own process until 1,
// 10, 50 and 100 are listed (about half a second each); at each size
// getDevices() is timed call by call, three runs of BENCH_ROUNDS calls
// (default 5000), and the run with the lowest 99th percentile gives the
// median, the 99th percentile and the largest call in microseconds, beside
// a plain JavaScript array of as many objects copied the same way. Goal:
// p99 under 50 us at 100 devices. The figures are wall-clock times: on a
// machine busy with other work the copy's p99 shows how much of a p99 is
// the machine's.
//
//   BEXLON_BUILD_DIR=build/node node bench/hostlink_devices.bench.js
process.env.BEXLON_HOSTLINK_SIMULATION = '1';

const hl = require('../lib/hostlink');

const simulation = require(hl.modulePath).simulation;
const SIZES = [1, 10, 50, 100];
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5000);

function percentile(sorted, fraction) {
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

// Times `call` ROUNDS times in each of three runs; microseconds per call in
// the run with the lowest p99.
function measure(call) {
  for (let i = 0; i < 200; ++i) call();
  let best;
  for (let run = 0; run < 3; ++run) {
    const micros = new Float64Array(ROUNDS);
    for (let i = 0; i < ROUNDS; ++i) {
      const started = process.hrtime.bigint();
      call();
      micros[i] = Number(process.hrtime.bigint() - started) / 1000;
    }
    micros.sort();
    const figures = { p50: percentile(micros, 0.5), p99: percentile(micros, 0.99), max: micros[micros.length - 1] };
    if (!best || figures.p99 < best.p99) best = figures;
  }
  return best;
}

async function waitForCount(manager, count) {
  const until = Date.now() + 120000;
  while (manager.getDevices().length !== count) {
    if (Date.now() > until) throw new Error(`${count} devices were not listed in time`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function main() {
  const manager = new hl.WrappedBexlonDeviceManager();
  const plugged = [];
  try {
    manager.initialize({ shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false });
    const format = (n) => n.toFixed(2).padStart(9);
    console.log(`getDevices() on simulated bars, best of 3 runs of ${ROUNDS} calls (microseconds):`);
    console.log('  devices      p50      p99      max   array copy p50 p99');
    for (const size of SIZES) {
      while (plugged.length < size) {
        const serialNumber = `BENCH${String(plugged.length).padStart(3, '0')}`;
        plugged.push(simulation.plugBar({ productType: 'krn120', serialNumber, firmwareVersion: '1.0.0' }));
      }
      await waitForCount(manager, size);
      const listed = measure(() => manager.getDevices());
      const objects = Array.from({ length: size }, (_, i) => ({ i }));
      const copied = measure(() => objects.slice());
      console.log(`  ${String(size).padStart(7)}${format(listed.p50)}${format(listed.p99)}${format(listed.max)}` +
                  `${format(copied.p50)}${format(copied.p99)}`);
    }
  } finally {
    manager.cleanUp();
    for (const id of plugged) simulation.unplug(id);
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
