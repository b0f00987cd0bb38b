'use strict';
// Mock device files: generated through the manager, watched in a mock
// directory, and used as devices: identity, hardware, USB speed, reads and
// writes with their errors, what a cleaned-up device does, a restart cut
// short, and one that cannot go ahead; the directory a path stands for, and
// its removal by any spelling.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { hl, sim, tempDir, newManager, waitFor, mockFile, deviceOfType, thrown, returnedTypeError } =
  require('./hostlink_helpers');

const USAGE = "GenerateMockDeviceFile requires BexlonMockDeviceArgs: \n\t{productType: {'krn120'|'krn150'|" +
  "'vyc70'|'krn160'|'krn190'|'generic-uvc'}, \n\t\tfirmwareVersion: string ('major.minor.build'), \n\t\t" +
  "firmwareBuildType: {'development'|'release'|'manufacturing'}, \n\t\tpath: string, (full path to the file " +
  'to be created)\n\t\t[productId]: number (optionally force a product id) \n\t}';

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

test('generateMockDeviceFile writes the product asked for and settles a second later', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  const rows = [
    // productType, file name, extra, expected type
    ['krn120', 'a.json', {}, 'krn120'],
    ['krn150', 'b.json', { pid: 77 }, 'krn150'],
    ['dual-krn', 'dual-c.json', {}, 'dual-krn'],
    ['krn160', 'krn160-d.json', {}, 'krn160'],
    ['morlindSP', 'f.json', {}, 'ZEP_AudioBar'],
    ['morlind-MP', 'g.json', {}, 'ZEP_MicPod'],
  ];
  for (const [productType, name, extra, type] of rows) {
    const started = Date.now();
    const file = await mockFile(manager, dir, productType, name, extra);
    assert.ok(Date.now() - started >= 900, 'the promise settles about a second later');
    const document = readJson(file);
    assert.equal(document.type, type, productType);
    assert.equal(document.state.firmwareVersion, '1.2.3');
  }
  // A generic camera takes the product id given, else the manager's next.
  const camera = readJson(await mockFile(manager, dir, 'generic-uvc', 'Cam-e.json', { pid: 0x825 }));
  assert.deepEqual([camera.type, camera.state.pid], ['generic-uvc', '2085']);
  const chosen = readJson(await mockFile(manager, dir, 'generic-uvc', 'Cam-f.json'));
  assert.ok(Number(chosen.state.pid) > 32, 'a chosen id lies above the counter start');
  // Fewer than three numbers are filled with zeros.
  const short = path.join(dir, 'short.json');
  await manager.generateMockDeviceFile({ productType: 'krn120', firmwareVersion: '4', firmwareBuildType:
                                         'development', path: short });
  assert.equal(readJson(short).state.firmwareVersion, '4.0.0');
  assert.equal(readJson(short).buildType, 'development');
  // A file that is not written rejects instead of reporting success.
  await assert.rejects(manager.generateMockDeviceFile({ productType: 'krn120', firmwareVersion: '1.0.0',
                                                        firmwareBuildType: 'release', path: short }),
                       { message: 'The mock device file was not written.' });
});

test('generateMockDeviceFile refuses a path holding a NUL and writes nothing', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  for (const name of ['n\0ul.json', 'x.json\0.txt'])
    await assert.rejects(manager.generateMockDeviceFile({ productType: 'krn120', firmwareVersion: '1.0.0',
                                                          firmwareBuildType: 'release', path: path.join(dir, name) }),
                         { message: 'The mock device file was not written.' }, JSON.stringify(name));
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('generateMockDeviceFile returns the usage TypeError for a misused argument object', (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t, false);
  const good = { productType: 'krn120', firmwareVersion: '1.2.3', firmwareBuildType: 'release' };
  for (const args of [undefined, 'krn120', { ...good }, { ...good, productType: 'krn999', path: 'x.json' },
                      { ...good, firmwareBuildType: 'beta', path: 'x.json' },
                      { ...good, firmwareVersion: '1.a.3', path: path.join(dir, 'v.json') },
                      { ...good, productType: 'generic-uvc', pid: -5, path: path.join(dir, 'n.json') },
                      { ...good, productType: 'generic-uvc', pid: 2.5, path: path.join(dir, 'f.json') }])
    assert.equal(returnedTypeError(manager.generateMockDeviceFile(args)), USAGE, JSON.stringify(args));
  assert.deepEqual(fs.readdirSync(dir), [], 'nothing was written');
});

test('generateMockDeviceFile writes a product whose id the manager chooses before initialize and after cleanUp',
     async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t, false);
  const rows = [['generic-uvc', 'Cam-a.json', 'generic-uvc'], ['morlind', 'hub-2-1-x.json', 'ZEP_SystemHub'],
                ['morlindSP', 'room-SP.json', 'ZEP_AudioBar']];
  const cameraIds = [];
  for (const when of ['before', 'after']) {
    if (when === 'after') {
      manager.initialize({ shouldMonitorFile: false, shouldMonitorUsb: false, shouldMonitorSPI: false });
      manager.cleanUp();
    }
    // Written as each call returns, in the order of the calls.
    const files = await Promise.all(rows.map(([productType, name]) => mockFile(manager, dir, productType,
                                                                                `${when}-${name}`)));
    rows.forEach(([productType, , type], i) => {
      const document = readJson(files[i]);
      assert.equal(document.type, type, `${when}: ${productType}`);
      if (type === 'generic-uvc') cameraIds.push(document.state.pid);
    });
  }
  // The manager object's own ids, one count whatever its state (each ZEP file takes one too).
  assert.deepEqual(cameraIds, ['33', '36']);
});

