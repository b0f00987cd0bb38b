'use strict';
// bexlon-hostlink: finds and controls Bexlon devices from Node.js.
//
// Loads the native module bexlon-hostlink.node from the build directory
// named by BEXLON_BUILD_DIR, else from the first of build/node,
// build/release and build/dev (below the repository) that holds it.
//
// Exports the module's eight classes and modulePath, the file loaded. Every class is an EventEmitter: the
// native side delivers its events through applyEmit(target, name, ...args),
// which this file puts on each class's prototype, so that
//
//   const { WrappedBexlonDeviceManager } = require('bexlon-kit/hostlink');
//   const manager = new WrappedBexlonDeviceManager();
//   manager.on('device-list-change', (devices) => { ... });
//   manager.initialize();
//   const device = manager.getDevices()[0];
//   console.log(device.getDeviceId(), await device.get('speaker_volume'));
//   manager.cleanUp();
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');

const MODULE_FILE = 'bexlon-hostlink.node';
const root = path.resolve(__dirname, '..');

const CLASSES = [
  'WrappedBexlonDeviceManager',
  'WrappedBexlonDevice',
  'WrappedBexlonFirmwareLoad',
  'WrappedBexlonConnectionEmitter',
  'WrappedBexlonDeviceStatusEmitter',
  'WrappedBexlonTestTonePlayback',
  'WrappedBexlonFastCalibrate',
  'WrappedBexlonVamMicRMSEmitter',
];

function candidateDirs() {
  const dirs = [];
  if (process.env.BEXLON_BUILD_DIR) dirs.push(path.resolve(process.env.BEXLON_BUILD_DIR));
  for (const name of ['node', 'release', 'dev']) dirs.push(path.join(root, 'build', name));
  return dirs;
}

function findModule() {
  const tried = [];
  for (const dir of candidateDirs()) {
    const file = path.join(dir, 'bin', MODULE_FILE);
    if (fs.existsSync(file)) return file;
    tried.push(file);
  }
  throw new Error(`${MODULE_FILE} was not found; build it (see README) or set BEXLON_BUILD_DIR. Tried:\n  ` +
                  tried.join('\n  '));
}

function applyEmit(target, name, ...args) {
  target.emit(name, ...args);
}

const modulePath = findModule();
const binding = require(modulePath);

for (const name of CLASSES) {
  const prototype = binding[name].prototype;
  Object.setPrototypeOf(prototype, EventEmitter.prototype);
  Object.defineProperty(prototype, 'applyEmit', { value: applyEmit, writable: true, configurable: true });
}

module.exports = { modulePath };
for (const name of CLASSES) module.exports[name] = binding[name];
