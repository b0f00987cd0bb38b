'use strict';
// The kit installed into an application's own folder, the way an
// application gets it: the package packed with `npm pack`, installed with
// `npm install <tarball>` (whose install step builds the add-ons and kelmock
// with the project's CMake build), then both modules required from the
// application, and kelmock started through bexlon-mockbench; then both
// modules imported as ES modules.
//
// It builds the whole core in Release: run with CMAKE_BUILD_PARALLEL_LEVEL to
// bound the jobs, and with CMAKE_CXX_COMPILER_LAUNCHER=ccache to reuse the
// objects of an earlier run (the cache sees every path relative to the
// temporary folder, so each run's objects are found again).
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { freePort } = require('../node/ports');

const root = path.resolve(__dirname, '../..');

test('npm install of the packed kit builds the add-ons, and an application requires and imports both modules', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bexlon-install-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const env = { ...process.env, CCACHE_BASEDIR: work };
  // The application finds the kit in its own node_modules, nowhere else.
  // NODE_TEST_CONTEXT, set by the node --test running this file, would make
  // the application's own node --test skip its files and pass with nothing run.
  for (const name of ['BEXLON_BUILD_DIR', 'BEXLON_HOSTLINK_SIMULATION', 'INIT_CWD', 'NODE_TEST_CONTEXT']) {
    delete env[name];
  }

  const packed = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', work],
                                         { cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));
  const tarball = path.join(work, packed[0].filename);
  const files = packed[0].files.map((f) => f.path);
  assert.ok(files.includes('scripts/install.js') && files.includes('lib/hostlink.js'));
  assert.ok(!files.some((f) => f.startsWith('build/') || f.startsWith('node_modules/') || f.startsWith('tests/node/')),
            'the package carries sources, not builds or tests');

  const app = path.join(work, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'bexlon-app', version: '1.0.0',
                                                                   private: true }));
  const install = spawnSync('npm', ['install', '--no-audit', '--no-fund', '--prefer-offline', '--foreground-scripts',
                                    tarball], { cwd: app, env, encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(install.status, 0, `${install.stdout}\n${install.stderr}`);
  assert.match(install.stdout, /bexlon-kit: cmake --build /);

  const script = `
    const { spawn } = require('node:child_process');
    const hl = require('bexlon-kit/hostlink');
    const mb = require('bexlon-kit/mockbench');
    const manager = new mb.WrappedBexlonMockManager(spawn, mb.addonPath, mb.serverExeName);
    manager.startServer({ address: '127.0.0.1', port: process.argv[1] });
    const token = manager.createSession();
    manager.cleanUp();
    const devices = new hl.WrappedBexlonDeviceManager();
    devices.initialize({ shouldMonitorFile: false, shouldMonitorUsb: false, shouldMonitorSPI: false });
    devices.cleanUp();
    console.log(JSON.stringify({ hostlink: hl.modulePath, mockbench: mb.addonPath, token }));`;
  const port = await freePort();
  const run = spawnSync(process.execPath, ['-e', script, port],
                        { cwd: app, env: { ...env, BEXLON_MOCKBENCH_PAUSE_SCALE: '0.01' }, encoding: 'utf8',
                          timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  const loaded = JSON.parse(run.stdout.trim().split('\n').pop());
  const bin = fs.realpathSync(path.join(app, 'node_modules', 'bexlon-kit', 'build', 'release', 'bin'));
  assert.equal(loaded.hostlink, path.join(bin, 'bexlon-hostlink.node'));
  assert.equal(fs.realpathSync(loaded.mockbench), bin);
  assert.match(loaded.token, /^\{[0-9A-Fa-f-]{36}\}$/);

  // ES modules: the default import and every name require gives, imported
  // by name, are the objects require gives (one module, one add-on).
  fs.writeFileSync(path.join(app, 'imports.test.mjs'), `
    import assert from 'node:assert/strict';
    import { createRequire } from 'node:module';
    import { test } from 'node:test';
    import hostlink, { WrappedBexlonDeviceManager, modulePath } from 'bexlon-kit/hostlink';
    import mockbench, { addonPath, serverExeName, WrappedBexlonMockManager } from 'bexlon-kit/mockbench';
    import * as hostlinkNames from 'bexlon-kit/hostlink';
    import * as mockbenchNames from 'bexlon-kit/mockbench';
    const require = createRequire(import.meta.url);

    test('both modules import by default, by name and as namespaces, as require gives them', () => {
      for (const [name, namespace, imported, named] of [
        ['hostlink', hostlinkNames, hostlink, { WrappedBexlonDeviceManager, modulePath }],
        ['mockbench', mockbenchNames, mockbench, { addonPath, serverExeName, WrappedBexlonMockManager }]]) {
        const required = require('bexlon-kit/' + name);
        assert.equal(imported, required, name);
        assert.deepEqual(Object.keys(namespace).filter((key) => key !== 'default').sort(),
                         Object.keys(required).sort(), name);
        for (const key of Object.keys(required)) assert.equal(namespace[key], required[key], name + '.' + key);
        for (const [key, value] of Object.entries(named)) assert.equal(value, required[key], name + '.' + key);
      }
    });`);
  const imports = spawnSync(process.execPath, ['--test', '--test-reporter=tap', 'imports.test.mjs'],
                            { cwd: app, env, encoding: 'utf8', timeout: 60000 });
  const importsLog = `${imports.stdout}\n${imports.stderr}`;
  assert.equal(imports.status, 0, importsLog);
  // The test really ran: a run that skipped its files passes too, with no counts.
  assert.match(imports.stdout, /^# pass [1-9]\d*$/m, importsLog);
  assert.match(imports.stdout, /^# fail 0$/m, importsLog);
});
