'use strict';
// How long a device event takes from its publication on a native thread to
// the JavaScript listener of the emitter that serves it.
//
//   BEXLON_BUILD_DIR=build/node node bench/hostlink_event_latency.js [count] [gapMicros]
//
// One mock device (a mock file in a temporary directory); a pool thread of
// the add-on publishes `count` (default 10000) microphone-level status events
// `gap` microseconds apart (default 100) and notes each publication's
// monotonic time; the microphone-level emitter's "data" listener notes each
// arrival on the same clock. Prints the median, the 99th percentile and the
// largest latency in milliseconds.
process.env.BEXLON_HOSTLINK_SIMULATION = '1';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const hostlink = require('../lib/hostlink.js');

const count = Number(process.argv[2] || 10000);
const gap = Number(process.argv[3] || 100);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-latency-'));
  fs.writeFileSync(path.join(dir, 'bar.json'), JSON.stringify({
    type: 'krn120', buildType: 'release', serialNumber: 'LATENCY1', state: { firmwareVersion: '1.0.0' },
  }));
  const manager = new hostlink.WrappedBexlonDeviceManager();
  manager.initialize({ shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
  try {
    await manager.addMockDirectory(dir);
    let device;
    for (let i = 0; i < 100 && !device; ++i) {
      device = manager.getDevices()[0];
      if (!device) await new Promise((r) => setTimeout(r, 50));
    }
    if (!device) throw new Error('the mock device did not appear');
    // The emitter, with the device's own poller stopped: only the burst's
    // events (their value is their index) reach the listener.
    const emitter = device.voiceAmpMicRmsMonitor();
    emitter.cancel();
    const arrived = new Float64Array(count);
    let received = 0;
    const done = new Promise((resolve) => {
      emitter.on('data', (index) => {
        arrived[index] = Number(process.hrtime.bigint());
        if (++received === count) resolve();
      });
    });
    const events = require(hostlink.modulePath).simulation.events;
    const published = await events.statusBurst(device, 'VamMicRMS', count, gap);
    await done;
    const latencies = Array.from(arrived, (t, i) => (t - published[i]) / 1e6).sort((a, b) => a - b);
    const report = {
      events: count,
      gapMicros: gap,
      medianMs: Number(percentile(latencies, 50).toFixed(4)),
      p99Ms: Number(percentile(latencies, 99).toFixed(4)),
      maxMs: Number(latencies[latencies.length - 1].toFixed(4)),
    };
    console.log(JSON.stringify(report));
  } finally {
    manager.cleanUp();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
