// bexlon-mockbench for ES modules: the CommonJS module (./mockbench.js) as
// the default export, and each of its exports by name. This file loads
// nothing itself: `import` and `require` in one process share the one loaded
// module.
//
//   import { spawn } from 'node:child_process';
//   import { WrappedBexlonMockManager, addonPath, serverExeName } from 'bexlon-kit/mockbench';
//   const manager = new WrappedBexlonMockManager(spawn, addonPath, serverExeName);
import mockbench from './mockbench.js';

export default mockbench;
export const {
  WrappedBexlonMockManager,
  WrappedBexlonMockDevice,
  startServer,
  addonPath,
  serverExeName,
  binding,
} = mockbench;