test('mock files become devices with their identity, hardware and USB speed', async (t) => {
  const dir = tempDir(t);
  const { manager, events } = newManager(t);
  await mockFile(manager, dir, 'krn160', 'room.json');
  await mockFile(manager, dir, 'morlind', 'hub-2-2-a.json');
  await mockFile(manager, dir, 'krn120', 'small.json');
  await mockFile(manager, dir, 'generic-uvc', 'Cam-x.json', { pid: 0x825 });
  assert.equal(await manager.addMockDirectory(dir), null);
  assert.equal(await manager.addMockDirectory(path.join(dir, 'no', 'such', 'dir')), null);
  const bar = await deviceOfType(manager, 'krn190');
  const hub = await deviceOfType(manager, 'ZEP');
  const small = await deviceOfType(manager, 'krn120');
  await waitFor(() => events.length >= 1, 5000, 'a device-list-change event');
  assert.ok(events.every((list) => list.every((d) => d instanceof hl.WrappedBexlonDevice)));

  assert.equal(bar.getDeviceType(), 'krn190', 'three named components');
  assert.equal(bar.getFirmwareVersion(), '1.2.3');
  assert.equal(bar.getFirmwareBuildType(), 'release');
  assert.equal(bar.isConnected(), true);
  assert.equal(bar.isUpdatingFirmware(), false);
  assert.equal(bar.getSystemUsbSpeed(), 3);
  assert.equal(bar.connection(), bar.connection());
  assert.equal(bar.status(), bar.status());
  assert.equal(manager.getDevice(bar.getDeviceId()), bar);
  assert.equal(manager.getDevice(bar.getDeviceId().toLowerCase()), null);

  const hardware = bar.getHardware();
  assert.deepEqual(hardware.map((h) => [h.hardwareType, h.hardwareIdentifierType, h.portNumber]),
                   [['BridgeBox2', 'serialNumber', undefined], ['Bar', 'macAddress', 1], ['Bar', 'macAddress', 2]]);
  assert.deepEqual(Object.keys(hardware[1]), ['hardwareIdentifier', 'hardwareIdentifierType', 'hardwareType',
                                              'deviceId', 'model', 'macAddress', 'portNumber']);
  assert.equal(hardware[1].macAddress, readJson(path.join(dir, 'room.json')).state.barAddressPrimary.toUpperCase());
  assert.deepEqual(hub.getHardware().map((h) => [h.hardwareType, h.portNumber]),
                   [['ZEP_SystemHub', undefined], ['ZEP_AudioBar', 1], ['ZEP_AudioBar', 2], ['ZEP_MicPod', 5],
                    ['ZEP_MicPod', 6]]);
  assert.equal(hub.getDeviceType(), 'ZEP');
  assert.equal(small.getDeviceType(), 'krn120');
  assert.equal(thrown(() => small.getGenericCameraInfo()).type, 'SyntaxError');
  assert.deepEqual(thrown(() => small.powerCycle()),
                   { type: 'Error', message: 'Only Zarveth supports this feature at the present time.' });
  assert.equal(manager.getDefaultDevice() instanceof hl.WrappedBexlonDevice, true);

  // A generic camera's mock file is offered, and a device once managed.
  const offered = await waitFor(() => manager.getGenericUvcProducts().find((p) => p.pid === 0x825), 5000, 'offer');
  assert.deepEqual(offered, { vid: 0x5C93, pid: 0x825, name: 'Cam' });
  manager.addManagedUvcProducts([{ vid: offered.vid, pid: offered.pid }]);
  const camera = await deviceOfType(manager, 'generic-uvc');
  const info = camera.getGenericCameraInfo();
  assert.deepEqual(Object.keys(info), ['friendlyName', 'pid', 'vid']);
  // Taken up, the file is reset to the camera's defaults, which keep the ids it was made with: the description
  // gives them, and the camera is still the managed product, not a new one to offer.
  const cameraFile = path.join(dir, 'Cam-x.json');
  await waitFor(() => readJson(cameraFile).serialNumber, 5000, 'the file reset to its defaults');
  assert.deepEqual([readJson(cameraFile).state.vid, readJson(cameraFile).state.pid], ['23699', '2085']);
  assert.deepEqual(camera.getGenericCameraInfo(), { friendlyName: 'Mock camera', pid: 0x825, vid: 0x5C93 });
  assert.deepEqual(manager.getGenericUvcProducts(), []);
});

test('JSON files that describe no device do not hold up a good one listed after them', async (t) => {
  // Each would cost the manager's job thread about a second if the manager
  // waited for its channels; they come first in name order. Three of each:
  // held up, the good one would come after 24 s, twice the bound that leaves
  // a busy machine room.
  const dir = tempDir(t);
  const junk = ['null', '[]', '7', '"krn120"', 'true', '{"a": 1}', '{"type": "krn999"}', '[{"type": "krn120"}]'];
  [...junk, ...junk, ...junk].forEach((text, i) => fs.writeFileSync(path.join(dir, `a-${100 + i}.json`), text));
  const { manager } = newManager(t);
  await mockFile(manager, dir, 'krn120', 'z-good.json');
  const started = Date.now();
  await manager.addMockDirectory(dir);
  const good = await waitFor(() => manager.getDevices().find((d) => d.getDeviceType() === 'krn120'), 30000,
                             'the good one');
  const elapsed = Date.now() - started;
  assert.ok(elapsed < 12000, `listed after ${elapsed} ms`);
  assert.deepEqual(manager.getDevices(), [good]);
});

test('mock files of any name up to 255 bytes become devices whose sets are saved', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  // Names of these many bytes, and names beyond ASCII.
  const names = [170, 180, 213, 240, 255].map((bytes) => `${bytes}-`.padEnd(bytes - 5, 'n') + '.json');
  names.push('salle-à-manger.json', '会'.repeat(83) + '.json');
  await Promise.all(names.map((name) => mockFile(manager, dir, 'krn160', name)));
  // Names that are not UTF-8, which differ only in such a byte.
  const files = names.map((name) => Buffer.from(path.join(dir, name)));
  for (const [i, bytes] of [[0xE9, 0xFF], [0xE8, 0xFF]].entries()) {
    const file = Buffer.concat([Buffer.from(dir + path.sep), Buffer.from(bytes), Buffer.from('.json')]);
    fs.writeFileSync(file, JSON.stringify({ ...readJson(files[0]), serialNumber: `NOT-UTF8-${i}` }));
    files.push(file);
  }
  await manager.addMockDirectory(dir);
  const devices = await waitFor(() => manager.getDevices().length === files.length && manager.getDevices(),
                                20000, `${files.length} devices`);
  for (const file of files) {
    const name = path.basename(file.toString('latin1'));
    const device = devices.find((d) => d.getDeviceId() === readJson(file).serialNumber);
    assert.ok(device, `${name.length} bytes: listed`);
    assert.equal(await device.set('speaker_bass_level', 42), 'success', `${name.length} bytes`);
    assert.equal(readJson(file).state.speakerBassLevel, '42');
  }
  const left = (list) => list.map((file) => path.basename(file.toString('latin1'))).sort();
  assert.deepEqual(left(fs.readdirSync(dir, { encoding: 'buffer' })), left(files), 'nothing left beside them');
});

