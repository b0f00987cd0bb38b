'use strict';
// Simulated USB devices plugged into the add-on's own process: a bar found,
// read and written over the real HID road, unplugged and plugged again as
// the same object; another vendor's camera managed as a generic UVC camera.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { hl, sim, newManager, waitFor, handedOver, deviceOfType, thrown } = require('./hostlink_helpers');

test('a simulated bar comes, answers, goes and comes back as the same object', async (t) => {
  const { manager, events } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true,
                                              shouldMonitorSPI: false });
  let id = sim.plugBar({ productType: 'krn120', serialNumber: 'SIMBAR01', firmwareVersion: '1.4.7', usbSpeed: 4 });
  const bar = await deviceOfType(manager, 'krn120');
  await waitFor(() => events.some((list) => list.includes(bar)), 5000, 'the bar in a device-list-change');
  assert.equal(bar.getFirmwareVersion(), '1.4.7');
  assert.equal(bar.getFirmwareBuildType(), 'release');
  assert.equal(bar.getSystemUsbSpeed(), 4, 'the port speed of its USB connection');
  assert.equal(manager.getDevice(bar.getDeviceId()), bar);

  assert.equal(typeof (await bar.get('speaker_bass_level')).number, 'number');
  assert.equal(await bar.set('speaker_bass_level', 21), 'success');
  assert.deepEqual(await bar.get('speaker_bass_level'), { number: 21 });
  const refused = await bar.set('speaker_volume', 3).then(() => assert.fail('resolved'), (e) => e);
  assert.equal(refused.message, 'Failed to set value.');
  assert.equal(refused.code, 418);

  const before = events.length;
  assert.equal(sim.unplug(id), true);
  await waitFor(() => manager.getDevices().length === 0, 10000, 'the bar to leave');
  await waitFor(() => events.length > before, 5000, 'a device-list-change for the removal');
  assert.equal(bar.isConnected(), false);
  assert.equal(manager.getDevice(bar.getDeviceId()), bar, 'an unplugged device is still found by id');
  const rejection = await bar.get('speaker_bass_level').then(() => assert.fail('resolved'), (e) => e);
  assert.equal(typeof rejection, 'string');

  id = sim.plugBar({ productType: 'krn120', serialNumber: 'SIMBAR01', firmwareVersion: '1.4.7' });
  t.after(() => sim.unplug(id));
  const back = await deviceOfType(manager, 'krn120');
  assert.equal(back, bar, 'the same object after a re-plug');
  assert.equal(bar.isConnected(), true);
});

test('a bar plugged again before the next walk announces nothing and works as the same object', async (t) => {
  const { manager, events } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true,
                                              shouldMonitorSPI: false });
  // The same physical bar each time: it comes back with its container id.
  const spec = { productType: 'krn120', serialNumber: 'SIMAGAIN1', firmwareVersion: '1.4.7',
                 containerId: '{5f0c2a7e-93d1-4b6e-a2c8-1e7d9b3f6a40}' };
  let id = sim.plugBar(spec);
  t.after(() => sim.unplug(id));
  const bar = await waitFor(() => manager.getDevice('SIMAGAIN1'), 10000, 'the bar');
  await waitFor(() => events.some((list) => list.includes(bar)), 5000, 'the bar in a device-list-change');
  const before = events.length;
  const connection = [];
  for (const name of ['connected', 'disconnected', 'resetting', 'reconnected']) {
    bar.connection().on(name, () => connection.push(name));
  }

  // Unplugged and plugged again with nothing between (the new bar is made
  // before the old one goes), within the debounce pause (500 ms) that the
  // unplug's notice begins: the USB monitor's next walk finds the bar as it
  // was, on new handles.
  id = sim.plugBar({ ...spec, replacing: id });
  const end = Date.now() + 10000;
  let answer = null;
  while (!answer) {
    answer = await bar.get('speaker_bass_level').then((value) => value, () => null);
    assert.ok(answer || Date.now() < end, 'timed out waiting for a get through the bar on its new handles');
  }
  assert.equal(typeof answer.number, 'number');
  // Another bar plugged now is found by a later walk, handled after the
  // bar's: its device-list-change is the first since the bar's plug, and the
  // events of the bar's handling would have been queued before it.
  const other = sim.plugBar({ productType: 'krn160', serialNumber: 'SIMAGAIN2', firmwareVersion: '1.4.7' });
  t.after(() => sim.unplug(other));
  const second = await waitFor(() => manager.getDevice('SIMAGAIN2'), 10000, 'the other bar');
  await waitFor(() => events.length > before, 5000, 'the other bar\'s device-list-change');
  await handedOver(bar);
  assert.deepEqual(events.slice(before), [[bar, second]], 'no device-list-change of the bar');
  assert.deepEqual(connection, []);
  assert.deepEqual(manager.getDevices(), [bar, second]);
  assert.equal(bar.getDeviceId(), 'SIMAGAIN1');
  assert.equal(bar.isConnected(), true);
});

