'use strict';
// bexlon-hostlink benchmark: get and set on a mock-file device, against what
// the same work costs in plain Node.js in the same run.
//
// The floor of a get is the exchange's 1 ms pause, reading the file
// (readFileSync) and parsing it (JSON.parse); a set adds writing the document
// out as a mock file holds it (JSON.stringify with two-blank indentation), a
// write of a temporary file and its rename over a copy of the file. Each
// figure is the median of 5 rounds; each round times the kit's calls and the
// floor's one after the other. Files: a KRN160 file as generated (about
// 14 KB), and the same padded to 1 MiB with one long text (a large
// registration) and with short settings (a large configuration).
// BENCH_SIZES_MIB adds sizes in MiB padded with one text (comma separated).
//
//   BEXLON_BUILD_DIR=build/node node bench/hostlink_mockfile.bench.js
process.env.BEXLON_HOSTLINK_SIMULATION = '1';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const hl = require('../lib/hostlink');

const NAME = 'speaker_bass_level';
const ROUNDS = 5;
const MIB = 2 ** 20;
const pause = new Int32Array(new SharedArrayBuffer(4));

function now() {
  return Number(process.hrtime.bigint()) / 1e6;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The text as the kit saves a document: members in name order, two blanks.
function savedText(value) {
  const sorted = (v) => (v === null || typeof v !== 'object' || Array.isArray(v) ? v :
    Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])));
  return JSON.stringify(sorted(value), (k, v) => (Array.isArray(v) ? v.map(sorted) : v), 2);
}

function padTo(file, bytes, members) {
  const document = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (members) {
    // Settings of about 36 bytes each as saved, in groups of 100.
    document.padding = {};
    for (let group = 0; Buffer.byteLength(savedText(document)) < bytes - 8000; ++group) {
      const entries = {};
      for (let i = 0; i < 100; ++i) entries[`setting${String(i).padStart(3, '0')}`] = `value-${group}-${i}`;
      document.padding[`group${String(group).padStart(5, '0')}`] = entries;
    }
  } else {
    document.padding = '';
  }
  document.tail = '';
  document.tail = 'x'.repeat(Math.max(0, bytes - Buffer.byteLength(savedText(document))));
  fs.writeFileSync(file, savedText(document));
}

function floorGet(file) {
  Atomics.wait(pause, 0, 0, 1);
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function floorSet(file, value) {
  const document = floorGet(file);
  document.state.speakerBassLevel = String(value);
  const temporary = `${file}.tmp`;
  fs.writeFileSync(temporary, JSON.stringify(document, null, 2));
  fs.renameSync(temporary, file);
}

async function waitForDevice(manager) {
  for (let i = 0; i < 200; ++i) {
    const device = (manager.getDevices() || [])[0];
    if (device) return device;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('no mock-file device');
}

// Milliseconds per call of the kit and of the floor, median of the rounds.
async function measure(device, file, floorFile, calls) {
  const rows = { get: { kit: [], floor: [] }, set: { kit: [], floor: [] } };
  let value = 0;
  for (let round = 0; round < ROUNDS; ++round) {
    let started = now();
    for (let i = 0; i < calls; ++i) await device.get(NAME);
    rows.get.kit.push((now() - started) / calls);
    started = now();
    for (let i = 0; i < calls; ++i) floorGet(floorFile);
    rows.get.floor.push((now() - started) / calls);
    started = now();
    for (let i = 0; i < calls; ++i) {
      const result = await device.set(NAME, value++ % 20);
      if (result !== 'success') throw new Error(`set: ${result}`);
    }
    rows.set.kit.push((now() - started) / calls);
    started = now();
    for (let i = 0; i < calls; ++i) floorSet(floorFile, value++ % 20);
    rows.set.floor.push((now() - started) / calls);
  }
  const out = {};
  for (const [op, row] of Object.entries(rows)) {
    out[op] = { kit: median(row.kit), floor: median(row.floor) };
    out[op].ratio = out[op].kit / out[op].floor;
  }
  return out;
}

async function measureSize(bytes, members) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-mockfile-bench-'));
  const floorDir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-mockfile-floor-'));
  const manager = new hl.WrappedBexlonDeviceManager();
  try {
    manager.initialize({ shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
    const file = path.join(dir, 'bar.json');
    await manager.generateMockDeviceFile({ productType: 'krn160', firmwareVersion: '1.2.3',
                                           firmwareBuildType: 'release', path: file });
    await manager.addMockDirectory(dir);
    const device = await waitForDevice(manager);
    // A first set, so that the file holds what the kit keeps in it.
    await device.set(NAME, 0);
    if (bytes) padTo(file, bytes, members);
    const size = fs.statSync(file).size;
    const floorFile = path.join(floorDir, 'bar.json');
    fs.copyFileSync(file, floorFile);
    // Warm both roads.
    for (let i = 0; i < 3; ++i) {
      await device.get(NAME);
      await device.set(NAME, i);
      floorSet(floorFile, i);
    }
    const calls = Math.max(5, Math.min(200, Math.round(200 * 16384 / size)));
    return { size, ...(await measure(device, file, floorFile, calls)) };
  } finally {
    manager.cleanUp();
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(floorDir, { recursive: true, force: true });
  }
}

function sizeText(bytes) {
  return bytes >= MIB ? `${(bytes / MIB).toFixed(bytes % MIB ? 1 : 0)} MiB` : `${(bytes / 1024).toFixed(1)} KB`;
}

async function main() {
  const extra = (process.env.BENCH_SIZES_MIB || '').split(',').filter(Boolean).map(Number);
  const files = [
    { name: 'as generated', bytes: 0 },
    { name: 'one text', bytes: MIB },
    { name: 'settings', bytes: MIB, members: true },
    ...extra.map((mib) => ({ name: 'one text', bytes: mib * MIB })),
  ];
  const results = [];
  for (const file of files) results.push({ ...file, ...(await measureSize(file.bytes, file.members)) });

  console.log(`get and set of ${NAME} on a KRN160 mock file, ms per call, median of ${ROUNDS} rounds`);
  console.log('file                   | get kit  floor  ratio | set kit  floor  ratio');
  for (const r of results) {
    const cell = (op) => `${r[op].kit.toFixed(2).padStart(7)} ${r[op].floor.toFixed(2).padStart(6)} ` +
                         `${r[op].ratio.toFixed(2).padStart(5)}x`;
    console.log(`${`${sizeText(r.size)}, ${r.name}`.padEnd(22)} | ${cell('get')} | ${cell('set')}`);
  }
  const small = results[0];
  const goals = [['a get at the default size at most 2x its floor', small.get.ratio <= 2]];
  for (const r of results.slice(1)) {
    const label = `${sizeText(r.size)}, ${r.name}`;
    const growth = r.size / small.size;
    const get = r.get.kit / small.get.kit;
    const set = r.set.kit / small.set.kit;
    console.log(`${label} against the default: the file ${growth.toFixed(0)}x, a get ${get.toFixed(1)}x, ` +
                `a set ${set.toFixed(1)}x`);
    if (r.size === MIB) {
      goals.push([`a get at ${label} at most 2x its floor`, r.get.ratio <= 2]);
      goals.push([`a set at ${label} at most 2x its floor`, r.set.ratio <= 2]);
    }
    goals.push([`at ${label}, cost grows no faster than the file`, get <= growth && set <= growth]);
  }
  for (const [goal, met] of goals) console.log(`${met ? 'met    ' : 'NOT met'}  ${goal}`);
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