test('get and set on a mock device: values, refusals and argument errors', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  await mockFile(manager, dir, 'krn160', 'rw.json');
  await manager.addMockDirectory(dir);
  const device = await deviceOfType(manager, 'krn190');

  assert.deepEqual(await device.get('speaker_volume'), { number: 13 });
  assert.deepEqual(await device.get('device_status'), {
    string: '0x01 0x20 0x20 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x03 0x00 0x00 0x20 0x00 0x00 ' });
  const geometry = (await device.get('geometry_info')).geometry;
  assert.ok(['SOUTH', 'EAST', 'NORTH', 'WEST'].includes(geometry.bar1_to_bar0_orientation));
  assert.equal(Object.keys(geometry).length, 13);
  const rejection = await device.get('no_such_property').then(() => assert.fail('resolved'), (e) => e);
  assert.equal(typeof rejection, 'string', 'get rejects with a plain string');

  for (const args of [[], ['a', 'b'], [5]])
    assert.deepEqual(thrown(() => device.get(...args)), { type: 'TypeError', message:
      `GetProperty expects one string argument for the name of the property. Instead received: ${args.length} arguments.` });

  const first = 'SetProperty expects the first argument to be a string representing the property name and the ' +
                'second argument to represent the desired value.';
  const name = 'SetProperty expects the first argument to be a string representing the property name.';
  const value = 'SetProperty expects the second argument to be either a string, a integer, an array of integers ' +
                'representing the desired value, or an NodeJS Date Object.';
  for (const [args, message] of [[['speaker_volume'], first], [['a', 1, 2], first], [[1, 2], name],
                                 [['speaker_volume', true], value], [['speaker_volume', {}], value],
                                 [['speaker_volume', null], value]])
    assert.equal(returnedTypeError(device.set(...args)), message, JSON.stringify(args));

  const commands = device.getCommands();
  assert.deepEqual(commands.speaker_volume, { readable: true, writable: false, readonly: true, writeonly: false,
                                             commandname: 'speaker_volume' });
  assert.deepEqual(commands.devadmin_reset, { min: 0, max: 3, step: 1,
                                              valuemap: { 0: 'soft', 1: 'hard', 2: 'factory', 3: 'config' },
                                              readable: false, writable: true, readonly: false, writeonly: true,
                                              commandname: 'devadmin_reset' });
  assert.deepEqual(Object.keys(commands.echo_reduction_level.valuemap), ['0', '1', '2']);
  for (const name of Object.keys(commands)) assert.equal(device.hasCommand(name), true, name);
  assert.equal(device.hasCommand('Speaker_volume'), false, 'names are compared exactly');
  assert.equal(device.hasCommand('no_such_property'), false);
  for (const args of [[], [5], ['a', 'b']])
    assert.equal(returnedTypeError(device.hasCommand(...args)),
                 'HasCommand expects a single argument to be a string representing the command name.');

  assert.deepEqual(await device.get('echo_reduction_level'), { number: 1, string: 'Medium' });
  assert.equal(await device.set('echo_reduction_level', 'High'), 'success', 'a value name');
  assert.deepEqual(await device.get('echo_reduction_level'), { number: 2, string: 'High' });
  // A text the kit refuses before any write: the details say why, joined to
  // the refusal's empty message.
  for (const [name, text, details] of [
    ['echo_reduction_level', '', 'An empty text is not a value of echo_reduction_level: '],
    ['speaker_bass_level', '', 'An empty text is not a value of speaker_bass_level: '],
    ['no_such_property', 'x', 'no_such_property is not a command of this device: '],
  ])
    await assert.rejects(device.set(name, text), { message: 'Failed to set value.', code: 417, details });
  assert.equal(await device.set('speaker_bass_level', 20), 'success');
  assert.deepEqual(await device.get('speaker_bass_level'), { number: 20 });
  assert.equal(await device.set('speaker_bass_level', 7.9), 'success', 'a fraction is dropped');
  assert.deepEqual(await device.get('speaker_bass_level'), { number: 7 });
  const refused = await device.set('speaker_volume', 5).then(() => assert.fail('resolved'), (e) => e);
  assert.ok(refused instanceof Error);
  assert.equal(refused.message, 'Failed to set value.');
  assert.equal(typeof refused.code, 'number');
  assert.match(refused.details, /: /);
  assert.deepEqual(Object.keys(refused), ['code', 'details']);
  // The details text, ": ", then the message text.
  const bounded = await device.set('speaker_bass_level', 1000).then(() => assert.fail('resolved'), (e) => e);
  assert.deepEqual({ message: bounded.message, code: bounded.code, details: bounded.details },
                   { message: 'Failed to set value.', code: 417,
                     details: 'Command: speaker_bass_level: BoundedValueException: !(0<=1000<=100)' });

  assert.equal(device.powerCycle(), null, 'a mock KRN160 resets itself');
  assert.equal(thrown(() => device.setSystemUsbSpeed()).message,
               'SetUsbSpeedWorker value setting error: A number was expected type: 0');
  for (const [args, message] of [[['2'], 'A number was expected type: 0'], [['2', 'x'], 'A number was expected type: 4']])
    assert.equal(thrown(() => device.setSystemUsbSpeed(...args)).message, `SetUsbSpeedWorker value setting error: ${message}`);
});

test('set throws an Error for a value it cannot convert and returns a TypeError for one of another kind, ' +
     'whatever the property, and writes nothing', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  const barFile = await mockFile(manager, dir, 'krn160', 'bar.json', { firmwareVersion: '2.3.4' });
  const hubFile = await mockFile(manager, dir, 'morlind', 'hub-1-0-a.json');
  await manager.addMockDirectory(dir);
  const bar = await deviceOfType(manager, 'krn190');
  const hub = await deviceOfType(manager, 'ZEP');
  const before = [fs.readFileSync(barFile, 'utf8'), fs.readFileSync(hubFile, 'utf8')];

  // How set(name, value) ends: thrown, or returned.
  const outcome = (device, name, value) => {
    try {
      const result = device.set(name, value);
      if (result && typeof result.catch === 'function') result.catch(() => null);
      return { returned: result && result.constructor.name, message: result && result.message };
    } catch (e) {
      return { threw: e.constructor.name, message: e.message };
    }
  };
  const cannot = (reason) => ({ threw: 'Error', message: `SetPropertyWorker value setting error: ${reason}` });
  const kind = { returned: 'TypeError', message: 'SetProperty expects the second argument to be either a string, ' +
                 'a integer, an array of integers representing the desired value, or an NodeJS Date Object.' };
  const unreadable = (thrown) => Object.defineProperty([1, 2], 1, { get() { throw thrown; } });
  const wrong = [
    [[], cannot('At least one number was expected')],
    [['a'], cannot('A number was expected')],
    [[1, {}], cannot('A number was expected')],
    [[1, , 3], cannot('A number was expected')],  // eslint-disable-line no-sparse-arrays
    [[1, 2n], cannot('A number was expected')],
    [[null], cannot('A number was expected')],
    [[new Number(1)], cannot('A number was expected')],
    // Fails at its first hole: nothing is made for its length.
    [new Array(2 ** 32 - 1), cannot('A number was expected')],
    [unreadable(new RangeError('not readable')), cannot('not readable')],
    [unreadable('not readable'), cannot('not readable')],
    [new Date(NaN), cannot('Invalid Date')],
    [true, kind], [null, kind], [undefined, kind], [{}, kind], [5n, kind], [Symbol('s'), kind], [new Number(5), kind],
  ];
  const properties = [[bar, 'speaker_bass_level'], [bar, 'room_dimensions'], [bar, 'echo_reduction_level'],
                      [hub, 'real_time_clock']];
  for (const [device, name] of properties) {
    for (const [row, [value, expected]] of wrong.entries())
      assert.deepEqual(outcome(device, name, value), expected, `${name}, row ${row}`);
  }
  // Nothing was written, and the devices take a good value as before.
  assert.deepEqual([fs.readFileSync(barFile, 'utf8'), fs.readFileSync(hubFile, 'utf8')], before);
  assert.equal(await bar.set('speaker_bass_level', [21]), 'success');
  assert.deepEqual(await bar.get('speaker_bass_level'), { number: 21 });
});

test('refused names are quoted whole but bounded, and an unsaved set says why', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  const file = await mockFile(manager, dir, 'krn160', 'ro.json');
  await manager.addMockDirectory(dir);
  const device = await deviceOfType(manager, 'krn190');

  const unknown = ' is not a command name that has been registered with the Bexlon Device SDK.';
  await assert.rejects(device.get('speaker\0volume'), (e) => e === 'speaker\\x00volume' + unknown);
  const huge = 'n'.repeat(10 * 1024 * 1024);
  await assert.rejects(device.get(huge),
                       (e) => e === 'n'.repeat(512) + '... (10485248 more bytes)' + unknown);
  await assert.rejects(device.set('speaker\0volume', 5),
                       { code: 418, details: 'Command: speaker\\x00volume: speaker\\x00volume' + unknown });

  // A mock file that cannot be saved: the set fails with that reason and the
  // file keeps its value.
  assert.equal(await device.set('speaker_bass_level', 20), 'success');
  fs.chmodSync(file, 0o444);
  await assert.rejects(device.set('speaker_bass_level', 30),
                       { message: 'Failed to set value.', code: 421,
                         details: ': The mock device file could not be saved.' });
  assert.equal(readJson(file).state.speakerBassLevel, '20');
  assert.deepEqual(await device.get('speaker_bass_level'), { number: 20 });
});

