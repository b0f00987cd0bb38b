'use strict';
// Every product type and build type that generateMockDeviceFile takes: the
// file it writes is listed as asked and stays so, or the call is refused and
// writes nothing; a file the kit cannot list is left as it was.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { tempDir, newManager, waitFor, returnedTypeError } = require('./hostlink_helpers');

// A KRN150 or dual KRN has no manufacturing defaults, so no identity.
const REFUSED = "GenerateMockDeviceFile: 'krn150' and 'dual-krn' have no 'manufacturing' mock file: the kit has " +
  'no manufacturing defaults for these products, so such a device would have no box address and could never be ' +
  'listed.';
const BUILDS = ['release', 'development', 'manufacturing'];
const CAMERA_PID = 0x777;
// From the file's write to its device in getDevices(): about a second on an
// idle machine, more while other rows' devices are set up (a process sets
// its managers' devices up about one at a time); the bound leaves a busy
// machine room, and a file that is never listed, or only after the kit
// probed it over and over, fails it.
const LISTED_WITHIN_MS = 15000;
// Rows run side by side, this many at a time.
const ROWS_AT_ONCE = 6;

const as = (type, build, version = '2.3.4') => [type, build, version];
// productType, file name, firmwareBuildType, firmwareVersion, what the device
// lists as (getDeviceType, getFirmwareBuildType, getFirmwareVersion), or null
// where the generator refuses.
const ROWS = [
  ...BUILDS.map((b) => ['krn120', 'a.json', b, '2.3.4', as('krn120', b)]),
  ...BUILDS.map((b) => ['krn160', 'krn160-a.json', b, '2.3.4', as('krn160', b)]),
  ['krn190', 'a.json', 'release', '2.3.4', as('krn190', 'release')],
  ['krn190', 'a.json', 'development', '2.3.4', as('krn190', 'development')],
  // A manufacturing build answers no bar addresses, by which a KRN190 is
  // told from a KRN160.
  ['krn190', 'a.json', 'manufacturing', '2.3.4', as('krn160', 'manufacturing')],
  // A KRN150's and a dual KRN's build type is told by the firmware version:
  // development from major version 100 on, release below.
  ...['krn150', 'dual-krn'].flatMap((type) => [
    [type, `${type}-a.json`, 'release', '2.3.4', as(type, 'release')],
    [type, `${type}-b.json`, 'development', '103.1.79', as(type, 'development', '103.1.79')],
    [type, `${type}-c.json`, 'development', '2.3.4', as(type, 'release')],
    [type, `${type}-d.json`, 'release', '103.1.79', as(type, 'development', '103.1.79')],
    // Refused, with why.
    [type, `${type}-e.json`, 'manufacturing', '2.3.4', null],
  ]),
  // A camera is always release; a generic UVC camera's file holds neither
  // the version nor the build type asked for.
  ...BUILDS.map((b) => ['vyc70', 'a.json', b, '2.3.4', as('vyc70', 'release')]),
  ...BUILDS.map((b) => ['generic-uvc', 'Cam-a.json', b, '2.3.4', as('generic-uvc', 'release', '0.0.0')]),
  ...BUILDS.map((b) => ['morlind', 'hub-1-1-a.json', b, '2.3.4', as('ZEP', b)]),
  ...BUILDS.map((b) => ['morlindSP', 'a.json', b, '2.3.4', as('ZEP_AudioBar', b)]),
  ...BUILDS.map((b) => ['morlind-MP', 'a.json', b, '2.3.4', as('ZEP_MicPod', b)]),
];

// A manager over `dir` (managing the generated camera's ids); `what` lists
// its one device as [type, build type, version] once it is there.
async function watching(t, dir) {
  const { manager } = newManager(t);
  manager.addManagedUvcProducts([{ vid: 23699, pid: CAMERA_PID }]);
  await manager.addMockDirectory(dir);
  const listed = async (what) => {
    const device = await waitFor(() => (manager.getDevices() || [])[0], 60000, what);
    return [device.getDeviceType(), device.getFirmwareBuildType(), device.getFirmwareVersion()];
  };
  return { manager, listed };
}

