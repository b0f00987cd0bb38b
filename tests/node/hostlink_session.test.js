'use strict';
// A kelmock session as a device source: its devices appear and answer; a
// second session, a session that cannot start, one still pending at cleanUp
// and unreadable configurations reject instead of reporting success.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { test } = require('node:test');
const { serverCopy, startKelmock, misbehavingServer, garbageReadings, freePort, newManager: newBench,
        pausingProxy } = require('./helpers');
const { unreadAtServer } = require('./ports');
const { tempDir, newManager, deviceOfType, waitFor, handedOver } = require('./hostlink_helpers');

test('the devices of a kelmock session become devices; a second session is refused, also when started together',
     async (t) => {
  const dir = serverCopy(t);
  const { port } = await startKelmock(t, dir);
  const bench = newBench(dir);
  bench.connectToServer({ address: '127.0.0.1', port });
  const session = bench.createSession();
  assert.equal(bench.openSession(session), true);
  const mock = bench.createDevice({ productType: 'krn160', firmwareVersion: '2.3.4' });
  assert.equal(mock.connect(), true);

  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: false, shouldMonitorSPI: false });
  const starts = await Promise.allSettled([1, 2, 3].map(
    () => manager.addMockServerSession({ address: '127.0.0.1', port: Number(port), session })));
  assert.deepEqual(starts.filter((s) => s.status === 'fulfilled'), [{ status: 'fulfilled', value: null }]);
  for (const refused of starts.filter((s) => s.status === 'rejected')) {
    assert.equal(refused.reason.message, 'Failed to start mock client.');
    assert.match(refused.reason.details, /A mock client connection already exists/);
  }
  const device = await deviceOfType(manager, 'krn160');
  assert.equal(device.getFirmwareVersion(), '2.3.4');
  assert.equal(manager.getDevices().length, 1);
  assert.equal(typeof (await device.get('speaker_bass_level')).number, 'number');
  assert.equal(await device.set('speaker_bass_level', 30), 'success');
  assert.deepEqual(await device.get('speaker_bass_level'), { number: 30 });

  await assert.rejects(manager.addMockServerSession({ address: '127.0.0.1', port, session }),
                       { message: 'Failed to start mock client.' });
});

// A kelmock session with one KRN160 plugged in, and the device the manager
// made of it; `options` for the server.
async function sessionDevice(t, created, options = []) {
  const dir = serverCopy(t);
  const { port, child } = await startKelmock(t, dir, options);
  const bench = newBench(dir);
  bench.connectToServer({ address: '127.0.0.1', port });
  const session = bench.createSession();
  assert.equal(bench.openSession(session), true);
  const mock = bench.createDevice(created);
  assert.equal(mock.connect(), true);
  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: false, shouldMonitorSPI: false });
  assert.equal(await manager.addMockServerSession({ address: '127.0.0.1', port: Number(port), session }), null);
  return { child, bench, mock, manager, port, session, device: await deviceOfType(manager, 'krn160') };
}

test('a device made from a document keeps its serial number in every event', async (t) => {
  const files = tempDir(t);
  const document = path.join(files, 'krn160.json');
  fs.writeFileSync(document, JSON.stringify({ type: 'krn160', buildType: 'release', serialNumber: 'DOC160SERIAL',
                                              state: { firmwareVersion: '2.3.4' } }));
  const { bench, mock, manager, device } = await sessionDevice(t, document);
  assert.equal(device.getDeviceId(), 'DOC160SERIAL');
  const seen = [];
  const connection = device.connection();
  for (const name of ['connected', 'disconnected', 'resetting', 'reconnected']) {
    connection.on(name, (id) => seen.push(`${name} ${id}`));
  }
  mock.disconnect();
  await waitFor(() => seen.includes('disconnected DOC160SERIAL'), 15000, 'the disconnection');
  // And whatever else comes of it: a device plugged in now is found by a
  // later listing of the session than the one that found it gone.
  assert.equal(bench.createDevice({ productType: 'krn120', firmwareVersion: '2.3.4' }).connect(), true);
  await handedOver(await deviceOfType(manager, 'krn120'));
  assert.deepEqual(seen, ['disconnected DOC160SERIAL']);
  assert.equal(device.getDeviceId(), 'DOC160SERIAL');
});