test('setSystemUsbSpeed converts any number and lets the command refuse the modes it lacks', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  await mockFile(manager, dir, 'krn160', 'speed.json', { firmwareVersion: '1.8.0' });
  await manager.addMockDirectory(dir);
  const device = await deviceOfType(manager, 'krn190');
  // Converted as ToInt32 does and written less one: the command's bounds
  // (modes 1 and 2) refuse what is left through the promise, like any write.
  for (const speed of [0, 1, -1, 1.5, 4, 2 ** 31, -(2 ** 31), 2 ** 32 + 5, NaN, Infinity]) {
    const refusal = await device.setSystemUsbSpeed(speed).then(() => assert.fail(`${speed} resolved`), (e) => e);
    assert.equal(refusal.message, 'Failed to set value.', String(speed));
    assert.equal(refusal.code, 417, String(speed));
  }
});

test('after cleanUp a device object throws and its pending work settles', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  await mockFile(manager, dir, 'krn160', 'krn160-gone.json');
  await manager.addMockDirectory(dir);
  const device = await deviceOfType(manager, 'krn160');
  // The device answers every read; those still waiting when cleanUp runs
  // end with the clean-up instead.
  const pending = Array.from({ length: 100 }, () => device.get('speaker_volume').then(
    (value) => value, (reason) => reason));
  manager.cleanUp();
  const outcomes = await Promise.all(pending);
  const released = outcomes.filter((o) => o === 'The device was released by cleanUp before it answered.');
  assert.ok(released.length > 0, 'some reads were still waiting');
  for (const outcome of outcomes.filter((o) => !released.includes(o)))
    assert.deepEqual(outcome, { number: 13 });
  for (const method of ['getDeviceId', 'getHardware', 'isConnected', 'getCommands'])
    assert.deepEqual(thrown(() => device[method]()),
                     { type: 'Error', message: "This device object was released by the device manager's cleanUp." });
  manager.initialize();
  await manager.addMockDirectory(dir);
  const again = await deviceOfType(manager, 'krn160');
  assert.notEqual(again, device, 'a new cycle makes new device objects');
});

test('a mock restart cut short by cleanUp or process.exit puts the file back, never over one made again',
     async (t) => {
  const dir = tempDir(t);
  const aside = (file) => path.join(path.dirname(file), `.${path.basename(file)}.rebooting`);
  const names = () => fs.readdirSync(dir).sort();
  // cleanUp in the gap: back at once, not when the 5 s have passed.
  {
    const { manager } = newManager(t);
    const file = await mockFile(manager, dir, 'krn160', 'krn160-r.json');
    await manager.addMockDirectory(dir);
    const device = await deviceOfType(manager, 'krn160');
    assert.equal(device.powerCycle(), null);
    await waitFor(() => fs.existsSync(aside(file)), 10000, 'the restart');
    const text = fs.readFileSync(aside(file), 'utf8');
    const cut = Date.now();
    manager.cleanUp();
    await waitFor(() => fs.existsSync(file), 10000, 'the file back');
    assert.ok(Date.now() - cut < 3000, `back ${Date.now() - cut} ms after cleanUp`);
    assert.equal(fs.readFileSync(file, 'utf8'), text);
    assert.deepEqual(names(), ['krn160-r.json']);
  }
  // A file made at the name during the gap stays; the restarted one is kept
  // beside it, and the restart ends as a failure that says so once the gap
  // has passed.
  {
    const { manager } = newManager(t);
    const file = path.join(dir, 'krn160-r.json');
    await manager.addMockDirectory(dir);
    const device = await deviceOfType(manager, 'krn160');
    const loads = sim.events.recordLoads(device);
    device.powerCycle();
    await waitFor(() => fs.existsSync(aside(file)), 10000, 'the restart');
    fs.writeFileSync(file, 'mine');
    const text = fs.readFileSync(aside(file), 'utf8');
    let seen = [];
    await waitFor(() => (seen = seen.concat(loads())).length > 0, 60000, 'the end of the restart');
    assert.deepEqual(seen, [{ progress: 100, phase: 'failure', message: `Mock file ${file} was made again during ` +
                                `its restart: the restarted file is kept at ${aside(file)}` }]);
    manager.cleanUp();
    assert.equal(fs.readFileSync(file, 'utf8'), 'mine');
    assert.equal(fs.readFileSync(aside(file), 'utf8'), text);
    fs.rmSync(file);
    fs.rmSync(aside(file));
  }
  // process.exit in the gap: the file is back once the process has ended.
  const script = `
    const fs = require('node:fs');
    const hl = require(${JSON.stringify(require.resolve('bexlon-kit/hostlink'))});
    const m = new hl.WrappedBexlonDeviceManager();
    m.initialize();
    const file = ${JSON.stringify(path.join(dir, 'krn160-x.json'))};
    (async () => {
      await m.generateMockDeviceFile({ productType: 'krn160', firmwareVersion: '1.2.3',
                                       firmwareBuildType: 'release', path: file });
      await m.addMockDirectory(${JSON.stringify(dir)});
      let device;
      while (!(device = (m.getDevices() || [])[0])) await new Promise((r) => setTimeout(r, 20));
      device.powerCycle();
      while (!fs.existsSync(${JSON.stringify(aside(path.join(dir, 'krn160-x.json')))}))
        await new Promise((r) => setTimeout(r, 5));
      process.exit(0);
    })();
  `;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(names(), ['krn160-x.json']);
  assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'krn160-x.json'), 'utf8')).type, 'krn160');
});

test('a restart that cannot go ahead ends at once and says why; one that goes ahead answers once the device went away',
     async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  await mockFile(manager, dir, 'generic-uvc', 'Cam-r.json', { pid: 0x826 });
  const keptFile = await mockFile(manager, dir, 'krn160', 'krn160-k.json');
  const freeFile = await mockFile(manager, dir, 'krn190', 'bar-f.json');
  // An earlier restart's copy, kept beside the file (made again during that restart, or restored).
  const keptCopy = path.join(dir, '.krn160-k.json.rebooting');
  fs.copyFileSync(keptFile, keptCopy);
  await manager.addMockDirectory(dir);
  manager.addManagedUvcProducts([{ vid: 0x5C93, pid: 0x826 }]);
  const camera = await deviceOfType(manager, 'generic-uvc');
  const kept = await deviceOfType(manager, 'krn160');
  const free = await deviceOfType(manager, 'krn190');

  const noRestart = 'The device cannot be restarted: the firmware load agent has no way to restart this product.';
  const keptText = `Mock file ${keptFile} cannot restart: an earlier restart's file is kept at ${keptCopy}`;
  const rows = [
    // what, device, the restart, its rejection's code (null: powerCycle returns null), reason, a read after it
    ['a generic camera', camera, (d) => d.set('devadmin_reset', 1), 418, noRestart, 'camera_brightness'],
    ['a kept copy, set', kept, (d) => d.set('devadmin_reset', 'hard'), 434, keptText, 'speaker_volume'],
    ['a kept copy, powerCycle', kept, (d) => d.powerCycle(), null, keptText, 'speaker_volume'],
  ];
  for (const [what, device, restart, code, reason, read] of rows) {
    const loads = sim.events.recordLoads(device);
    let seen;
    if (code === null) {
      // Returned at once: the restart is refused only after the load agent's 1 s pause.
      assert.equal(restart(device), null, what);
      seen = loads();
      assert.deepEqual(seen, [], `${what}: returned before the restart was refused`);
      await waitFor(() => (seen = seen.concat(loads())).length > 0, 30000, `${what}: the refusal`);
    } else {
      await assert.rejects(restart(device), { message: 'Failed to set value.', code, details: `: ${reason}` }, what);
      // Ended before the answer.
      seen = loads();
    }
    // The failure says why, and the device answers.
    assert.deepEqual(seen, [{ progress: 100, phase: 'failure', message: reason }], what);
    assert.equal(device.isUpdatingFirmware(), false, what);
    assert.equal(typeof (await device.get(read)).number, 'number', what);
  }
  assert.ok(fs.existsSync(keptFile) && fs.existsSync(keptCopy), 'neither file moved');

  // A restart that goes ahead is answered as its file goes aside, and the device comes back.
  const connection = [];
  for (const name of ['resetting', 'reconnected']) free.connection().on(name, () => connection.push(name));
  const loads = sim.events.recordLoads(free);
  assert.equal(await free.set('devadmin_reset', 1), 'success');
  assert.equal(fs.existsSync(freeFile), false, 'answered once the file was aside');
  await waitFor(() => connection.includes('reconnected') && !free.isUpdatingFirmware(), 30000, 'the return');
  assert.deepEqual(connection, ['resetting', 'resetting', 'reconnected']);
  assert.deepEqual(loads().map((e) => e.phase), ['complete']);
  assert.deepEqual(await free.get('speaker_volume'), { number: 13 });
});

