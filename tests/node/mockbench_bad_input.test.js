'use strict';
// Input from outside: servers that are not there, stop or answer garbage;
// configuration, session, resource and bubble-location files that are
// missing, huge, malformed or of the wrong type; arguments of the wrong
// type. Each gives its Error within a bound, never a crash.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { test } = require('node:test');
const { tempDir, serverCopy, startKelmock, ended, misbehavingServer, REPLY_WAIT_NS, garbageReadings, thrown,
        newManager, pausingProxy } = require('./helpers');

test('servers that stay silent, answer garbage or hang up', async (t) => {
  // The garbage is missed only where it may have come after the client's
  // wait for it (garbageReadings).
  const cases = [['silent', 'ReceiveFailed'], ['garbage', 'InvalidSignature'], ['hangup', 'ReceiveFailed']];
  for (const [mode, error] of cases) {
    const server = await misbehavingServer(t, mode);
    const manager = newManager('/nowhere');
    const config = { address: '127.0.0.1', port: String(server.port) };
    const called = process.hrtime.bigint();
    const { type, message } = thrown(() => manager.connectToServer(config));
    const returned = process.hrtime.bigint();
    const errors = mode === 'garbage'
      ? garbageReadings(await server.answered(), called, returned) : [error];
    assert.equal(type, 'TypeError', mode);
    assert.ok(errors.map((e) => `Connection initialization message failed. Error: ${e}`).includes(message),
              `${mode}: ${message}, expected one of [${errors}]`);
    // A silent server is given up once the wait for a late reply is over too,
    // and soon after it, with room for a busy machine.
    const took = `${mode}: ${(returned - called) / 1000000n} ms`;
    if (mode === 'silent') assert.ok(returned - called >= REPLY_WAIT_NS, took);
    assert.ok(returned - called < REPLY_WAIT_NS + 5000n * 1000000n, took);
    // The guard lets the methods through; they fail in the client.
    assert.equal(thrown(() => manager.listSessions()).message.startsWith('Enumerate sessions failed. Error: '),
                 true, mode);
  }
});

test('a server whose replies come 400 ms late, after the protocol\'s wait, is answered', async (t) => {
  const server = await misbehavingServer(t, 'late');
  const manager = newManager('/nowhere');
  const called = process.hrtime.bigint();
  assert.equal(manager.connectToServer({ address: '127.0.0.1', port: String(server.port) }), null);
  assert.deepEqual(manager.listSessions(), []);
  assert.ok(process.hrtime.bigint() - called >= 800n * 1000000n);
});

// A device creation whose request reaches a kelmock that stops right then
// (SIGSTOP as its bytes arrive, SIGCONT 1.5 s later, past the 300 ms the
// protocol waits): the call waits for the late reply on the same connection
// and sends nothing more meanwhile, so it returns the device it made, and
// the server holds that one device.
test('a creation whose request meets a stalled kelmock returns its device, made once', async (t) => {
  const dir = serverCopy(t);
  const { child, port } = await startKelmock(t, dir);
  t.after(() => child.kill('SIGCONT'));
  // The creation's command, its payload's length and its payload, 24 bytes
  // into its request.
  const creation = Buffer.concat([Buffer.from([2, 0, 0, 0, 13, 0, 0, 0]), Buffer.from('krn160\\2.3.4\0')]);
  const proxy = await pausingProxy(t, port, child.pid, creation, 24, 1500);
  const manager = newManager(dir);
  manager.connectToServer({ address: '127.0.0.1', port: String(proxy.port) });
  assert.equal(manager.openSession(manager.createSession()), true);
  await proxy.arm();
  const device = manager.createDevice({ productType: 'krn160', firmwareVersion: '2.3.4' });
  assert.equal(await proxy.line('resumed'), 'resumed held', 'the bench sent more while it waited');
  assert.deepEqual(proxy.lines().filter((l) => l === 'passed'), ['passed']);
  assert.equal(device.info().type, 'krn160');
  assert.equal(manager.listDevices().length, 1);
});