test('gets in flight when the server is killed reject with the reason', async (t) => {
  const { child, device } = await sessionDevice(t, { productType: 'krn160', firmwareVersion: '2.3.4' });
  const pending = Array.from({ length: 20 }, () => device.get('speaker_bass_level').then(() => null, (e) => e));
  child.kill('SIGKILL');
  const rejections = (await Promise.all(pending)).filter((e) => e !== null);
  assert.ok(rejections.length > 0, 'some gets were still in flight');
  for (const reason of rejections) {
    assert.equal(typeof reason, 'string');
    assert.match(reason, /^The (request could not be sent to the device|device's reply could not be read)/);
  }
});

test('addMockServerSession returns at once while the server is stopped and a released manager still uses it',
     async (t) => {
  const { child, manager, port, session, device } = await sessionDevice(t, { productType: 'krn160',
                                                                            firmwareVersion: '2.3.4' });
  const { manager: second } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: false,
                                              shouldMonitorSPI: false });
  child.kill('SIGSTOP');
  t.after(() => child.kill('SIGCONT'));
  const unread = unreadAtServer(port);
  const gets = Array.from({ length: 4 }, () => device.get('speaker_bass_level').catch(() => null));
  await waitFor(() => unreadAtServer(port) > unread, 10000, 'a get\'s request at the stopped server');
  // The released manager's teardown waits for the get's exchange in flight
  // (for the rest of its 800 ms wait for the reply), holding the process's
  // mock client.
  manager.cleanUp();
  const began = performance.now();
  const started = second.addMockServerSession({ address: '127.0.0.1', port: Number(port), session });
  const took = performance.now() - began;
  child.kill('SIGCONT');
  await started.catch(() => null);
  await Promise.all(gets);
  assert.ok(took < 250, `addMockServerSession took ${took.toFixed(1)} ms`);
});

// The store of a volume step (a device request whose data is a SetInt32 of
// "state\speakerVolume"): its device command, 32 bytes into the request.
const VOLUME_STORE = Buffer.concat([Buffer.from([36, 0, 0, 0, 19, 0, 0, 0, 4]), Buffer.from('state\\speakerVolume')]);
// How long the server stays stopped: past the session's 800 ms wait for a
// device exchange's reply, well within the 5 s it then waits more.
const STALL_MS = 2500;

// A volume step whose store reaches a server that stops right then (SIGSTOP
// as its bytes arrive, SIGCONT 2.5 s later) resolves and moves the volume
// one step: the kit waits for the late reply on the same connection and
// sends nothing more meanwhile, so neither the store nor the agent's next
// try goes out again. On a KRN160 and a ZEP hub, up and down.
test('a volume step whose store meets a stalled server is made once, and sent once', async (t) => {
  const dir = serverCopy(t);
  const { port, child } = await startKelmock(t, dir);
  t.after(() => child.kill('SIGCONT'));
  const bench = newBench(dir);
  bench.connectToServer({ address: '127.0.0.1', port });
  const session = bench.createSession();
  assert.equal(bench.openSession(session), true);
  for (const productType of ['krn160', 'ZEP_SystemHub'])
    assert.equal(bench.createDevice({ productType, firmwareVersion: '2.3.4' }).connect(), true);
  const rows = [{ type: 'krn160', up: true }, { type: 'ZEP', up: false }];
  for (const row of rows) {
    const proxy = await pausingProxy(t, port, child.pid, VOLUME_STORE, 32, STALL_MS);
    const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: false, shouldMonitorSPI: false });
    assert.equal(await manager.addMockServerSession({ address: '127.0.0.1', port: proxy.port, session }), null);
    const device = await deviceOfType(manager, row.type);
    const before = (await device.get('speaker_volume')).number;
    assert.ok(before > 1 && before < 100, `${row.type}: volume ${before}`);
    await proxy.arm();
    const passedBefore = proxy.lines().filter((l) => l === 'passed').length;
    const step = row.up ? 'speaker_volume_up' : 'speaker_volume_down';
    assert.equal(await device.set(step, 1), 'success', row.type);
    assert.equal(await proxy.line('resumed'), 'resumed held', `${row.type}: the kit sent more while it waited`);
    assert.equal((await device.get('speaker_volume')).number - before, row.up ? 1 : -1, row.type);
    assert.equal(proxy.lines().filter((l) => l === 'passed').length - passedBefore, 1, row.type);
    manager.cleanUp();
  }
});