test('a Date written to the real-time clock becomes its date and time fields', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  await mockFile(manager, dir, 'morlind', 'hub-1-0-a.json');
  await manager.addMockDirectory(dir);
  const hub = await deviceOfType(manager, 'ZEP');
  const started = Date.now();
  assert.equal(await hub.set('real_time_clock', new Date(Date.UTC(2026, 11, 13, 1, 2, 3, 456))), 'success');
  const { string } = await hub.get('real_time_clock');
  // The clock runs on from the time set, in whole seconds: a second boundary
  // may pass between the set and the get.
  const ticks = Math.ceil((Date.now() - started) / 1000);
  const read = Array.from({ length: ticks + 1 }, (_, k) => `2026-12-13 01:02:${String(3 + k).padStart(2, '0')}`);
  assert.ok(read.includes(string), `${string}, ${ticks} s after the set`);
});

test('a ZEP component placement reads back under the names the file and zep_geometry_info give its fields; ' +
     'a byte field out of range is refused and the file kept', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  const file = await mockFile(manager, dir, 'morlind', 'hub-1-1-a.json');
  await manager.addMockDirectory(dir);
  const hub = await deviceOfType(manager, 'ZEP');
  // The values in the order set() takes them: the 4-byte fine value before
  // the gross byte.
  const values = [10, 20, 30, 1, 2, 100, 7, 3, 400, 200];
  const placement = { x: 10, y: 20, z: 30, orientation_to_bar0: 1, mount_type: 2, wall_mount_gross: 7,
                      wall_mount_fine: 100, ceiling_mount_gross: 3, accelerometer: 400, magnetometer: 200 };
  for (const [name, key, component] of [['bar_1_info', 'secondBarInfo', 'bar1'], ['pod_0_info', 'firstPodInfo', 'pod0']]) {
    assert.equal(await hub.set(name, values), 'success', name);
    assert.deepEqual(await hub.get(name), { zep_component_geometry: placement }, name);
    const stored = readJson(file).state[key];
    const geometry = (await hub.get('zep_geometry_info')).zep_geometry_info[component];
    for (const field of ['wall_mount_gross', 'wall_mount_fine', 'ceiling_mount_gross'])
      assert.deepEqual([Number(stored[field]), geometry[field]], [placement[field], placement[field]], `${name} ${field}`);

    const before = fs.readFileSync(file, 'utf8');
    const refused = await hub.set(name, [10, 20, 30, 1, 2, 100, 700, 3, 400, 200])
      .then(() => assert.fail('resolved'), (e) => e);
    assert.deepEqual({ message: refused.message, code: refused.code, details: refused.details },
                     { message: 'Failed to set value.', code: 417,
                       details: `Command: ${name}: BoundedValueException: !(0<=700<=255) - wall_mount_gross is one byte` });
    assert.equal(fs.readFileSync(file, 'utf8'), before, `${name}: the file is kept`);
  }
});

test('a value outside its field, or a list given to a command that takes one value, is refused and the file kept',
     async (t) => {
  const { manager } = newManager(t);
  // Each file in a directory of its own, so that each is listed as itself.
  const made = {};
  for (const [key, productType, name, firmwareBuildType] of [
    ['krn160', 'krn160', 'krn160-a.json', 'release'], ['krn160-mfg', 'krn160', 'krn160-b.json', 'manufacturing'],
    ['bar', 'morlindSP', 'a.json', 'manufacturing']]) {
    const dir = tempDir(t);
    made[key] = await mockFile(manager, dir, productType, name, { firmwareVersion: '2.3.4', firmwareBuildType });
    await manager.addMockDirectory(dir);
  }
  const device = (type, build) => waitFor(() => (manager.getDevices() || []).find(
    (d) => d.getDeviceType() === type && d.getFirmwareBuildType() === build), 10000, `a ${build} ${type}`);
  const krn160 = await device('krn160', 'release');
  const devices = { krn160, 'krn160-mfg': await device('krn160', 'manufacturing'),
                    bar: await device('ZEP_AudioBar', 'manufacturing') };
  const BYTE = (value, field) => `BoundedValueException: !(0<=${value}<=255) - ${field} is one byte`;
  const INT32 = (value, field) =>
    `BoundedValueException: !(-2147483648<=${value}<=2147483647) - ${field} is a 32-bit integer`;
  const ONE_VALUE = 'UnsupportedCommandException: this function has no definition taking a vector of values with ' +
                    'size greater than one.';
  const rows = [
    ['krn160-mfg', 'led_level', [2, 300, 20, 30, 40], 417, `Command: led_level: ${BYTE(300, 'red')}`],
    ['bar', 'mac_address', [0, 17, 34, 51, 68, 256], 417, `Command: mac_address: ${BYTE(256, 'value 5')}`],
    ['krn160', 'second_bar_info', [0, 0, 0, 0, 0, 0, 100, 200, 300, 9], 417,
     'Command: second_bar_info: BoundedValueException: !(0<=9<=3) - bar1_to_bar0_orientation is 0 to 3'],
    // A number that no 32-bit integer holds is refused, not converted to
    // another (2 ** 32 + 44 would write 44), in a field of any width.
    ['krn160-mfg', 'led_level', [2, 2 ** 32 + 44, 20, 30, 40], 417,
     `Command: led_level: ${INT32(2 ** 32 + 44, 'value 1')}`],
    ['krn160', 'second_bar_info', [0, 0, 0, 0, 0, 0, NaN, 200, -Infinity, 3], 417,
     `Command: second_bar_info: ${INT32(NaN, 'value 6')}`],
    // A single number as the one element of an array (2 ** 32 + 20 would
    // write 20).
    ['krn160', 'speaker_bass_level', 2 ** 32 + 20, 417,
     `Command: speaker_bass_level: ${INT32(2 ** 32 + 20, 'value 0')}`],
    ['krn160', 'speaker_bass_level', -Infinity, 417, `Command: speaker_bass_level: ${INT32(-Infinity, 'value 0')}`],
    ['krn160', 'speaker_bass_level', [20, 999], 418, `Command: speaker_bass_level: ${ONE_VALUE}`],
    // A text that names no value is its bytes: two of them are two values.
    ['krn160', 'speaker_bass_level', '20', 418, `Command: speaker_bass_level: ${ONE_VALUE}`],
  ];
  for (const [key, name, value, code, details] of rows) {
    const before = fs.readFileSync(made[key], 'utf8');
    const refused = await devices[key].set(name, value).then(() => assert.fail(`${name} resolved`), (e) => e);
    assert.deepEqual({ message: refused.message, code: refused.code, details: refused.details },
                     { message: 'Failed to set value.', code, details }, `${key} ${name}`);
    assert.equal(fs.readFileSync(made[key], 'utf8'), before, `${key} ${name}: the file is kept`);
  }
  // Each field at its end is written.
  assert.equal(await krn160.set('second_bar_info', [0, 0, 0, 0, 0, 0, 100, 200, 300, 3]), 'success');
  assert.deepEqual(await krn160.get('second_bar_info'),
                   { room_dimensions: { bar1_x: 100, bar1_y: 200, bar1_z: 300, bar1_to_bar0_orientation: 'WEST' } });
  // A fraction is dropped, as ever.
  assert.equal(await devices.bar.set('mac_address', [0, 17, 34, 51, 68, 255.9]), 'success');
  assert.equal(readJson(made.bar).state.macAddress, '00:11:22:33:44:ff');
  assert.equal(await krn160.set('speaker_bass_level', 20.7), 'success');
  assert.deepEqual(await krn160.get('speaker_bass_level'), { number: 20 });
});