test('a server that stops mid-session fails each call at once', async (t) => {
  const dir = serverCopy(t);
  const { child, port } = await startKelmock(t, dir);
  const manager = newManager(dir);
  manager.connectToServer({ address: '127.0.0.1', port });
  const token = manager.createSession();
  manager.openSession(token);
  const device = manager.createDevice({ product: 'krn120' });
  child.kill('SIGKILL');
  assert.ok(await ended(child));
  const started = Date.now();
  assert.deepEqual(thrown(() => manager.listDevices()),
                   { type: 'Error', message: 'Enumerate devices failed. Error: SendFailed\n' });
  assert.deepEqual(thrown(() => device.connect()),
                   { type: 'Error', message: 'Plug (connect) failed. Error: SendFailed\n' });
  assert.deepEqual(thrown(() => device.factoryReset()),
                   { type: 'Error', message: 'Factory Reset failed. Error: SendFailed\n' });
  assert.equal(manager.closeSession(), false);
  assert.ok(Date.now() - started < 2000);
});

test('files from outside give their errors', async (t) => {
  const dir = serverCopy(t);
  const files = tempDir(t);
  const { port } = await startKelmock(t, dir);
  const manager = newManager(dir);
  manager.connectToServer({ address: '127.0.0.1', port });
  manager.openSession(manager.createSession());
  const device = manager.createDevice({ productType: 'krn160' });
  const write = (name, text) => {
    fs.writeFileSync(path.join(files, name), text);
    return path.join(files, name);
  };
  const huge = path.join(files, 'huge');
  fs.writeFileSync(huge, '');
  fs.truncateSync(huge, 64 * 1024 * 1024 + 1);  // sparse

  const parse = 'Error trying to parse the file passed: \n';
  const config = [
    ['', `${parse}Invalid json file path.\n`],
    [path.join(files, 'none.json'), `${parse}Json file doesn't exist.\n`],
    [files, `${parse}Json file doesn't exist.\n`],
    [huge, `${parse}Json file is too large.\n`],
    [write('bad.json', '{"product": '), `${parse}[json.exception.parse_error.101] parse error at line 1, ` +
      "column 13: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal\n"],
    [write('deep.json', '['.repeat(100000)), `${parse}[json.exception.parse_error.101] parse error: nesting ` +
      'deeper than 256 levels\n'],
    [write('typed.json', '{"productType": ["krn160"]}'),
     `${parse}[json.exception.type_error.302] type must be string, but is array\n`],
    [write('array.json', '[]'), "Expected a config object that has 'product' or 'productType' as a key."],
  ];
  for (const [file, message] of config)
    assert.deepEqual(thrown(() => manager.createDevice(file)), { type: 'Error', message }, file);

  const bubble = 'Set Bubble File Path failed. \n';
  const bubbles = [
    [path.join(files, 'none.json'), `${bubble}Invalid bubble locations file.\n`],
    [huge, `${bubble}Invalid bubble locations file.\n`],
    [write('b1.json', '{bad'), `${bubble}Invalid bubble locations file.\n`],
    [write('b2.json', '{"bubbleLocations":[{"x":1,"y":2,"z":3,"bp_level_smooth":4,"bp_level_raw":5,' +
      '"bp_noise":"yes"}]}'), `${bubble}[json.exception.type_error.302] type must be boolean, but is string\n`],
  ];
  for (const [file, message] of bubbles)
    assert.deepEqual(thrown(() => device.setBubbleFile(file)), { type: 'Error', message }, file);
  for (const file of [path.join(files, 'none.bin'), huge, files, ''])
    assert.deepEqual(thrown(() => device.setAudioFile(file)),
                     { type: 'Error', message: 'Set Audio File Path failed. \nInvalid audio file.\n' }, file);

  // Nothing is overwritten without force.
  const kept = write('kept.json', 'kept');
  assert.deepEqual(thrown(() => manager.saveSession(kept)),
                   { type: 'Error', message: 'Session config file already exists.' });
  assert.deepEqual(thrown(() => manager.saveSession(kept, 'yes')),
                   { type: 'Error', message: 'A boolean was expected' });
  assert.deepEqual(thrown(() => device.save(kept)),
                   { type: 'Error', message: 'Device configuration file already exists. [try -f]' });
  assert.equal(fs.readFileSync(kept, 'utf8'), 'kept');
  assert.deepEqual(thrown(() => device.save(files, true)),
                   { type: 'Error', message: `Device configuration file could not be written: ${files}\n` });
  assert.deepEqual(thrown(() => manager.saveSession(path.join(files, 'no', 'dir.json'))),
                   { type: 'Error',
                     message: `Session config file could not be written: ${path.join(files, 'no', 'dir.json')}` });
  // A path holding a NUL names another file: refused, nothing written.
  assert.deepEqual(thrown(() => manager.saveSession(path.join(files, 'n\0ul.json'))),
                   { type: 'Error', message: 'Session config file could not be written: the path holds a NUL.' });
  assert.deepEqual(thrown(() => device.save(path.join(files, 'n\0ul.json'))),
                   { type: 'Error',
                     message: 'Device configuration file could not be written: the path holds a NUL.\n' });
  assert.ok(!fs.existsSync(path.join(files, 'n')));
  // The device is usable after all of these.
  assert.equal(device.info().type, 'krn160');
});