test('another vendor\'s camera is offered, then managed as a generic UVC device', async (t) => {
  const id = sim.plugCamera({ vid: 0x046d, pid: 0x0825, serialNumber: 'CAMSIM1', friendlyName: 'Desk Cam' });
  t.after(() => sim.unplug(id));
  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false });
  const offered = await waitFor(() => manager.getGenericUvcProducts().find((p) => p.vid === 0x046d), 5000,
                                'the camera among the generic products');
  assert.deepEqual(Object.keys(offered), ['vid', 'pid', 'name']);
  assert.equal(offered.pid, 0x0825);
  assert.equal(manager.removeManagedUvcProducts([{ vid: 1, pid: 2 }]), null, 'never added: nothing changes');
  assert.equal(manager.addManagedUvcProducts([{ vid: 0x046d, pid: 0x0825 }]), null);
  const camera = await deviceOfType(manager, 'generic-uvc');
  assert.ok(!manager.getGenericUvcProducts().some((p) => p.vid === 0x046d), 'no longer offered');
  assert.equal(typeof camera.getSystemUsbSpeed(), 'number');
  assert.equal(manager.removeManagedUvcProducts([{ vid: 0x046d, pid: 0x0825 }]), null);
  await waitFor(() => manager.getGenericUvcProducts().some((p) => p.vid === 0x046d), 10000, 'offered again');
});

test('a long list of managed products is added and removed in linear time', async (t) => {
  const id = sim.plugCamera({ vid: 0x046d, pid: 0x0826, serialNumber: 'CAMSIM2' });
  t.after(() => sim.unplug(id));
  const { manager } = newManager(t, { shouldMonitorFile: true, shouldMonitorUsb: true, shouldMonitorSPI: false });
  await waitFor(() => manager.getGenericUvcProducts().some((p) => p.pid === 0x0826), 5000, 'the camera offered');
  const pairs = Array.from({ length: 400000 }, (_, i) => ({ vid: 0x1000 + (i >> 16), pid: i & 0xffff }));
  // The processor time the calls take, which other work on the machine does
  // not stretch as it stretches the time they last.
  const started = process.cpuUsage();
  assert.equal(manager.addManagedUvcProducts(pairs), null);
  assert.equal(manager.removeManagedUvcProducts(pairs), null);
  const { user, system } = process.cpuUsage(started);
  const ms = (user + system) / 1000;
  // A filter that scans itself on every removal takes over ten seconds.
  assert.ok(ms < 8000, `${ms.toFixed(0)} ms of processor time`);
  assert.ok(manager.getGenericUvcProducts().some((p) => p.pid === 0x0826), 'the camera is still offered');
});

test('gets still pending when their bar is unplugged all settle, once each', async (t) => {
  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false });
  const id = sim.plugBar({ productType: 'krn160', serialNumber: 'SIMBAR02', firmwareVersion: '1.0.0' });
  const bar = await waitFor(() => manager.getDevice('SIMBAR02'), 10000, 'the bar');
  let settled = 0;
  const pending = Array.from({ length: 50 }, () => bar.get('speaker_bass_level').then(
    () => { settled += 1; return 'value'; }, (e) => { settled += 1; return typeof e; }));
  sim.unplug(id);
  const outcomes = await Promise.all(pending);
  assert.equal(settled, 50);
  assert.ok(outcomes.every((o) => o === 'value' || o === 'string'), outcomes.join());
});