// The largest mock file the kit reads (FileChannel::kMaxDocumentBytes).
const MAX_MOCK_FILE = 16 * 2 ** 20;

// A document as the kit saves it: members in name order, two-blank indentation.
function savedText(value) {
  const sorted = (v) => (v === null || typeof v !== 'object' || Array.isArray(v) ? v :
    Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])));
  return JSON.stringify(sorted(value), (k, v) => (Array.isArray(v) ? v.map(sorted) : v), 2);
}

// Pads the mock file, as the kit saved it, to exactly `bytes`.
function padTo(file, bytes) {
  const text = fs.readFileSync(file, 'utf8');
  const document = JSON.parse(text);
  assert.equal(savedText(document), text, 'the test writes documents as the kit saves them');
  document.padding = '';
  document.padding = 'x'.repeat(bytes - Buffer.byteLength(savedText(document)));
  fs.writeFileSync(file, savedText(document));
  assert.equal(fs.statSync(file).size, bytes);
}

// How a write is refused whose document would not fit in a mock file.
const NOT_SAVED = 'The mock device file could not be saved.';
const REGISTRATION_NOT_SAVED = { message: 'Failed to set mixer engine config.', code: 407, details: NOT_SAVED };
const MIXER_CONFIG_NOT_SAVED = { message: 'Failed to set mixer cofig.', code: 407, details: NOT_SAVED };

// A manager watching a directory with one mock file for each of `types`
// (the types the devices report, 'ZEP' for a hub); `files` holds each one's
// path by that type.
async function managerOverMockFiles(t, types) {
  const made = { krn190: ['krn160', 'bar.json'], krn120: ['krn120', 'small.json'],
                 ZEP: ['morlind', 'hub-1-1.json'], vyc70: ['vyc70', 'camera.json'] };
  const dir = tempDir(t);
  const { manager } = newManager(t);
  const files = {};
  for (const type of new Set(types)) files[type] = await mockFile(manager, dir, ...made[type]);
  await manager.addMockDirectory(dir);
  return { manager, files };
}

test('a write that would take a mock file past 16 MiB rejects, the file stays as it was, the device works on', async (t) => {
  const iot = (id, key) => (device) => device.writeIotRegistration(JSON.stringify({ deviceId: id, accessKey: key }));
  const setRefused = { message: 'Failed to set value.', code: 421, details: `: ${NOT_SAVED}` };
  const rows = [
    // Each row writes a first value, then one whose saved document is one
    // byte over the limit (`grown` bytes longer: a registration or
    // configuration that long, or a set on a file padded to the limit), then
    // a value of the first one's length, which must be kept and read back.
    { name: 'a KRN190 registration (one block)', type: 'krn190', first: iot('a', 'k'),
      over: (device, grown) => iot('a', 'k'.repeat(1 + grown))(device), refused: REGISTRATION_NOT_SAVED,
      small: iot('b', 'q'), read: async (d) => JSON.parse(await d.readIotRegistration()),
      expected: { deviceId: 'b', accessKey: 'q' } },
    { name: 'a KRN120 registration (two texts)', type: 'krn120', first: iot('a', 'k'),
      over: (device, grown) => iot('a', 'k'.repeat(1 + grown))(device), refused: REGISTRATION_NOT_SAVED,
      small: iot('b', 'q'), read: async (d) => JSON.parse(await d.readIotRegistration()),
      expected: { accessKey: 'q', deviceId: 'b' } },
    { name: 'a ZEP mixer-engine configuration', type: 'ZEP', first: (d) => d.writeMixerEngineConfig({ blob: 'x' }),
      over: (device, grown) => device.writeMixerEngineConfig({ blob: 'x'.repeat(1 + grown) }),
      refused: MIXER_CONFIG_NOT_SAVED,
      small: (d) => d.writeMixerEngineConfig({ blob: 'y' }), read: (d) => d.readMixerEngineConfig(),
      expected: { blob: 'y' } },
    { name: 'a bar property set', type: 'krn190', padded: true, first: (d) => d.set('speaker_bass_level', 20),
      over: (device) => device.set('speaker_bass_level', 100), refused: setRefused,
      small: (d) => d.set('speaker_bass_level', 30), read: (d) => d.get('speaker_bass_level'),
      expected: { number: 30 } },
    { name: 'a camera property set', type: 'vyc70', padded: true, first: (d) => d.set('camera_brightness', 5),
      over: (device) => device.set('camera_brightness', 12), refused: setRefused,
      small: (d) => d.set('camera_brightness', 7), read: (d) => d.get('camera_brightness'),
      expected: { number: 7 } },
  ];
  const { manager, files } = await managerOverMockFiles(t, rows.map((row) => row.type));
  for (const row of rows) {
    const device = await deviceOfType(manager, row.type);
    const file = files[row.type];
    assert.equal(await row.first(device), 'success', row.name);
    if (row.padded) padTo(file, MAX_MOCK_FILE);
    const before = fs.readFileSync(file);
    await assert.rejects(row.over(device, MAX_MOCK_FILE + 1 - before.length), row.refused, row.name);
    assert.ok(fs.readFileSync(file).equals(before), `${row.name}: the file is unchanged`);
    assert.equal(await row.small(device), 'success', row.name);
    assert.deepEqual(await row.read(device), row.expected, row.name);
    assert.equal(fs.statSync(file).size, before.length, `${row.name}: as long as before`);
    assert.equal(device.isConnected(), true, row.name);
  }
});

