'use strict';
// The bexlon-hostlink demo: one device of each source (a mock device file,
// a device of our kelmock mock server, and a simulated USB bar plugged into
// this process), each shown with its identity and commands, read, written,
// and refusing a write it does not allow; then a firmware load with its
// progress bar, a test tone and a microphone-level meter.
//
//   BEXLON_BUILD_DIR=build/release node demo/demo.js
//
// First the Bexlon devices on this machine's own USB are listed, by
// demo/machineUsb.js in a process of its own (one process uses one backend:
// the machine's devices, or the simulated bus). The tours then run on the
// simulated USB bus, a test and demo facility of the add-on that exists
// only when BEXLON_HOSTLINK_SIMULATION=1 at load time. With it, the
// tone of a device without USB plays on the simulated null output unless
// BEXLON_HOSTLINK_DEFAULT_OUTPUT=system: the demo's tone plays on this
// machine's own default output.
process.env.BEXLON_HOSTLINK_SIMULATION = '1';
process.env.BEXLON_HOSTLINK_DEFAULT_OUTPUT = 'system';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const hl = require('../lib/hostlink');
const mb = require('../lib/mockbench');

const simulation = require(hl.modulePath).simulation;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(String(port)));
    });
  });
}

// Starts kelmock on `port` and resolves once it listens.
function startKelmock(port) {
  const child = spawn(path.join(mb.addonPath, mb.serverExeName), [port, '127.0.0.1'],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('listening on ')) resolve(child);
    });
    child.once('exit', () => reject(new Error('kelmock ended before it listened')));
  });
}

async function waitFor(predicate, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`no ${what} after ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function show(label, value) {
  console.log(`    ${label.padEnd(22)} ${typeof value === 'string' ? value : JSON.stringify(value)}`);
}

async function tour(title, device) {
  console.log(`\n== ${title}`);
  show('device id', device.getDeviceId());
  show('device type', device.getDeviceType());
  show('firmware', `${device.getFirmwareVersion()} (${device.getFirmwareBuildType()})`);
  show('connected', device.isConnected());
  show('hardware', device.getHardware().map((h) => `${h.hardwareType} ${h.hardwareIdentifier}` +
                                                  (h.portNumber !== undefined ? ` port ${h.portNumber}` : '')));
  try {
    show('USB speed', device.getSystemUsbSpeed());
  } catch (e) {
    show('USB speed', e.message);
  }
  const commands = device.getCommands();
  const names = Object.keys(commands);
  show('commands', `${names.length} (${names.slice(0, 6).join(', ')}${names.length > 6 ? ', ...' : ''})`);
  if (commands.speaker_volume) show('speaker_volume', commands.speaker_volume);
  show('hasCommand(bass)', device.hasCommand('speaker_bass_level'));

  for (const name of ['speaker_volume', 'echo_reduction_level', 'speaker_bass_level'])
    show(`get ${name}`, await device.get(name).catch((e) => `refused: ${e}`));
  show('set bass 22', await device.set('speaker_bass_level', 22).catch((e) => `refused: ${e.message}`));
  show('get bass again', await device.get('speaker_bass_level').catch((e) => `refused: ${e}`));
  show('set echo "High"', await device.set('echo_reduction_level', 'High').catch((e) => `refused: ${e.message}`));
  show('get echo again', await device.get('echo_reduction_level').catch((e) => `refused: ${e}`));
  const refusal = await device.set('speaker_volume', 3).then(() => 'accepted', (e) => e);
  show('set speaker_volume 3', refusal instanceof Error
    ? `${refusal.message} code ${refusal.code}, ${refusal.details}` : refusal);
  const misuse = device.set('speaker_volume');
  show('set without a value', `${misuse.constructor.name}: ${misuse.message}`);
}

// A KRN160 image the device recognises: longer than 256 bytes, the magic
// 0xBF098AC1 first, the version 1.2.<patch> at bytes 8 to 19.
function krn160Image(patch) {
  const image = Buffer.alloc(4096, 0x5a);
  image.writeUInt32LE(0xbf098ac1, 0);
  image.writeUInt32LE(1, 8);
  image.writeUInt32LE(2, 12);
  image.writeUInt32LE(patch, 16);
  image[112] = 0;
  return image;
}

function progressBar(progress) {
  const filled = Math.max(0, Math.min(20, Math.round(progress / 5)));
  return `[${'#'.repeat(filled)}${'.'.repeat(20 - filled)}] ${String(progress).padStart(3)}%`;
}

// Resolves with the last "data" payload of `object` once `isLast` holds.
function untilLast(object, isLast, onData) {
  return new Promise((resolve) => object.on('data', (payload) => {
    onData(payload);
    if (isLast(payload)) resolve(payload);
  }));
}

async function operations(title, device) {
  console.log(`\n== ${title}: firmware load, test tone, microphone level`);
  const load = device.loadFirmware(krn160Image(300), false);
  let shown = { progress: -10, phase: '' };
  const last = await untilLast(load, (p) => p.phase === 'complete' || p.phase === 'failure', (p) => {
    if (process.stdout.isTTY) {
      process.stdout.write(`\r    firmware ${progressBar(p.progress)} ${p.phase}`.padEnd(72));
    } else if (p.progress >= shown.progress + 10 || p.phase !== shown.phase) {
      // Without a terminal, one line per tenth and per phase.
      shown = p;
      console.log(`    firmware ${progressBar(p.progress)} ${p.phase}`);
    }
  });
  if (process.stdout.isTTY) process.stdout.write('\n');
  show('load ended', `${last.phase}${last.message ? `: ${last.message}` : ''}`);
  show('firmware now', device.getFirmwareVersion());

  // A mock device has no speaker of its own: its tone goes to the machine's
  // default output, for two seconds.
  const output = simulation.systemDefaultOutput();
  show('default output', output ? `${output.name || 'the default device'} (${output.backend}): playing the tone there`
                                : 'this machine has no audio output, so the tone cannot play');
  const tone = device.playTestTone();
  const cancel = setTimeout(() => tone.cancel(), 2000);
  const toneEnd = await untilLast(tone, (p) => ['complete', 'failure', 'canceled'].includes(p.phase),
                                  (p) => show('test tone', `${p.phase}: ${p.message}`));
  clearTimeout(cancel);
  show('tone ended', toneEnd.phase);

  const levels = device.voiceAmpMicRmsMonitor();
  const seen = [];
  await new Promise((resolve) => {
    const timer = setTimeout(resolve, 2500);
    levels.on('data', (level) => {
      seen.push(level);
      console.log(`    microphone level   ${'|'.repeat(Math.max(0, Math.min(40, Math.round(level / 2))))} ${level}`);
      if (seen.length >= 8) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  levels.cancel();
  show('levels received', seen.length);
}

// The machine's own USB, through the real backend in a process of its own.
function machineUsb() {
  console.log("== this machine's USB");
  const env = { ...process.env };
  delete env.BEXLON_HOSTLINK_SIMULATION;
  const run = spawnSync(process.execPath, [path.join(__dirname, 'machineUsb.js')], { env, stdio: 'inherit' });
  if (run.status !== 0) console.log(`  listing this machine's USB failed (${run.error || `exit ${run.status}`})`);
}