test('a simulated KRN150 and dual-KRN are listed at once, under their box address', async (t) => {
  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false });
  const single = sim.plugBar({ productType: 'krn150', serialNumber: 'SIM150A', firmwareVersion: '2.10.44',
                               boxAddress: 'A1:B2:C3:D4:E5:F6' });
  t.after(() => sim.unplug(single));
  const bar = await waitFor(() => manager.getDevices().find((d) => d.getDeviceType() === 'krn150'), 5000,
                            'the KRN150');
  assert.equal(bar.getDeviceId(), 'A1B2C3D4E5F6');
  assert.equal(bar.getFirmwareVersion(), '2.10.44');
  assert.equal(manager.getDevice('A1B2C3D4E5F6'), bar);

  // Without a box address, one made from its serial: two bars, two devices.
  const duals = ['SIMDUAL1', 'SIMDUAL2'].map((serialNumber) =>
    sim.plugBar({ productType: 'dual-krn', serialNumber, firmwareVersion: '2.10.44' }));
  t.after(() => duals.forEach((id) => sim.unplug(id)));
  await waitFor(() => manager.getDevices().length === 3, 5000, 'the two dual-KRN bars');

  // A KRN150's build follows its major version: a development one is
  // 101.2.3 unless it is given another version.
  const development = sim.plugBar({ productType: 'krn150', buildType: 'development', boxAddress: 'D1D2D3D4D5D6' });
  t.after(() => sim.unplug(development));
  const newer = await waitFor(() => manager.getDevice('D1D2D3D4D5D6'), 5000, 'the development KRN150');
  assert.deepEqual([newer.getFirmwareBuildType(), newer.getFirmwareVersion()], ['development', '101.2.3']);

  assert.deepEqual(thrown(() => sim.plugBar({ productType: 'krn150', boxAddress: 'not-a-mac' })),
                   { type: 'TypeError', message: 'boxAddress must be 12 hexadecimal digits.' });
});

test('getDevices lists each device object once, however often it is asked and a bar comes back', async (t) => {
  const { manager, events } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true,
                                              shouldMonitorSPI: false });
  const spec = (serialNumber) => ({ productType: 'krn120', serialNumber, firmwareVersion: '1.4.7' });
  const ids = { SIMONCE1: sim.plugBar(spec('SIMONCE1')), SIMONCE2: sim.plugBar(spec('SIMONCE2')) };
  t.after(() => Object.values(ids).forEach((id) => sim.unplug(id)));
  const serials = () => manager.getDevices().map((d) => d.getDeviceId()).sort();
  await waitFor(() => serials().length === 2, 10000, 'both bars');
  const first = manager.getDevices();
  for (let round = 0; round < 3; ++round) {
    for (let call = 0; call < 5; ++call) {
      const listed = manager.getDevices();
      assert.deepEqual(serials(), ['SIMONCE1', 'SIMONCE2'], `round ${round}, call ${call}`);
      assert.equal(new Set(listed).size, listed.length, 'no object twice');
      for (const device of listed) assert.ok(first.includes(device), 'the same objects');
    }
    // One bar goes and comes back.
    sim.unplug(ids.SIMONCE1);
    await waitFor(() => serials().length === 1, 10000, 'the bar to go');
    ids.SIMONCE1 = sim.plugBar(spec('SIMONCE1'));
    await waitFor(() => serials().length === 2, 10000, 'the bar to come back');
  }
  for (const list of events) assert.equal(new Set(list).size, list.length, 'no object twice in an event');
});