test('a mock file written in two steps is a device only once whole, and read from the whole document', async (t) => {
  const dir = tempDir(t);
  const { manager } = newManager(t);
  const file = await mockFile(manager, dir, 'krn160', 'bar.json');
  await manager.addMockDirectory(dir);
  const device = await deviceOfType(manager, 'krn190');
  // The file as the device keeps it (its serial number given), large enough
  // that reading the device takes a while.
  padTo(file, 6 * 2 ** 20);
  const text = fs.readFileSync(file);
  const half = Math.floor(text.length / 2);
  const identity = () => [device.getDeviceType(), device.getFirmwareVersion(), device.getFirmwareBuildType(),
                          device.hasCommand('speaker_bass_level')];
  const right = ['krn190', '1.2.3', 'release', true];
  assert.deepEqual(identity(), right);

  // Removed, then written back: the first half, then the rest. Nothing is
  // listed while it is half-written: two other files written whole
  // meanwhile, one once the other is listed, are listed without it. The
  // second is found by a later walk than one that found the half-written
  // file, whose device would have been listed before it.
  fs.unlinkSync(file);
  await waitFor(() => manager.getDevices().length === 0, 10000, 'the removal');
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, text, 0, half);
  const others = [];
  for (const name of ['first.json', 'second.json']) {
    others.push(await mockFile(manager, dir, 'krn120', name));
    await waitFor(() => manager.getDevices().length >= others.length, 10000, name);
    assert.deepEqual(manager.getDevices().map((d) => d.getDeviceType()), others.map(() => 'krn120'),
                     'listed while half-written');
  }
  for (const other of others) fs.unlinkSync(other);
  await waitFor(() => manager.getDevices().length === 0, 10000, 'the other files\' removal');
  fs.writeSync(fd, text, half, text.length - half);
  fs.closeSync(fd);
  assert.equal(await deviceOfType(manager, 'krn190'), device);
  await waitFor(() => JSON.stringify(identity()) === JSON.stringify(right), 10000, 'the identity of the whole file');

  // Written over in place, in two steps, as the device is attached again
  // (its connected event comes before the device is read): the device is
  // read from the whole document, not from its first half.
  fs.unlinkSync(file);
  await waitFor(() => manager.getDevices().length === 0, 10000, 'the second removal');
  let rewritten = false;
  device.connection().on('connected', () => {
    if (rewritten) return;
    rewritten = true;
    const out = fs.openSync(file, 'w');
    fs.writeSync(out, text, 0, half);
    const end = Date.now() + 300;
    while (Date.now() < end);  // a writer that holds the rest back
    fs.writeSync(out, text, half, text.length - half);
    fs.closeSync(out);
  });
  fs.writeFileSync(file, text);
  await waitFor(() => rewritten, 10000, 'the attachment');
  await waitFor(() => JSON.stringify(identity()) === JSON.stringify(right), 10000, 'the identity of the whole file');
  assert.equal(await device.set('speaker_bass_level', 20), 'success');
});

test('a registration or configuration longer than a mock file is refused as not saved; one that fills the file is saved', async (t) => {
  const iot = (device, key) => device.writeIotRegistration(JSON.stringify({ deviceId: 'a', accessKey: key }));
  const rows = [
    // `stored` puts into a document what the write of `key` stores.
    { name: 'a KRN190 registration (one block)', type: 'krn190', write: iot, refused: REGISTRATION_NOT_SAVED,
      stored: (document, key) => { document.state.iotBlock = JSON.stringify({ deviceId: 'a', accessKey: key }); } },
    { name: 'a KRN120 registration (two texts)', type: 'krn120', write: iot, refused: REGISTRATION_NOT_SAVED,
      stored: (document, key) => Object.assign(document.state, { deviceId: 'a', accessKey: key }) },
    { name: 'a ZEP mixer-engine configuration', type: 'ZEP', write: (d, key) => d.writeMixerEngineConfig({ blob: key }),
      refused: MIXER_CONFIG_NOT_SAVED,
      stored: (document, key) => { document.state['mixer-engine'] = JSON.stringify({ blob: key }); } },
  ];
  const { manager, files } = await managerOverMockFiles(t, rows.map((row) => row.type));
  for (const row of rows) {
    const device = await deviceOfType(manager, row.type);
    const file = files[row.type];
    assert.equal(await row.write(device, 'k'), 'success', row.name);
    const before = fs.readFileSync(file);
    // Longer than a mock file by itself: refused as a document one byte
    // over the limit is.
    await assert.rejects(row.write(device, 'k'.repeat(MAX_MOCK_FILE + 1)), row.refused, row.name);
    assert.ok(fs.readFileSync(file).equals(before), `${row.name}: the file is unchanged`);
    // A shorter one that makes the document exactly as long as a mock file
    // may be is saved.
    const document = JSON.parse(before.toString());
    row.stored(document, '');
    const room = MAX_MOCK_FILE - Buffer.byteLength(savedText(document));
    assert.equal(await row.write(device, 'k'.repeat(room)), 'success', row.name);
    assert.equal(fs.statSync(file).size, MAX_MOCK_FILE, row.name);
  }
});

// The types of the devices listed now, sorted.
const listedTypes = (manager) => (manager.getDevices() || []).map((device) => device.getDeviceType()).sort();

// Generated mock files of the products the rows below copy, in a directory
// of their own that nothing watches: a copy is written at once, where the
// generator's promise settles a second later.
async function generatedFiles(t, manager) {
  const dir = tempDir(t);
  const made = await Promise.all(['krn120', 'krn160', 'vyc70'].map((type) => mockFile(manager, dir, type,
                                                                                      `${type}.json`)));
  return { krn120: made[0], krn160: made[1], vyc70: made[2] };
}

// Writes a new mock file `name` of `productType` (a copy of one of
// `generated`) into `dir`, then a camera's into the watched directory
// `control`, and resolves with the types listed once a camera more is: the
// walk that found the camera's file walked `dir` after `control` (added
// first) and so found the other file too, whose device, its path sorting
// before the camera's, was made first. So a file of `dir` that is not listed
// by then is not listed at all.
async function listedBesideControl(manager, generated, dir, control, productType, name) {
  const cameras = listedTypes(manager).filter((type) => type === 'vyc70').length;
  fs.copyFileSync(generated[productType], path.join(dir, name));
  fs.copyFileSync(generated.vyc70, path.join(control, `${path.basename(dir)}-${name}`));
  await waitFor(() => listedTypes(manager).filter((type) => type === 'vyc70').length > cameras, 10000,
                'the control camera');
  return listedTypes(manager);
}

test('a dotted mock directory added before it exists is itself: nothing of its parent tree is listed or written',
     async (t) => {
  const W = tempDir(t);
  const control = path.join(W, 'zz-control');
  const mocks = path.join(W, 'app-mocks.d');
  // Another application's mock files under the parent, and JSON files of
  // its own beside the dotted directory.
  const others = {
    'other-app/mocks/desk.json': { type: 'krn120', buildType: 'release', serialNumber: 'OTHER-APP-1',
                                   state: { firmwareVersion: '1.0.0' } },
    'other-app/mocks/fresh-krn160.json': { type: 'krn160', buildType: 'release',
                                           state: { firmwareVersion: '1.2.3', speakerBassLevel: '77' },
                                           myNote: 'mine' },
    'settings.json': { type: 'krn160', theme: 'dark' },
    'package.json': { type: 'module' },
  };
  const bytes = {};
  for (const [name, document] of Object.entries(others)) {
    const file = path.join(W, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, `${JSON.stringify(document, null, 2)}\n`);
    bytes[name] = fs.readFileSync(file);
  }
  fs.mkdirSync(control);
  const { manager } = newManager(t);
  const generated = await generatedFiles(t, manager);
  await manager.addMockDirectory(control);
  await manager.addMockDirectory(mocks);
  assert.equal(fs.existsSync(mocks), false);
  // The generator makes the directory.
  await mockFile(manager, mocks, 'krn160', 'room.json');
  await deviceOfType(manager, 'krn190');
  const listed = await listedBesideControl(manager, generated, mocks, control, 'krn160', 'krn160-b.json');
  assert.deepEqual(Object.keys(others).filter((name) => !fs.readFileSync(path.join(W, name)).equals(bytes[name])),
                   [], 'files rewritten');
  assert.deepEqual(listed, ['krn160', 'krn190', 'vyc70']);
  // The same spelling removes it, now that it exists.
  await manager.removeMockDirectory(mocks);
  assert.deepEqual(await listedBesideControl(manager, generated, mocks, control, 'krn160', 'krn160-c.json'),
                   ['vyc70', 'vyc70']);
});

