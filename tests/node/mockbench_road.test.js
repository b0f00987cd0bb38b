'use strict';
// The whole road against a kelmock that the manager starts: sessions,
// devices and every device method with its result, each effect seen through
// a second manager, a session saved and opened again, a device saved and
// made again from its file, and the clean-up that stops the server.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { mb, tempDir, serverCopy, freePort, ended, recordingSpawn, thrown, newManager } = require('./helpers');

const TOKEN = /^\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\}$/;

test('a started server serves sessions and devices, seen by a second manager', async (t) => {
  const dir = serverCopy(t);
  const files = tempDir(t);
  const port = await freePort();
  const spawn = recordingSpawn(t);
  const manager = newManager(dir, spawn);
  assert.equal(manager.startServer({ address: '127.0.0.1', port }), null);
  const server = spawn.calls[0].child;
  const observer = newManager(dir);
  assert.equal(observer.connectToServer({ address: '127.0.0.1', port }), null);

  // Sessions.
  assert.deepEqual(manager.listSessions(), []);
  const token = manager.createSession();
  assert.match(token, TOKEN);
  assert.deepEqual(observer.listSessions(), [token]);
  assert.equal(manager.openSession(token), true);
  assert.equal(observer.openSession(token), true);
  // Sessions are listed only with none open; closeSession lets them be listed again (below).
  assert.deepEqual(thrown(() => manager.listSessions()),
                   { type: 'Error', message: 'Enumerate sessions failed. Error: InvalidClientState' });

  // Devices, in both forms.
  const bar = manager.createDevice({ productType: 'krn160', firmwareVersion: '1.2.3' });
  assert.ok(bar instanceof mb.WrappedBexlonMockDevice);
  const info = bar.info();
  assert.deepEqual(Object.keys(info), ['type', 'id']);
  assert.equal(info.type, 'krn160');
  const document = manager.createDevice({ type: 'krn190', state: { speakerVolume: '7' } });
  assert.equal(document.info().type, 'krn190');
  const ids = manager.listDevices();
  assert.equal(ids.length, 2);
  ids.forEach((id) => assert.match(id, TOKEN));
  assert.deepEqual(observer.listDevices(), ids);
  const seen = observer.getDevice(ids[0]);
  assert.notEqual(observer.getDevice(ids[0]), seen, 'each look-up makes a new object');
  assert.deepEqual(seen.info(), info);

  // Plugging, seen from the other side.
  assert.equal(bar.connect(), true);
  assert.equal(seen.disconnect(), true);
  assert.equal(bar.disconnect(), false, 'already unplugged by the observer');

  // Bars, reset, resources.
  assert.equal(bar.connectBar(1), null);
  assert.equal(bar.disconnectBar(1), null);
  assert.equal(bar.connectBar(2.9), null, 'bar 2: the server refuses it, which is printed only');
  for (const arg of [undefined, '1', 6, -1])
    assert.deepEqual(thrown(() => bar.connectBar(arg)),
                     { type: 'Error', message: 'Expected a bar id number (0|1|2|3|4|5) as the first argument.' });
  assert.equal(bar.factoryReset(), true);
  fs.writeFileSync(path.join(files, 'audio.bin'), Buffer.from([0xaa, 0xbb, 0xcc]));
  assert.equal(bar.setAudioFile(path.join(files, 'audio.bin')), true);
  fs.writeFileSync(path.join(files, 'bubbles.json'), JSON.stringify(
    { blIntervalMs: 0, bubbleLocations: [{ x: -3, y: 0, z: 7, bp_level_smooth: 100, bp_level_raw: 250 }] }));
  assert.equal(bar.setBubbleFile(path.join(files, 'bubbles.json')), true);

  // A saved device file is the same bytes each time, and makes the same device again.
  const first = path.join(files, 'first.json');
  const second = path.join(files, 'second.json');
  assert.equal(document.save(first), null);
  assert.equal(document.save(second), null);
  assert.deepEqual(fs.readFileSync(first), fs.readFileSync(second));
  assert.ok(!fs.readFileSync(first, 'utf8').endsWith('\n'));
  assert.deepEqual(thrown(() => document.save(first, 'yes')),
                   { type: 'Error', message: 'Device configuration file already exists. [try -f]' });
  assert.equal(document.save(first, true), null);
  const again = manager.createDevice(first);
  again.save(path.join(files, 'again.json'));
  assert.deepEqual(fs.readFileSync(path.join(files, 'again.json')), fs.readFileSync(first));

  // Deleting, seen by the device objects of the other manager.
  assert.equal(manager.deleteDevice(ids[1]), null);
  assert.equal(document.info(), null, 'a deleted device is no longer listed');
  assert.equal(observer.getDevice(ids[0]).info().type, 'krn160');
  assert.deepEqual(thrown(() => observer.getDevice(ids[1])),
                   { type: 'Error', message: 'Unable to find that device id in the current session' });

  // The session saved and opened again by a new manager restores its devices.
  const sessionFile = path.join(files, 'session.json');
  assert.equal(manager.saveSession(sessionFile), true);
  const saved = JSON.parse(fs.readFileSync(sessionFile, 'utf8'));
  assert.deepEqual(saved, { address: '127.0.0.1', port, session: token });
  assert.equal(manager.closeSession(), true);
  const reopened = newManager(dir);
  reopened.connectToServer(saved);
  assert.equal(reopened.openSession(saved.session), true);
  assert.deepEqual(reopened.listDevices(), observer.listDevices());

  // A device object keeps the connection it was made on.
  observer.connectToServer({ address: '127.0.0.1', port });
  assert.equal(seen.info().type, 'krn160');
  assert.deepEqual(thrown(() => observer.listDevices()),
                   { type: 'Error', message: 'Enumerate devices failed. Error: InvalidClientState\n' });

  // Sessions go; the clean-up stops the server this manager started.
  assert.equal(manager.deleteSession(token), true);
  assert.deepEqual(manager.listSessions(), []);
  assert.equal(observer.cleanUp(), null);
  assert.equal(server.exitCode, null, 'a manager that only connected kills nothing');
  assert.equal(manager.cleanUp(), null);
  assert.ok(await ended(server), 'the started server is gone');
});