test('a KRN150 in its grace is in device-list-change but not in getDevices, as the same object', async (t) => {
  const { manager, events } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true,
                                              shouldMonitorSPI: false });
  const ids = {};
  t.after(() => Object.values(ids).forEach((id) => sim.unplug(id)));
  const krn120 = () => sim.plugBar({ productType: 'krn120', serialNumber: 'SIMLIST1', firmwareVersion: '1.4.7' });
  const krn150 = () => sim.plugBar({ productType: 'krn150', serialNumber: 'SIMLIST2', firmwareVersion: '2.10.44',
                                     boxAddress: 'B1B2B3B4B5B6' });
  ids.bar = krn120();
  const bar = await waitFor(() => manager.getDevice('SIMLIST1'), 10000, 'the KRN120');
  ids.box = krn150();
  const box = await waitFor(() => manager.getDevice('B1B2B3B4B5B6'), 10000, 'the KRN150');
  await waitFor(() => manager.getDevices().length === 2, 10000, 'both listed');

  // The KRN150 goes and is expected back for 5 s; the KRN120 goes for good.
  sim.unplug(ids.box);
  delete ids.box;
  await waitFor(() => manager.getDevices().length === 1, 5000, 'the KRN150 out of getDevices');
  assert.equal(manager.getDevices()[0], bar);
  const before = events.length;
  sim.unplug(ids.bar);
  delete ids.bar;
  await waitFor(() => events.length > before && !events.at(-1).includes(bar), 4000, 'the KRN120\'s removal');
  assert.deepEqual(manager.getDevices(), []);
  assert.deepEqual(events.at(-1), [box], 'only the device still expected back');

  ids.box = krn150();
  await waitFor(() => manager.getDevices().length === 1, 5000, 'the KRN150 back');
  assert.equal(manager.getDevices()[0], box);
});

// A manufacturing bar is known by its product's manufacturing product id
// (by default when none is given), a KRN120 also by "VORDANE_MFG" in its
// serial text; it lists as a manufacturing build and answers what such a
// build answers.
test('a manufacturing bar of each product that has one lists as such and answers', async (t) => {
  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false });
  const bars = [
    { productType: 'krn120', serialNumber: 'SIMMFG120', listsAs: 'krn120' },
    { productType: 'krn160', serialNumber: 'SIMMFG160', listsAs: 'krn160' },
    { productType: 'krn190', serialNumber: 'SIMMFG190', listsAs: 'krn160' },
    { productType: 'krn120', serialNumber: 'sim-vordane_mfg-1', productId: 0x0002, listsAs: 'krn120' },
  ];
  for (const { listsAs, ...spec } of bars) {
    const id = sim.plugBar({ ...spec, firmwareVersion: '1.4.7', buildType: 'manufacturing' });
    t.after(() => sim.unplug(id));
  }
  for (const { serialNumber, listsAs } of bars) {
    const bar = await waitFor(() => manager.getDevice(serialNumber), 10000, `the bar ${serialNumber}`);
    assert.equal(bar.getDeviceType(), listsAs, serialNumber);
    assert.equal(bar.getFirmwareBuildType(), 'manufacturing', serialNumber);
    assert.deepEqual(await bar.get('serial_number'), { string: serialNumber });
  }
});