test('removeMockDirectory finds the directory by any spelling of it, also once it is gone or a link leads ' +
     'elsewhere; nothing of where the link leads then is listed, read or written', async (t) => {
  const cwd = process.cwd();
  t.after(() => process.chdir(cwd));
  // Each row in a folder of its own below one root, the current directory
  // of every row.
  const root = tempDir(t);
  process.chdir(root);
  // How a row spells W/mocks (or W/fresh.d, not made before it is added).
  const spellings = {
    absolute: (W, name) => path.join(W, name),
    slash: (W, name) => `${path.join(W, name)}/`,
    relative: (W, name) => path.relative(root, path.join(W, name)),
    link: (W) => path.join(W, 'link'),
    'file through the link': (W) => path.join(W, 'link', 'small.json'),
  };
  const rows = [
    // added as, removed as, directory, how
    ['absolute', 'slash', 'mocks'], ['slash', 'absolute', 'mocks'],
    ['relative', 'absolute', 'mocks'], ['absolute', 'relative', 'mocks'],
    ['link', 'absolute', 'mocks'], ['absolute', 'link', 'mocks'],
    ['link', 'absolute', 'mocks', 'gone'], ['absolute', 'link', 'mocks', 'gone'],
    ['relative', 'slash', 'mocks', 'gone'],
    ['absolute', 'absolute', 'fresh.d', 'not made'], ['relative', 'slash', 'fresh.d', 'not made'],
    // The link pointed at another application's folder W/sib; the
    // directory, or a directory below it, replaced by a link to it. A call
    // on the device of the file there, made at once, reads nothing of sib.
    ['link', 'link', 'mocks', 're-pointed'], ['link', 'absolute', 'mocks', 're-pointed'],
    ['link', 'file through the link', 'mocks', 're-pointed'],
    ['link', 'absolute', 'mocks', 'replaced by a link'], ['absolute', 'link', 'mocks', 'replaced by a link'],
    ['absolute', 'absolute', 'mocks', 'below replaced by a link'],
  ];
  // Release files of the other application, each with a member of its own:
  // one of the name of the file listed in the watched directory.
  const theirs = {
    'settings-krn160.json': { type: 'krn160', buildType: 'release',
                              state: { firmwareVersion: '1.2.3', speakerBassLevel: '77' }, myNote: 'mine' },
    'small.json': { type: 'krn120', buildType: 'release', state: { firmwareVersion: '1.2.3' }, myNote: 'mine' },
  };
  const generated = await generatedFiles(t, newManager(t, false).manager);
  const unwatched = [];
  const moved = [];
  const listedAfterRemoval = [];
  await Promise.all(rows.map(async ([added, removed, name, how], index) => {
    const row = `${added} ${name}, removed as ${removed}${how ? ` (${how})` : ''}`;
    const W = path.join(root, `row-${index}`);
    const mocks = path.join(W, name);
    // Where the file listed is: the directory, or one below it.
    const home = how === 'below replaced by a link' ? path.join(mocks, 'sub') : mocks;
    const control = path.join(W, 'zz-control');
    const sib = path.join(W, 'sib');
    fs.mkdirSync(control, { recursive: true });
    fs.mkdirSync(sib);
    const bytes = {};
    for (const [file, document] of Object.entries(theirs)) {
      fs.writeFileSync(path.join(sib, file), `${JSON.stringify(document, null, 2)}\n`);
      bytes[file] = fs.readFileSync(path.join(sib, file));
    }
    const changed = () => Object.keys(theirs).filter((file) => !fs.readFileSync(path.join(sib, file))
      .equals(bytes[file]));
    if (how !== 'not made') fs.mkdirSync(home, { recursive: true });
    fs.symlinkSync(mocks, path.join(W, 'link'));
    const { manager } = newManager(t);
    await manager.addMockDirectory(control);
    await manager.addMockDirectory(spellings[added](W, name));
    if (how === 'not made') fs.mkdirSync(mocks);
    // Watched: a file written there is listed.
    const before = await listedBesideControl(manager, generated, home, control, 'krn120', 'small.json');
    if (!before.includes('krn120')) unwatched.push(row);
    const device = (manager.getDevices() || []).find((d) => d.getDeviceType() === 'krn120');
    if (how === 'gone') fs.rmSync(mocks, { recursive: true });
    if (how === 're-pointed') {
      fs.unlinkSync(path.join(W, 'link'));
      fs.symlinkSync(sib, path.join(W, 'link'));
    }
    if (how === 'replaced by a link' || how === 'below replaced by a link') {
      fs.renameSync(home, path.join(W, 'old'));
      fs.symlinkSync(sib, home);
      if (device) await device.get('serial_number').catch(() => null);
      if (changed().length > 0) moved.push(`${row}: ${changed()} rewritten by a call`);
    }
    if (how === 're-pointed' || how === 'replaced by a link' || how === 'below replaced by a link') {
      // The watch stays where it was: mocks keeps its device (while it is
      // there), and nothing of sib is listed or rewritten.
      const listed = await listedBesideControl(manager, generated, sib, control, 'krn160', 'krn160-sib.json');
      const kept = listed.filter((type) => type === 'krn120').length;
      if (listed.includes('krn160') || kept !== (how === 're-pointed' ? 1 : 0) || changed().length > 0) {
        moved.push(`${row}: ${listed}; ${changed()} rewritten`);
      }
    }
    await manager.removeMockDirectory(spellings[removed](W, name));
    if (how === 'replaced by a link' || how === 'below replaced by a link') {
      fs.unlinkSync(home);
      fs.renameSync(path.join(W, 'old'), home);
    }
    fs.mkdirSync(mocks, { recursive: true });
    const listed = await listedBesideControl(manager, generated, mocks, control, 'krn160', 'krn160-new.json');
    if (listed.includes('krn160')) listedAfterRemoval.push(row);
    manager.cleanUp();
  }));
  assert.deepEqual({ unwatched, moved, listedAfterRemoval }, { unwatched: [], moved: [], listedAfterRemoval: [] });
});

test('a relative mock directory stays the one it named when the current directory changes', async (t) => {
  const cwd = process.cwd();
  t.after(() => process.chdir(cwd));
  const W = tempDir(t);
  const mocks = path.join(W, 'mocks.d');
  fs.mkdirSync(mocks);
  const { manager } = newManager(t);
  await mockFile(manager, mocks, 'krn160', 'room.json');
  process.chdir(W);
  await manager.addMockDirectory('mocks.d');
  const device = await deviceOfType(manager, 'krn190');
  process.chdir(path.parse(W).root);
  assert.deepEqual(await device.get('speaker_volume'), { number: 13 });
  await mockFile(manager, mocks, 'krn160', 'krn160-b.json');
  assert.ok(await deviceOfType(manager, 'krn160'));
});