test('a restart whose reply comes too late is taken as gone ahead: the set resolves, then "reconnected"',
     async (t) => {
  const dir = serverCopy(t);
  // The device stays away longer than the kit's waits for the restart's
  // reply (800 ms and a late reply's 5 s), and then than the session's 2 s
  // between listings.
  const { port } = await startKelmock(t, dir, ['--reboot-ms', '12000']);
  const bench = newBench(dir);
  bench.connectToServer({ address: '127.0.0.1', port });
  const session = bench.createSession();
  assert.equal(bench.openSession(session), true);
  assert.equal(bench.createDevice({ productType: 'krn160', firmwareVersion: '2.3.4' }).connect(), true);
  // Between the kit and the server: once the restart request (code 40, no
  // name, no data) has gone by, the server's bytes are held until the kit
  // sends its next request, which it does only once it has given up the
  // restart's reply (the device's close, behind which the restart's reply
  // comes too late).
  const restart = Buffer.from([40, 0, 0, 0, 0, 0, 0, 0, 0]);
  let holding = false;
  const proxy = net.createServer((kit) => {
    const server = net.connect(Number(port), '127.0.0.1');
    let held = null;
    kit.on('data', (data) => {
      if (Array.isArray(held)) {
        for (const piece of held) kit.write(piece);
        held = undefined;
      } else if (held === null && data.length >= restart.length &&
                 data.subarray(-restart.length).equals(restart)) {
        held = [];
        holding = true;
      }
      server.write(data);
    });
    server.on('data', (data) => (Array.isArray(held) ? held.push(data) : kit.write(data)));
    for (const [end, other] of [[kit, server], [server, kit]]) {
      end.on('error', () => {});
      end.on('close', () => other.destroy());
    }
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  t.after(() => proxy.close());
  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: false, shouldMonitorSPI: false });
  assert.equal(await manager.addMockServerSession({ address: '127.0.0.1', port: proxy.address().port, session }),
               null);
  const device = await deviceOfType(manager, 'krn160');
  const seen = [];
  for (const name of ['disconnected', 'connected', 'reconnected']) device.connection().on(name, () => seen.push(name));
  assert.equal(await device.set('devadmin_reset', 1), 'success');
  assert.ok(holding, 'the restart\'s reply was never held');
  await waitFor(() => seen.length > 0, 30000, 'the return');
  assert.deepEqual(seen, ['reconnected']);
  assert.equal(device.isUpdatingFirmware(), false);
  assert.equal(typeof (await device.get('speaker_bass_level')).number, 'number');
});