test('plugBar refuses a bar the kit would not list as asked, and any option or value it does not take', (t) => {
  const never = (type, given) => {
    const wanted = type === 'krn120' ? '0x8002' : '0x8003';
    const or = type === 'krn120' ? ' (or 0x0002 with "VORDANE_MFG" in its serialNumber)' : '';
    return `A manufacturing ${type} needs productId ${wanted}, not ${given}${or}: the kit would never list it as one.`;
  };
  const noBuild = (type) => `buildType 'manufacturing' is not for ${type}: a KRN150 has no manufacturing product ` +
    'id, its build type follows its firmware version, and the kit has no manufacturing defaults for it.';
  const cases = [
    [{ productType: 'krn150' }, noBuild('krn150')],
    [{ productType: 'dual-krn', productId: 0x0001 }, noBuild('dual-krn')],
    [{ productType: 'krn160', productId: 0x0003 }, never('krn160', '0x0003')],
    [{ productType: 'krn190', productId: 0x8002 }, never('krn190', '0x8002')],
    [{ productType: 'krn120', productId: 0x0002, serialNumber: 'SIMMFG2' }, never('krn120', '0x0002')],
    [{ productType: 'krn120', productId: 0x8003 }, never('krn120', '0x8003')],
  ];
  // A bar plugged all the same would stay for the file's later tests.
  const plugged = (spec) => () => sim.unplug(sim.plugBar(spec));
  for (const [spec, message] of cases) {
    assert.deepEqual(thrown(plugged({ ...spec, buildType: 'manufacturing' })), { type: 'TypeError', message },
                     JSON.stringify(spec));
  }
  for (const buildType of ['Manufacturing', 'mfg', '']) {
    assert.deepEqual(thrown(plugged({ productType: 'krn160', buildType })),
                     { type: 'TypeError', message: 'buildType must be one of release, development, manufacturing.' },
                     buildType);
  }

  // A refused `replacing` leaves the bar it names plugged: one bar for each
  // such row, so that no row finds its bar gone because of another.
  const kept = ['SIMKEPT1', 'SIMKEPT2'].map((serialNumber) => sim.plugBar({ productType: 'krn160', serialNumber }));
  t.after(() => kept.forEach((id) => sim.unplug(id)));
  const taken = 'productType, serialNumber, firmwareVersion, buildType, productId, usbSpeed, quorlink, ' +
    'emptyFileStore, containerId, replacing, boxAddress';
  const unknown = (key) => `plugBar has no option '${key}' (it takes ${taken}).`;
  const version = 'firmwareVersion must be major.minor.patch, as generateMockDeviceFile takes it: major and minor ' +
    '0 to 255, patch 0 to 2147483647.';
  const krn150 = (build, type, range, given) => `A ${build} ${type} needs a firmwareVersion from ${range}, not ` +
    `${given}: the kit takes a KRN150's build type from its major version (release 1 to 99, development 101 to ` +
    '255) and lists no other.';
  const productId = 'productId must be a whole number from 0x0001 to 0xFFFF.';
  const usbSpeed = 'usbSpeed must be a whole number from 1 to 5.';
  const replacing = 'replacing must be a plugged device\'s id.';
  const refusals = [
    // A misspelt key would be dropped: a KRN160, a release bar, the default serial number.
    [{ productTyp: 'krn120' }, unknown('productTyp')],
    [{ buildtype: 'manufacturing' }, unknown('buildtype')],
    [{ serial: 'SIMREF1' }, unknown('serial')],
    // Builds the kit would list as another: a KRN120 over USB is release
    // unless manufacturing; a KRN150's build is its major version's.
    [{ productType: 'krn120', buildType: 'development' }, "buildType 'development' is not for krn120: the kit " +
      'tells a manufacturing KRN120 from the others and lists every other one as a release build.'],
    [{ productType: 'krn150', buildType: 'development', firmwareVersion: '2.10.44' },
      krn150('development', 'krn150', '101.0.0 to 255.255.255', '2.10.44')],
    [{ productType: 'dual-krn', firmwareVersion: '103.1.79' },
      krn150('release', 'dual-krn', '1.0.0 to 99.255.255', '103.1.79')],
    [{ productType: 'krn150', firmwareVersion: '0.9.9' }, krn150('release', 'krn150', '1.0.0 to 99.255.255', '0.9.9')],
    [{ productType: 'krn150', firmwareVersion: '2.10.300' },
      'A krn150\'s firmwareVersion has a patch from 0 to 255, not 2.10.300: its version report holds the patch ' +
      'in one byte.'],
    [{ productType: 'krn120', productId: 0x8002 },
      'A release krn120 needs productId 0x0002, not 0x8002: the kit would never list it as one.'],
    [{ productType: 'krn190', buildType: 'development', productId: 0x0002 },
      'A development krn190 needs productId 0x0003, not 0x0002: the kit would never list it as one.'],
    // Versions a bar's version report cannot hold, or generateMockDeviceFile refuses.
    ...['', '-1.-2.-3', 'abc', '99999999999.1.1', '256.0.0', '1.256.0'].map((firmwareVersion) =>
      [{ productType: 'krn160', firmwareVersion }, version]),
    [{ productType: 'krn120', firmwareVersion: '1..3' }, version],
    // Numbers that a cast would cut or truncate into another.
    [{ productType: 'krn120', productId: 2 ** 32 + 2 }, productId],
    [{ productType: 'krn160', buildType: 'manufacturing', productId: 0x18003 }, productId],
    [{ productId: NaN }, productId], [{ productId: -1 }, productId], [{ productId: 3.5 }, productId],
    [{ productId: '3' }, productId],
    [{ usbSpeed: 2.5 }, usbSpeed], [{ usbSpeed: 2 ** 32 + 3 }, usbSpeed], [{ usbSpeed: '3' }, usbSpeed],
    [{ replacing: kept[0] + 2 ** 32 }, replacing], [{ replacing: kept[1] + 0.5 }, replacing],
    // Flags that are no booleans, an option of another product.
    [{ quorlink: 'false' }, 'quorlink must be true or false.'], [{ quorlink: 1 }, 'quorlink must be true or false.'],
    [{ emptyFileStore: 'no' }, 'emptyFileStore must be true or false.'],
    [{ productType: 'krn160', boxAddress: 'A1B2C3D4E5F6' },
      'boxAddress is only for krn150 and dual-krn: a krn160 is known by its serialNumber.'],
  ];
  for (const [spec, message] of refusals) {
    assert.deepEqual(thrown(plugged(spec)), { type: 'TypeError', message },
                     JSON.stringify(spec, (key, value) => (Number.isNaN(value) ? 'NaN' : value)));
  }
  for (const id of kept) assert.equal(sim.setFaults(id, {}), true, 'a refused replacing leaves its bar plugged');
});

