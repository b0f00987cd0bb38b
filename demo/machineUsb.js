'use strict';
// Lists the Bexlon devices on this machine's own USB through the real
// backend: the demo runs this file in a Node.js process of its own, without
// BEXLON_HOSTLINK_SIMULATION, since one process uses one backend.
//
//   BEXLON_BUILD_DIR=build/release node demo/machineUsb.js
delete process.env.BEXLON_HOSTLINK_SIMULATION;
const hl = require('../lib/hostlink');

const manager = new hl.WrappedBexlonDeviceManager();
manager.initialize({ shouldMonitorFile: false, shouldMonitorUsb: true, shouldMonitorSPI: false });
try {
  const devices = manager.getDevices();
  if (devices.length === 0) {
    console.log("no Bexlon device on this machine's USB");
  } else {
    console.log(`Bexlon devices on this machine's USB: ${devices.length}`);
    for (const device of devices) {
      let speed;
      try {
        speed = `USB speed ${device.getSystemUsbSpeed()}`;
      } catch (e) {
        speed = e.message;
      }
      console.log(`  ${device.getDeviceType()} ${device.getDeviceId()}, firmware ` +
                  `${device.getFirmwareVersion()} (${device.getFirmwareBuildType()}), ${speed}`);
    }
  }
} finally {
  manager.cleanUp();
}
