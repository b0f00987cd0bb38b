// bexlon-hostlink for ES modules: the CommonJS module (./hostlink.js) as the
// default export, and each of its exports by name. Node cannot list the
// names of a module that copies them from the native module at run time, so
// they are listed here; this file loads nothing itself, and `import` and
// `require` in one process share the one loaded module and its classes.
//
//   import { WrappedBexlonDeviceManager } from 'bexlon-kit/hostlink';
import hostlink from './hostlink.js';

export default hostlink;
export const {
  modulePath,
  WrappedBexlonDeviceManager,
  WrappedBexlonDevice,
  WrappedBexlonFirmwareLoad,
  WrappedBexlonConnectionEmitter,
  WrappedBexlonDeviceStatusEmitter,
  WrappedBexlonTestTonePlayback,
  WrappedBexlonFastCalibrate,
  WrappedBexlonVamMicRMSEmitter,
} = hostlink;
