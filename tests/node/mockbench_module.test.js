'use strict';
// The module and its classes without a server: exports, construction,
// argument checks, the connection guard, and how the server is spawned.
const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { test } = require('node:test');
const { mb, tempDir, serverCopy, freePort, startKelmock, ended, thrown, newManager } = require('./helpers');

const MANAGER_METHODS = ['cleanUp', 'startServer', 'killLocalMockServerProcess', 'connectToServer', 'createSession',
                         'openSession', 'closeSession', 'saveSession', 'deleteSession', 'listSessions',
                         'createDevice', 'getDevice', 'listDevices', 'deleteDevice'];
const DEVICE_METHODS = ['info', 'connect', 'disconnect', 'save', 'connectBar', 'disconnectBar', 'factoryReset',
                        'setAudioFile', 'setBubbleFile'];

test('the module exports its two classes and startServer, in order', () => {
  assert.deepEqual(Reflect.ownKeys(mb.binding), ['WrappedBexlonMockManager', 'WrappedBexlonMockDevice',
                                                 'startServer']);
  assert.equal(typeof mb.binding.startServer, 'function');
  assert.equal(mb.binding.startServer.name, '');
  for (const [cls, methods] of [[mb.WrappedBexlonMockManager, MANAGER_METHODS],
                                [mb.WrappedBexlonMockDevice, DEVICE_METHODS]]) {
    assert.deepEqual(Object.getOwnPropertyNames(cls.prototype), [...methods, 'constructor']);
    for (const name of methods) {
      const d = Object.getOwnPropertyDescriptor(cls.prototype, name);
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
    }
  }
  assert.ok(fs.existsSync(path.join(mb.addonPath, 'kelmock')), 'the server lives beside the add-on');
});

test('import gives the default and every name require gives, as the same objects', async () => {
  const namespace = await import('bexlon-kit/mockbench');
  assert.deepEqual(Object.keys(namespace).filter((key) => key !== 'default').sort(), Object.keys(mb).sort());
  for (const key of Object.keys(mb)) assert.equal(namespace[key], mb[key], key);
  assert.equal(namespace.default, mb);
});

test('construction checks its arguments', () => {
  const device = 'Objects of type bexlon::MockDevice can only be constructed by native code.';
  const dev = 'This is a developer error. Manager should be instantiated with ';
  const cases = [
    [() => new mb.WrappedBexlonMockDevice(), 'Error', device],
    [() => new mb.WrappedBexlonMockDevice({}, {}), 'Error', device],
    [() => mb.WrappedBexlonMockDevice(), 'TypeError', "Class constructors cannot be invoked without 'new'"],
    [() => new mb.WrappedBexlonMockManager(), 'TypeError', `${dev}node's 'spawn' function as it's first argument.`],
    [() => new mb.WrappedBexlonMockManager(() => {}, 'dir'), 'TypeError',
     `${dev}the native server exe name as the third argument.`],
    [() => new mb.WrappedBexlonMockManager(() => {}, 5, 'kelmock'), 'TypeError',
     `${dev}the native addon path as the second argument.`],
  ];
  for (const [fn, type, message] of cases) assert.deepEqual(thrown(fn), { type, message });
  assert.ok(new mb.WrappedBexlonMockManager(() => {}, 'dir', 'kelmock', 'extra') instanceof mb.WrappedBexlonMockManager);
});

test('a method called on an object of another class is refused', () => {
  const manager = newManager('/nowhere');
  assert.equal(thrown(() => mb.WrappedBexlonMockDevice.prototype.info.call(manager)).type, 'TypeError');
  assert.equal(thrown(() => mb.WrappedBexlonMockManager.prototype.listDevices.call({})).type, 'TypeError');
});

test('every session and device method needs a connection, whatever its arguments', () => {
  const manager = newManager('/nowhere');
  const guarded = [['createSession', 'CreateSession'], ['openSession', 'OpenSession'],
                   ['closeSession', 'CloseSession'], ['saveSession', 'SaveSession'],
                   ['deleteSession', 'DeleteSession'], ['listSessions', 'ListSessions'],
                   ['createDevice', 'CreateDevice'], ['getDevice', 'GetDevice'], ['listDevices', 'ListDevices'],
                   ['deleteDevice', 'DeleteDevice']];
  for (const [method, name] of guarded) {
    for (const args of [[], [42], ['{00000000-0000-0000-0000-000000000000}', true]]) {
      assert.deepEqual(thrown(() => manager[method](...args)), {
        type: 'TypeError',
        message: `[${name}] requires that there be an active connection to a running Bexlon Mock Server.\n`,
      });
    }
  }
  assert.equal(manager.killLocalMockServerProcess(), null);
});