test('a registration the server does not store rejects, and the device keeps the one it had', async (t) => {
  const registration = (accessKey) => JSON.stringify({ deviceId: 'd', accessKey });
  // What the server is sent is the registration's whole text.
  const keyFor = (length) => 'k'.repeat(length - registration('').length);
  const rows = [
    { name: 'one byte longer than the server stores per write', options: [], length: 2 ** 20 + 1 },
    { name: 'more than the server has left to store', options: ['--store-budget-mib', '1'], length: 2 ** 20 },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const { device } = await sessionDevice(t, { productType: 'krn160', firmwareVersion: '2.3.4' }, row.options);
      assert.equal(await device.writeIotRegistration(registration('first')), 'success');
      await assert.rejects(device.writeIotRegistration(registration(keyFor(row.length))),
                           { message: 'Failed to set mixer engine config.', code: 407,
                             details: 'The mock device file could not be saved.' });
      assert.equal(await device.readIotRegistration(), registration('first'));
      assert.equal(await device.writeIotRegistration(registration('second')), 'success');
      assert.equal(await device.readIotRegistration(), registration('second'));
    });
  }
});

test('a byte out of range in a many-valued write to a session device is refused and its document kept',
     async (t) => {
  const { mock, device } = await sessionDevice(t, { productType: 'krn160', firmwareVersion: '2.3.4',
                                                    firmwareBuildType: 'manufacturing' });
  const files = tempDir(t);
  const saved = (name) => {
    mock.save(path.join(files, name));
    return fs.readFileSync(path.join(files, name), 'utf8');
  };
  const before = saved('before.json');
  await assert.rejects(device.set('led_level', [2, 300, 20, 30, 40]),
                       { message: 'Failed to set value.', code: 417,
                         details: 'Command: led_level: BoundedValueException: !(0<=300<=255) - red is one byte' });
  assert.equal(saved('after.json'), before);
});

// Each way a start fails rejects with the one line that says why, though
// what it printed before may take several (the client's own log among
// them); a get and a set of a session device whose server stopped, or went,
// say why in one line too.
test('a session that does not start, and a session device that does not answer, say why in one line',
     async (t) => {
  const { child, port, session, device } = await sessionDevice(t, { productType: 'krn160',
                                                                    firmwareVersion: '2.3.4' });
  const oneLine = (text, what) => {
    assert.equal(typeof text, 'string', what);
    assert.match(text, /^[^\n]+$/, what);
  };
  const initFailed = (error) => `Connection initialization message failed. Error: ${error}`;
  const starts = [
    { name: 'a server that never answers', mode: 'silent', details: initFailed('ReceiveFailed') },
    // Missed only where it may have come after the client's wait for it
    // (garbageReadings).
    { name: 'a server that answers with bytes of no reply', mode: 'garbage', details: initFailed('InvalidSignature') },
    { name: 'a server that hangs up', mode: 'hangup', details: initFailed('ReceiveFailed') },
    { name: 'a token that is no GUID', session: 'abc', details: 'Invalid session token.' },
    { name: 'a session the server does not have', session: '{00000000-0000-0000-0000-000000000001}',
      details: 'Open session failed. Error: TokenNotFound' },
    { name: 'a second session', second: true, details: 'A mock client connection already exists.' },
  ];
  for (const row of starts) {
    const { manager: fresh } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: false,
                                               shouldMonitorSPI: false });
    const server = row.mode ? await misbehavingServer(t, row.mode) : null;
    const config = { address: '127.0.0.1', port: server ? server.port : Number(port), session: row.session ?? session };
    if (row.second) assert.equal(await fresh.addMockServerSession(config), null);
    const called = process.hrtime.bigint();
    const reason = await fresh.addMockServerSession(config).then(() => assert.fail(row.name), (e) => e);
    const returned = process.hrtime.bigint();
    assert.equal(reason.message, 'Failed to start mock client.', row.name);
    const details = row.mode === 'garbage'
      ? garbageReadings(await server.answered(), called, returned).map(initFailed) : [row.details];
    assert.ok(details.includes(reason.details), `${row.name}: ${reason.details}, expected one of [${details}]`);
  }
  // The session's device, while its server is stopped, then gone.
  for (const [name, signal] of [['stopped', 'SIGSTOP'], ['gone', 'SIGKILL']]) {
    child.kill(signal);
    const got = await device.get('speaker_bass_level').then(() => assert.fail(name), (e) => e);
    oneLine(got, `get, server ${name}`);
    const set = await device.set('speaker_bass_level', 3).then(() => assert.fail(name), (e) => e);
    oneLine(set.details, `set, server ${name}`);
  }
});