test('arguments of the wrong type', async (t) => {
  const dir = serverCopy(t);
  const { port } = await startKelmock(t, dir);
  const manager = newManager(dir);
  manager.connectToServer({ address: '127.0.0.1', port });
  const create = 'CreateDevice expect either a string to a JSON file or a config object as its argument.';
  const noProduct = "Expected a config object that has 'product' or 'productType' as a key.";
  const cases = [
    [() => manager.openSession(5), 'Expected a string as the first argument.'],
    [() => manager.deleteSession(), 'Expected a string as the first argument.'],
    [() => manager.saveSession({}), 'Expected a string as the first argument.'],
    [() => manager.createDevice(), create],
    [() => manager.createDevice('a.json', {}), create],
    [() => manager.createDevice(5), create],
    [() => manager.getDevice(5), 'Expected a device GUID string as the first argument.'],
    [() => manager.deleteDevice('{00000000-0000-0000-0000-000000000000}', 1),
     'Expected a device GUID string as the only argument.'],
  ];
  for (const [fn, message] of cases) assert.deepEqual(thrown(fn), { type: 'Error', message });
  assert.equal(manager.openSession('abc'), false, 'printed, not thrown');
  assert.equal(manager.deleteSession('abc'), false);

  manager.openSession(manager.createSession());
  const objects = [
    [{ firmwareVersion: '1' }, noProduct],
    [{ product: 5 }, 'A string was expected'],
    [{ productType: 'krn160', firmwareBuildType: 1 }, 'A string was expected'],
    [{ product: 'nosuch' }, 'Create device failed. Error: CreateDeviceFailed\n'],
    [{ state: 5, type: 5 }, 'Create device from json failed. Error: CreateDeviceFailed\n'],
  ];
  for (const [config, message] of objects)
    assert.deepEqual(thrown(() => manager.createDevice(config)), { type: 'Error', message }, JSON.stringify(config));
  // JSON.stringify's own failure reaches the caller as it is.
  assert.equal(thrown(() => manager.createDevice({ state: 1n })).type, 'TypeError');
  const device = manager.createDevice({ productType: 'krn160', firmwareBuildType: 'release' });
  for (const fn of [() => device.save(), () => device.save(42)])
    assert.deepEqual(thrown(fn), { type: 'Error', message: 'Expected a file path string as the first argument.' });
  for (const fn of [() => device.setAudioFile(), () => device.setBubbleFile(1)])
    assert.deepEqual(thrown(fn), { type: 'Error', message: 'Expected a path to the file.' });
});

test('a huge text that is no session token is printed escaped and bounded', async (t) => {
  const dir = serverCopy(t);
  const { port } = await startKelmock(t, dir);
  // In a process of its own, whose standard output (where the line goes) is
  // read here.
  const script = `
    const mb = require(${JSON.stringify(path.join(__dirname, '..', '..', 'lib', 'mockbench.js'))});
    const manager = new mb.WrappedBexlonMockManager(require('node:child_process').spawn,
                                                     ${JSON.stringify(dir)}, 'kelmock');
    manager.connectToServer({ address: '127.0.0.1', port: ${JSON.stringify(port)} });
    const opened = manager.openSession('tok\\0en' + 'x'.repeat(10 * 1024 * 1024));
    process.stdout.write('opened: ' + opened + '\\n');`;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  let printed = '';
  child.stdout.on('data', (chunk) => { printed += chunk; });
  assert.ok(await ended(child, 120000));
  assert.equal(child.exitCode, 0);
  assert.ok(printed.length < 4096, `${printed.length} bytes printed`);
  const line = printed.split('\n').find((l) => l.startsWith('GetMockUuidFromString.'));
  assert.equal(line, 'GetMockUuidFromString. -2147221005 not a proper token tok\\x00en' + 'x'.repeat(503) +
                     `... (${10 * 1024 * 1024 - 503} more bytes)`);
  assert.ok(printed.endsWith('opened: false\n'));
});