async function main() {
  machineUsb();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostlink-demo-'));
  const port = await freePort();
  const server = await startKelmock(port);
  const manager = new hl.WrappedBexlonDeviceManager();
  let bar = 0;
  try {
    manager.on('device-list-change', (devices) =>
      console.log(`  [device-list-change] ${devices.map((d) => d.getDeviceType()).join(', ')}`));
    manager.initialize();

    console.log('== sources');
    const file = path.join(dir, 'meeting-room.json');
    await manager.generateMockDeviceFile({ productType: 'krn160', firmwareVersion: '1.2.3',
                                           firmwareBuildType: 'release', path: file });
    console.log(`  mock device file ${file}`);
    // A second room whose firmware reports its microphone level.
    await manager.generateMockDeviceFile({ productType: 'krn160', firmwareVersion: '99.99.99',
                                           firmwareBuildType: 'release', path: path.join(dir, 'lobby.json') });
    await manager.addMockDirectory(dir);

    const bench = new mb.WrappedBexlonMockManager(spawn, mb.addonPath, mb.serverExeName);
    bench.connectToServer({ address: '127.0.0.1', port });
    const session = bench.createSession();
    bench.openSession(session);
    bench.createDevice({ productType: 'krn120', firmwareVersion: '3.1.4' }).connect();
    console.log(`  kelmock session ${session} on port ${port}`);
    await manager.addMockServerSession({ address: '127.0.0.1', port, session });

    bar = simulation.plugBar({ productType: 'krn120', serialNumber: 'USBDEMO01', firmwareVersion: '1.9.0',
                               usbSpeed: 4 });
    console.log('  simulated USB bar USBDEMO01 plugged');

    const fileDevice = await waitFor(() => manager.getDevices().find((d) => d.getDeviceType() === 'krn190' && d.getFirmwareVersion() === '1.2.3'),
                                     'mock-file device');
    const serverDevice = await waitFor(() => manager.getDevices().find(
      (d) => d.getDeviceType() === 'krn120' && d.getFirmwareVersion() === '3.1.4'), 'kelmock device');
    const usbDevice = await waitFor(() => manager.getDevice('USBDEMO01'), 'USB bar');
    await tour('mock device file', fileDevice);
    await tour('kelmock device', serverDevice);
    await tour('simulated USB bar', usbDevice);
    const lobby = await waitFor(() => manager.getDevices().find((d) => d.getFirmwareVersion() === '99.99.99'),
                                'second mock-file device');
    await operations('second mock device file', lobby);
  } finally {
    if (bar) simulation.unplug(bar);
    manager.cleanUp();
    server.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log('\ndone: the manager is cleaned up and the process ends by itself');
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