test('every product and build type is listed as the table says, and again by a new manager, or refused with ' +
     'nothing written', async (t) => {
  const check = async ([productType, name, build, version, expected]) => {
    const row = `${productType} ${build} ${version}`;
    const dir = tempDir(t);
    const file = path.join(dir, name);
    const first = await watching(t, dir);
    const started = Date.now();
    const generated = await first.manager.generateMockDeviceFile({ productType, firmwareVersion: version,
                                                                   firmwareBuildType: build, path: file,
                                                                   pid: CAMERA_PID });
    if (expected === null) {
      assert.equal(returnedTypeError(generated), REFUSED, row);
      assert.deepEqual(fs.readdirSync(dir), [], `${row}: nothing written`);
      return row;
    }
    assert.equal(generated, null, row);
    assert.deepEqual(await first.listed(row), expected, row);
    const took = Date.now() - started;
    assert.ok(took < LISTED_WITHIN_MS, `${row}: listed after ${took} ms`);
    first.manager.cleanUp();
    // What the kit saved while it took the file up keeps what was asked.
    if (productType !== 'generic-uvc') assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).state.firmwareVersion,
                                                    version, row);
    const again = await watching(t, dir);
    assert.deepEqual(await again.listed(row), expected, `${row}, listed again`);
    return row;
  };
  const queue = [...ROWS];
  const checked = [];
  await Promise.all(Array.from({ length: ROWS_AT_ONCE }, async () => {
    while (queue.length > 0) checked.push(await check(queue.shift()));
  }));
  assert.equal(checked.length, ROWS.length);
});

test('a file that gives its device no identity is set aside as it was, and the files after it are listed',
     async (t) => {
  const dir = tempDir(t);
  // What the generator wrote for a manufacturing KRN150 before it refused one.
  const odd = path.join(dir, 'a.json');
  const text = JSON.stringify({ buildType: 'manufacturing', state: { firmwareVersion: '2.3.4' }, type: 'krn150' },
                              null, 2);
  fs.writeFileSync(odd, text);
  const { manager, listed } = await watching(t, dir);
  // The manager sets files up one at a time, in the order it sees them (the
  // order of their paths when seen together): once the later file is listed,
  // the kit has tried the odd one.
  await manager.generateMockDeviceFile({ productType: 'krn160', firmwareVersion: '1.2.3',
                                         firmwareBuildType: 'release', path: path.join(dir, 'krn160-b.json') });
  assert.deepEqual(await listed('the KRN160'), ['krn160', 'release', '1.2.3']);
  assert.equal((manager.getDevices() || []).length, 1);
  assert.equal(fs.readFileSync(odd, 'utf8'), text);
});

// What each listed kind is set to, to see which file a set lands in: one
// writable value of its product and build. A lone audio bar or microphone
// pod of a release or development build has none.
const MAC = [2, 17, 34, 51, 68, 85];
const SETS = {
  'krn120 manufacturing': ['backlight_level', 100],
  'krn160 manufacturing': ['led_flags', 1],
  'vyc70 release': ['camera_brightness', 10],
  'generic-uvc release': ['camera_brightness', 10],
  'ZEP manufacturing': ['audio_attenuation', 5],
  'ZEP_AudioBar manufacturing': ['mac_address', MAC],
  'ZEP_MicPod manufacturing': ['mac_address', MAC],
  'ZEP_AudioBar release': null,
  'ZEP_AudioBar development': null,
  'ZEP_MicPod release': null,
  'ZEP_MicPod development': null,
};

test('the whole table in one directory is as many devices as files, and a set on each lands in its own file',
     async (t) => {
  const dir = tempDir(t);
  const { manager } = await watching(t, dir);
  const written = [];
  for (const [i, [productType, name, build, version, expected]] of ROWS.entries()) {
    if (expected === null) continue;
    // Its own name, which keeps what the name decides (a hub's counts, "krn160", "dual", a camera's name).
    const file = path.join(dir, name.replace('.json', `-${i}.json`));
    assert.equal(await manager.generateMockDeviceFile({ productType, firmwareVersion: version,
                                                       firmwareBuildType: build, path: file, pid: CAMERA_PID }),
                 null);
    written.push(path.basename(file));
  }
  // Manufacturing ZEP hubs, lone audio bars and lone microphone pods all
  // have the serial number "000000000000000", as two such devices plugged
  // at once do: still a device each.
  const devices = await waitFor(() => {
    const listed = manager.getDevices() || [];
    return listed.length >= written.length && listed;
  }, 120000).catch(() => manager.getDevices() || []);
  assert.equal(devices.length, written.length, 'devices listed, files written');

  const contents = () => Object.fromEntries(written.map((f) => [f, fs.readFileSync(path.join(dir, f), 'utf8')]));
  const setIn = new Set();
  for (const device of devices) {
    const kind = `${device.getDeviceType()} ${device.getFirmwareBuildType()}`;
    const set = kind in SETS ? SETS[kind] : ['speaker_bass_level', 7];
    if (set === null) continue;
    const before = contents();
    assert.equal(await device.set(...set), 'success', kind);
    const after = contents();
    const changed = written.filter((f) => after[f] !== before[f]);
    assert.equal(changed.length, 1, `${kind}: ${set[0]} changed ${changed.join(', ')}`);
    assert.ok(!setIn.has(changed[0]), `${kind}: ${changed[0]} was another device's`);
    setIn.add(changed[0]);
  }
  assert.equal(setIn.size, devices.filter((d) => SETS[`${d.getDeviceType()} ${d.getFirmwareBuildType()}`] !== null)
    .length);
});
