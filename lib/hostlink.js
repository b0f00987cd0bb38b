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
const { findModule } = require('./findModule');

const MODULE_FILE = 'bexlon-hostlink.node';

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

function applyEmit(target, name, ...args) {
  target.emit(name, ...args);
}

const modulePath = findModule(MODULE_FILE);
const binding = require(modulePath);

for (const name of CLASSES) {
  const prototype = binding[name].prototype;
  Object.setPrototypeOf(prototype, EventEmitter.prototype);
  Object.defineProperty(prototype, 'applyEmit', { value: applyEmit, writable: true, configurable: true });
}

module.exports = { modulePath };
for (const name of CLASSES) module.exports[name] = binding[name];
