'use strict';
// bexlon-mockbench: drives the kelmock mock device server from Node.js.
//
// Loads the native module bexlon-mockbench.node from the build directory
// named by BEXLON_BUILD_DIR, else from the first of build/node,
// build/release and build/dev (below the repository) that holds it; the
// module lives in <build>/bin beside the kelmock server it starts.
//
// Exports the module's three exports as they are, and what a mock manager is
// constructed with besides node's spawn function:
//   addonPath      the directory of the loaded module (the server's directory)
//   serverExeName  "kelmock"
//
//   const { spawn } = require('node:child_process');
//   const mb = require('bexlon-kit/mockbench');
//   const manager = new mb.WrappedBexlonMockManager(spawn, mb.addonPath, mb.serverExeName);
const path = require('node:path');
const { findModule } = require('./findModule');

const MODULE_FILE = 'bexlon-mockbench.node';

const modulePath = findModule(MODULE_FILE);
const binding = require(modulePath);

module.exports = {
  WrappedBexlonMockManager: binding.WrappedBexlonMockManager,
  WrappedBexlonMockDevice: binding.WrappedBexlonMockDevice,
  startServer: binding.startServer,
  addonPath: path.dirname(modulePath),
  serverExeName: 'kelmock',
  binding,
};