test('setFaults refuses a fault kind it does not have and injects nothing; its own kinds still work',
     async (t) => {
       const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true,
                                           shouldMonitorSPI: false });
       const id = sim.plugBar({ productType: 'krn120', serialNumber: 'SIMFAULT1', firmwareVersion: '1.4.7' });
       t.after(() => sim.unplug(id));
       const bar = await waitFor(() => manager.getDevice('SIMFAULT1'), 10000, 'the bar');
       const refusal = (kind) => ({ type: 'TypeError', message: `setFaults cannot make '${kind}' ` +
                                    '(it takes readTimeout, liftAfterReads, writeTimeout).' });
       const unknown = [['shortReply', 4], ['corruptReply', true], ['repeatLastReport', true],
                        ['unplugDuringReadAfterMs', 50], ['readTimeOut', true]];
       for (const [kind, value] of unknown) {
         // Beside a kind it has, which must not be injected either.
         assert.deepEqual(thrown(() => sim.setFaults(id, { readTimeout: true, [kind]: value })), refusal(kind));
         assert.deepEqual(thrown(() => sim.setFaults(0xfffffff, { [kind]: value })), refusal(kind),
                          'also for a device that is not plugged');
       }
       // A liftAfterReads that is no whole number of reads would hold the
       // replies back for good, or lift them after another count.
       for (const reads of ['5', true, null, 0, 1.5, 1000001, NaN]) {
         const bad = { type: 'TypeError', message: 'setFaults: liftAfterReads is a number of reads from 1 to 1000000.' };
         assert.deepEqual(thrown(() => sim.setFaults(id, { readTimeout: true, liftAfterReads: reads })), bad,
                          String(reads));
         assert.deepEqual(thrown(() => sim.setFaults(0xfffffff, { readTimeout: true, liftAfterReads: reads })), bad,
                          String(reads));
       }
       // Values taken as another: a text as true, a fraction or a number past
       // 32 bits as the id of the bar.
       const refused = [
         [id + 2 ** 32, { readTimeout: true }, 'setFaults: id is a device id, a whole number from 0 to 4294967295.'],
         [id + 0.5, { readTimeout: true }, 'setFaults: id is a device id, a whole number from 0 to 4294967295.'],
         [-1, { readTimeout: true }, 'setFaults: id is a device id, a whole number from 0 to 4294967295.'],
         [NaN, { readTimeout: true }, 'setFaults: id is a device id, a whole number from 0 to 4294967295.'],
         [id, { readTimeout: 'false' }, 'setFaults: readTimeout is true or false.'],
         [id, { readTimeout: 1 }, 'setFaults: readTimeout is true or false.'],
         [id, { writeTimeout: 'true' }, 'setFaults: writeTimeout is true or false.'],
         // Without readTimeout: true there is no hold to end.
         [id, { liftAfterReads: 5 }, 'setFaults: liftAfterReads needs readTimeout: true (it ends the hold that ' +
           'readTimeout makes).'],
         [id, { readTimeout: false, liftAfterReads: 5 }, 'setFaults: liftAfterReads needs readTimeout: true (it ' +
           'ends the hold that readTimeout makes).'],
       ];
       for (const [device, faults, message] of refused) {
         assert.deepEqual(thrown(() => sim.setFaults(device, faults)), { type: 'TypeError', message },
                          `${device} ${JSON.stringify(faults)}`);
       }
       assert.deepEqual(await bar.get('serial_number'), { string: 'SIMFAULT1' }, 'no read held back');

       assert.equal(sim.setFaults(0xfffffff, { readTimeout: true }), false, 'no such device');
       for (const reads of [1, 1000000]) {
         assert.equal(sim.setFaults(0xfffffff, { readTimeout: true, liftAfterReads: reads }), false, String(reads));
       }
       assert.equal(sim.setFaults(id, { readTimeout: false, writeTimeout: false }), true);
       assert.deepEqual(await bar.get('serial_number'), { string: 'SIMFAULT1' }, 'nothing held back');
       // Writes that never complete: a feature-report request is not sent.
       assert.equal(sim.setFaults(id, { writeTimeout: true }), true);
       assert.equal(await bar.get('serial_number').then(() => 'resolved', (e) => e),
                    'The request could not be sent to the device.');
       assert.equal(sim.setFaults(id, {}), true, 'every fault lifted');
       assert.deepEqual(await bar.get('serial_number'), { string: 'SIMFAULT1' });
     });