test('connectToServer checks its configuration before connecting', async () => {
  const manager = newManager('/nowhere');
  const keys = "Starting the server from a configuration requires an object with the keys 'address' and 'port'";
  for (const args of [[], ['localhost'], [{ address: 'localhost' }], [{ port: '1' }]])
    assert.deepEqual(thrown(() => manager.connectToServer(...args)), { type: 'TypeError', message: keys });
  // A port that is a number is refused before any connection is tried: the
  // first connection a server there sees is the one made after the call.
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const { port: listening } = server.address();
    assert.deepEqual(thrown(() => manager.connectToServer({ address: '127.0.0.1', port: listening })),
                     { type: 'Error', message: 'A string was expected' });
    const first = once(server, 'connection');
    const after = net.connect(listening, '127.0.0.1');
    await once(after, 'connect');
    const [socket] = await first;
    assert.equal(socket.remotePort, after.localPort, 'no connection attempt');
    socket.destroy();
    after.destroy();
  } finally {
    server.close();
  }
  // Inherited keys count too; nothing listens there.
  const port = await freePort();
  const config = Object.create({ address: '127.0.0.1', port });
  const before = Date.now();
  assert.deepEqual(thrown(() => manager.connectToServer(config)),
                   { type: 'TypeError', message: 'Connection to server failed.' });
  const took = Date.now() - before;
  assert.ok(took >= 85 && took < 3000, `ten attempts with nine 1 s pauses, scaled: ${took} ms`);
});

test('startServer spawns the server with exactly its arguments and environment', async (t) => {
  const calls = [];
  const stub = function (...args) {
    calls.push({ receiver: this, args });
  };
  const dir = tempDir(t);
  const started = Date.now();
  assert.equal(mb.startServer(stub, dir, 'kelmock'), undefined);
  assert.ok(Date.now() - started >= 290, 'the 30 s pause after the spawn, scaled');
  assert.equal(calls.length, 1);
  assert.equal(calls[0].receiver, undefined);
  assert.deepEqual(calls[0].args, ['kelmock', ['55555', 'localhost'],
                                   { stdio: 'inherit', env: { detatched: true, PATH: dir } }]);
  assert.deepEqual(Object.keys(calls[0].args[2]), ['stdio', 'env']);
  assert.deepEqual(Object.keys(calls[0].args[2].env), ['detatched', 'PATH']);

  // The manager's startServer passes its own address and port, then connects.
  const port = await freePort();
  const manager = newManager(dir, stub);
  assert.deepEqual(thrown(() => manager.startServer({ address: '127.0.0.1', port })),
                   { type: 'TypeError', message: 'Connection to server failed.' });
  assert.deepEqual(calls[1].args, ['kelmock', [port, '127.0.0.1'],
                                   { stdio: 'inherit', env: { detatched: true, PATH: dir } }]);
});

test('the module startServer checks its arguments', () => {
  const dev = 'This is a developer error. StartMockServer should be instantiated with ';
  const cases = [
    [[], `${dev}node's 'spawn' function as its first argument.`],
    [[() => {}, 5, 'kelmock'], `${dev}the path to the addon as a string for its second argument.`],
    [[() => {}, '/dir'], `${dev}the name of the server executable as a string for its third argument.`],
    [[() => {}, '/dir', {}], `${dev}the name of the server executable as a string for its third argument.`],
  ];
  for (const [args, message] of cases)
    assert.deepEqual(thrown(() => mb.startServer(...args)), { type: 'TypeError', message });
});

test('a running server of ours is refused, or killed with forceKill', async (t) => {
  const dir = serverCopy(t);
  const stub = () => {};
  const refusal = (pid) => ({
    type: 'TypeError',
    message: `An instance of the Bexlon Mock Server is already running: pid(${pid}). It can be killed by passing ` +
             "the 'forceKill' argument as 'true'. This will affect any other process using that instance. " +
             'Alternatively, if you know where the configuration file for that server instance is, then you can ' +
             'connect to that running instance using the connectToServer method.\n',
  });
  const first = await startKelmock(t, dir);
  for (const args of [[], [false], ['yes']])
    assert.deepEqual(thrown(() => mb.startServer(stub, dir, 'kelmock', ...args)), refusal(first.child.pid));
  const manager = newManager(dir, stub);
  const port = await freePort();
  for (const args of [[{ address: '127.0.0.1', port }, true, 'third'], [{ address: '127.0.0.1', port }, 'yes']])
    assert.deepEqual(thrown(() => manager.startServer(...args)), refusal(first.child.pid));
  assert.equal(first.child.exitCode, null, 'still running');

  assert.equal(mb.startServer(stub, dir, 'kelmock', true), undefined);
  assert.ok(await ended(first.child), 'forceKill ended it');

  const second = await startKelmock(t, dir);
  assert.deepEqual(thrown(() => manager.startServer(true)), { type: 'TypeError', message: 'Connection to server failed.' });
  assert.ok(await ended(second.child), 'startServer(true) ended it before connecting');
});