test('a session that cannot start, or whose configuration cannot be read, rejects', async (t) => {
  const files = tempDir(t);
  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: false, shouldMonitorSPI: false });
  const closed = await freePort();
  const token = '{00000000-0000-0000-0000-000000000001}';
  // A server that cannot be reached prints no progress; the details say why.
  for (const [port, why] of [[closed, /^Couldn't connect socket\. Err: Connection refused/],
                             ['abc', /^Couldn't get service info on:abc\. Err: /]])
    await assert.rejects(manager.addMockServerSession({ address: '127.0.0.1', port, session: token }),
                         { message: 'Failed to start mock client.', details: why }, String(port));
  const numeric = path.join(files, 'numeric.json');
  fs.writeFileSync(numeric, JSON.stringify({ address: '127.0.0.1', port: 55555, session: token }));
  await assert.rejects(manager.addMockServerSession(numeric), { message: /^Failed to parse config file. / });
  await assert.rejects(manager.addMockServerSession(path.join(files, 'missing.json')),
                       { message: /^Failed to parse config file. / });
  fs.writeFileSync(path.join(files, 'bad.json'), '{ not json');
  await assert.rejects(manager.addMockServerSession(path.join(files, 'bad.json')),
                       { message: /^Failed to parse config file. / });
});

// A start still waiting for a pool thread when cleanUp comes, one waiting
// behind another start, and one already waiting for a server that never
// answers: cleanUp rejects each at once, and none that was still waiting
// connects.
for (const when of ['still queued', 'behind another start', 'in progress']) {
  test(`cleanUp rejects a session start ${when}`, async (t) => {
    const files = tempDir(t);
    const connections = [];
    const silent = net.createServer((socket) => connections.push(socket));
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    t.after(() => {
      for (const socket of connections) socket.destroy();
      silent.close();
    });
    const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: false, shouldMonitorSPI: false });
    // Every thread of libuv's pool opens a FIFO nobody writes to yet.
    const fifos = [];
    const release = async () => {
      for (const { fifo, opened } of fifos.splice(0)) {
        fs.closeSync(fs.openSync(fifo, 'w'));
        await (await opened).close();
      }
    };
    // Released also when the test fails: a pool thread still blocked would
    // keep the test file from ending.
    t.after(release);
    if (when === 'still queued') {
      for (let i = 0; i < Number(process.env.UV_THREADPOOL_SIZE || 4); ++i) {
        const fifo = path.join(files, `fifo${i}`);
        execFileSync('mkfifo', [fifo]);
        fifos.push({ fifo, opened: fs.promises.open(fifo, 'r') });
      }
    }
    const session = { address: '127.0.0.1', port: silent.address().port,
                      session: '{00000000-0000-0000-0000-000000000001}' };
    const first = when === 'behind another start' ? manager.addMockServerSession(session).catch(() => null) : null;
    if (first) await waitFor(() => connections.length === 1, 5000, 'the first start\'s connection');
    const start = manager.addMockServerSession(session);
    if (when === 'in progress') await waitFor(() => connections.length === 1, 5000, 'the start\'s connection');
    manager.cleanUp();
    let settled = false;
    start.catch(() => null).then(() => { settled = true; });
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(settled, true, 'settled right after cleanUp');
    await assert.rejects(start, { message: 'Failed to start mock client.', details: 'The device manager was cleaned up.' });
    await release();
    // The first start (also rejected) goes on until its reads give up,
    // about 300 ms.
    await new Promise((resolve) => setTimeout(resolve, first ? 1500 : 200));
    assert.equal(connections.length, when === 'still queued' ? 0 : 1);
  });
}