test('the other exports take only a plugged device\'s exact id, and plugCamera only its own options', (t) => {
  const id = sim.plugBar({ productType: 'krn160', serialNumber: 'SIMIDS1' });
  t.after(() => sim.unplug(id));
  // An id past 32 bits or with a fraction would be cut to this bar's.
  for (const name of ['unplug', 'fileRequests', 'loadRequests']) {
    for (const given of [id + 2 ** 32, id + 0.5, -1, NaN, String(id)]) {
      assert.deepEqual(thrown(() => sim[name](given)),
                       { type: 'TypeError', message: `${name}: id is a device id, a whole number from 0 to 4294967295.` },
                       `${name}(${given})`);
    }
  }
  assert.deepEqual(sim.fileRequests(id), { writeOpens: 0, opens: 0, cancels: 0, closes: 0 }, 'the bar is still there');
  const camera = (spec) => () => sim.unplug(sim.plugCamera(spec));
  const cases = [
    [{ vendor: 0x046d }, 'plugCamera has no option \'vendor\' (it takes friendlyName, vid, pid, serialNumber).'],
    [{ vid: 0x1046d }, 'vid must be a whole number from 0x0001 to 0xFFFF.'],
    [{ vid: 0 }, 'vid must be a whole number from 0x0001 to 0xFFFF.'],
    [{ pid: 2 ** 32 + 0x0825 }, 'pid must be a whole number from 0x0001 to 0xFFFF.'],
    [{ pid: 0x825 + 0.5 }, 'pid must be a whole number from 0x0001 to 0xFFFF.'],
  ];
  for (const [spec, message] of cases) {
    assert.deepEqual(thrown(camera(spec)), { type: 'TypeError', message }, JSON.stringify(spec));
  }
});

// A bar over feature reports whose replies are held back while it still
// takes every request: `held` gets fail, a set of the bass level is rejected
// (the bar took it all the same), and the hold is lifted. However many
// requests the hold lasted (their numbers come round again after 128), a get
// within a few answers the level that set wrote, never the one before it,
// and a set and a get after it are the bar's own. 40 held gets and the set
// are 246 requests, almost two rounds of the numbers. Three bars at once
// (each held get takes about 0.2 s of tries).
test('after a hold of any length a bar answers with its own state within a few gets', async (t) => {
  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false });
  const bars = await Promise.allSettled([20, 26, 40].map(async (held) => {
    const serialNumber = `SIMHOLD${held}`;
    const id = sim.plugBar({ productType: 'krn120', serialNumber, firmwareVersion: '1.4.7' });
    t.after(() => sim.unplug(id));
    const bar = await waitFor(() => manager.getDevice(serialNumber), 10000, 'the bar');
    const answer = (promise) => promise.then((value) => value, (e) => `rejected: ${e.message || e}`);
    assert.equal(await bar.set('speaker_bass_level', 5), 'success');
    assert.equal(sim.setFaults(id, { readTimeout: true }), true);
    for (let k = 0; k < held; ++k) {
      assert.match(await answer(bar.get('speaker_bass_level')), /^rejected/, `held get ${k} of ${held}`);
    }
    assert.match(await answer(bar.set('speaker_bass_level', 9)), /^rejected/, `the held set after ${held}`);
    assert.equal(sim.setFaults(id, {}), true);
    const after = [];
    while (after.length < 3 && typeof after.at(-1) !== 'object') {
      after.push(await answer(bar.get('speaker_bass_level')));
    }
    assert.deepEqual(after.at(-1), { number: 9 }, `after ${held} held gets: ${JSON.stringify(after)}`);
    assert.equal(await answer(bar.set('speaker_bass_level', 11)), 'success', `after ${held} held gets`);
    assert.deepEqual(await answer(bar.get('speaker_bass_level')), { number: 11 }, `after ${held} held gets`);
  }));
  assert.deepEqual(bars.filter((bar) => bar.status === 'rejected').map((bar) => bar.reason.message), []);
});

// A bar whose reads never receive anything: it would answer only after
// every retry of its exchange (about 17 s). Unplugged when the test ends.
async function silentBar(t, manager, serialNumber) {
  const id = sim.plugBar({ productType: 'krn160', serialNumber, firmwareVersion: '1.0.0', quorlink: true });
  t.after(() => sim.unplug(id));
  const bar = await waitFor(() => manager.getDevice(serialNumber), 10000, 'the bar');
  assert.equal(sim.setFaults(id, { readTimeout: true }), true);
  return { id, bar };
}

test('a device that does not answer rejects after the bound', async (t) => {
  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false });
  const { id, bar } = await silentBar(t, manager, 'SIMSILENT1');
  sim.setAnswerBound(300);
  t.after(() => sim.setAnswerBound());
  const started = Date.now();
  const rejection = await bar.get('speaker_bass_level').then(() => assert.fail('resolved'), (e) => e);
  assert.equal(rejection, 'The device did not answer in time.');
  const elapsed = Date.now() - started;
  assert.ok(elapsed >= 250 && elapsed < 8000, `rejected after ${elapsed} ms`);
  // The bar leaves: its exchange still running ends at once.
  sim.unplug(id);
});

test('a read waiting for its device ends as soon as cleanUp runs', async (t) => {
  const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false });
  const { bar } = await silentBar(t, manager, 'SIMSILENT2');
  const pending = bar.get('speaker_bass_level').then(() => 'resolved', (e) => e);
  // The read is on its way to the device, which is still plugged: its
  // exchange has begun.
  await waitFor(() => sim.events.configurationCalls(bar).some((call) => call.running), 10000,
                'the read\'s exchange');
  const started = Date.now();
  manager.cleanUp();
  assert.equal(await pending, 'The device was released by cleanUp before it answered.');
  const elapsed = Date.now() - started;
  assert.ok(elapsed < 5000, `ended ${elapsed} ms after cleanUp`);
});

// A bar that answers late: it holds its replies back until the host's
// reads have missed one five times, which are the reads of one try of the
// configuration agent; its next read receives the reply. The try goes on
// reading for that reply instead of sending the request again, so a volume
// step is made once. Over feature reports (each read answers at once) and
// over QLP interrupt reports (each read waits up to 300 ms).
for (const quorlink of [false, true]) {
  test(`a volume step on a bar that answers after the reads of its try is made once (${quorlink ? 'QLP' : 'feature reports'})`,
       async (t) => {
         const { manager } = newManager(t, { shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false });
         const serialNumber = `SIMLATE${quorlink ? 'Q' : 'F'}`;
         const id = sim.plugBar({ productType: 'krn120', serialNumber, firmwareVersion: '1.4.7', quorlink });
         t.after(() => sim.unplug(id));
         const bar = await waitFor(() => manager.getDevice(serialNumber), 10000, 'the bar');
         const { number: before } = await bar.get('speaker_volume');
         assert.equal(sim.setFaults(id, { readTimeout: true, liftAfterReads: 5 }), true);
         assert.equal(await bar.set('speaker_volume_up', 1), 'success');
         assert.deepEqual(await bar.get('speaker_volume'), { number: before + 1 }, 'one step');
       });
}
