'use strict';
// The kit installed into an application's own folder, the ways an
// application gets it:
// - the package packed with `npm pack`, installed with `npm install
//   <tarball>` (whose install step builds the add-ons and kelmock with the
//   project's CMake build), then both modules required from the
//   application, and kelmock started through bexlon-mockbench; then both
//   modules imported as ES modules;
// - the install block of the README's "From Node.js", run as written
//   against a fresh copy of the checkout (no node_modules, no build), then
//   the README's example beside it;
// - the install step by itself, started by npm and by other package
//   managers (quick: it stops before building).
//
// The packed and the README's installs each build the whole core in
// Release: run with CMAKE_BUILD_PARALLEL_LEVEL to bound the jobs, and with
// CMAKE_CXX_COMPILER_LAUNCHER=ccache to reuse the objects of an earlier run
// (the cache sees every path relative to the temporary folder, so each
// run's objects are found again).
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { freePort } = require('../node/ports');

const root = path.resolve(__dirname, '../..');
// The bound of one install, its build included: a whole Release build on two
// busy processors without cached objects takes well below it.
const INSTALL_TIMEOUT_MS = 30 * 60 * 1000;

// A temporary folder, removed after the test, and the environment the
// application runs in there: it finds the kit in its own node_modules,
// nowhere else. NODE_TEST_CONTEXT, set by the node --test running this
// file, would make the application's own node --test skip its files and
// pass with nothing run.
function workspace(t) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bexlon-install-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const env = { ...process.env, CCACHE_BASEDIR: work };
  for (const name of ['BEXLON_BUILD_DIR', 'BEXLON_HOSTLINK_SIMULATION', 'INIT_CWD', 'NODE_TEST_CONTEXT']) {
    delete env[name];
  }
  return { work, env };
}

// The install step run by itself on a bare copy of the package (its manifest,
// lock file and step; no Node-API headers, so the step runs the checkout's
// npm ci first), started the ways a package manager starts it. npm's folder
// (npm_config_local_prefix) and npm's own program (npm_execpath) are taken
// only when npm started the step: yarn and pnpm name their own program in
// npm_execpath, and npm's variables stay behind in anything an npm script
// starts. The npm first on PATH and the program npm_execpath names each
// note that they ran and fail, so that no row builds anything.
test('the install step takes npm\'s folder and runs the npm that runs it only when npm started it', (t) => {
  const { work, env } = workspace(t);
  const kit = path.join(work, 'kit');
  const app = path.join(work, 'app');
  const bin = path.join(work, 'bin');
  for (const dir of [path.join(kit, 'scripts'), app, bin]) fs.mkdirSync(dir, { recursive: true });
  for (const file of ['package.json', 'package-lock.json', 'scripts/install.js']) {
    fs.copyFileSync(path.join(root, file), path.join(kit, file));
  }
  const ran = path.join(work, 'ran.log');
  fs.writeFileSync(path.join(bin, 'npm'), `#!/bin/sh\necho "npm on PATH: $*" >> '${ran}'\nexit 1\n`,
                   { mode: 0o755 });
  const cli = path.join(work, 'cli.js');
  fs.writeFileSync(cli, `require('node:fs').appendFileSync(${JSON.stringify(ran)},
    'npm_execpath run by ' + process.execPath + ': ' + process.argv.slice(2).join(' ') + '\\n');
    process.exitCode = 1;`);
  // Only each row's own npm variables (node --test may run under npm).
  for (const name of Object.keys(env)) {
    if (/^npm_/i.test(name) || name === 'NODE_PATH') delete env[name];
  }
  env.PATH = `${bin}${path.delimiter}${env.PATH}`;

  const npm = 'npm/11.0.0 node/v20.0.0 linux x64 workspaces/false';
  const ci = 'ci --ignore-scripts --no-audit --no-fund';
  const nothingBuilt = null;
  const onPath = `npm on PATH: ${ci}`;
  const itsOwn = `npm_execpath run by ${process.execPath}: ${ci}`;
  for (const [how, vars, expected] of [
    ['npm in the package\'s folder', { npm_config_user_agent: npm, npm_config_local_prefix: kit, INIT_CWD: kit,
                                       npm_execpath: cli }, nothingBuilt],
    ['npm in an application', { npm_config_user_agent: npm, npm_config_local_prefix: app, INIT_CWD: app,
                                npm_execpath: cli }, itsOwn],
    ['yarn in an application, started by an npm script in the package\'s folder',
     { npm_config_user_agent: 'yarn/1.22.22 npm/? node/v20.0.0 linux x64', npm_config_local_prefix: kit,
       INIT_CWD: app, npm_execpath: cli }, onPath],
    ['pnpm in the package\'s folder, started by an npm script in an application',
     { npm_config_user_agent: 'pnpm/9.0.0 npm/? node/v20.0.0 linux x64', npm_config_local_prefix: app,
       INIT_CWD: kit, npm_execpath: cli }, nothingBuilt],
    ['node by hand, with npm\'s variables left over', { npm_config_local_prefix: kit, npm_execpath: cli }, onPath],
  ]) {
    fs.rmSync(ran, { force: true });
    const step = spawnSync(process.execPath, [path.join(kit, 'scripts', 'install.js')],
                           { cwd: work, env: { ...env, ...vars }, encoding: 'utf8', timeout: 30000 });
    const log = `${how}\n${step.stdout}\n${step.stderr}`;
    const npmRuns = fs.existsSync(ran) ? fs.readFileSync(ran, 'utf8').trim() : null;
    assert.equal(npmRuns, expected, log);
    if (expected === nothingBuilt) {
      assert.equal(step.status, 0, log);
      assert.match(step.stdout, /installing in its own folder; nothing is built/, log);
    } else {
      assert.equal(step.status, 1, log);
      assert.match(step.stderr, /npm ci in .* failed \(exit status 1\)/, log);
    }
  }
});

test('npm install of the packed kit builds the add-ons, and an application requires and imports both modules', async (t) => {
  const { work, env } = workspace(t);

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
                                    tarball], { cwd: app, env, encoding: 'utf8', maxBuffer: 64 << 20,
                                                timeout: INSTALL_TIMEOUT_MS });
  assert.equal(install.status, 0, `${install.stdout}\n${install.stderr}`);
  assert.match(install.stdout, /bexlon-kit: cmake --build /);

  // kelmock is handed to the mock bench once it listens, its output going to
  // a file meanwhile: the pause after its spawn, scaled down here, is then no
  // bound on how soon a busy machine runs it.
  const script = `
    const { spawn } = require('node:child_process');
    const fs = require('node:fs');
    const path = require('node:path');
    const hl = require('bexlon-kit/hostlink');
    const mb = require('bexlon-kit/mockbench');
    function listening(file, args, options) {
      const output = path.join(process.argv[2], 'kelmock.out');
      const out = fs.openSync(output, 'w');
      const child = spawn(file, args, { ...options, stdio: ['ignore', out, 'inherit'] });
      fs.closeSync(out);
      const tick = new Int32Array(new SharedArrayBuffer(4));
      const running = () => {
        try {
          return fs.readFileSync('/proc/' + child.pid + '/stat', 'utf8').replace(/^.*\\) /s, '')[0] !== 'Z';
        } catch {
          return false;
        }
      };
      for (const end = Date.now() + 30000; child.pid !== undefined && running();) {
        if (fs.readFileSync(output, 'utf8').includes('listening on ')) break;
        if (Date.now() > end) throw new Error('kelmock did not start listening');
        Atomics.wait(tick, 0, 0, 10);
      }
      return child;
    }
    const manager = new mb.WrappedBexlonMockManager(listening, mb.addonPath, mb.serverExeName);
    manager.startServer({ address: '127.0.0.1', port: process.argv[1] });
    const token = manager.createSession();
    manager.cleanUp();
    const devices = new hl.WrappedBexlonDeviceManager();
    devices.initialize({ shouldMonitorFile: false, shouldMonitorUsb: false, shouldMonitorSPI: false });
    devices.cleanUp();
    console.log(JSON.stringify({ hostlink: hl.modulePath, mockbench: mb.addonPath, token }));`;
  const port = await freePort();
  const run = spawnSync(process.execPath, ['-e', script, port, work],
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

// The files a fresh clone of this checkout would hold, as they are now
// (tracked, and new ones not ignored), copied to `dest`.
function copyCheckout(dest) {
  const listed = execFileSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'],
                              { cwd: root, encoding: 'utf8', maxBuffer: 64 << 20 });
  for (const file of listed.split('\0').filter(Boolean)) {
    const from = path.join(root, file);
    if (!fs.existsSync(from)) continue;  // deleted, not yet committed
    fs.mkdirSync(path.dirname(path.join(dest, file)), { recursive: true });
    fs.copyFileSync(from, path.join(dest, file));
  }
}

// The first block of `language` in the README section `title`.
function readmeBlock(readme, title, language) {
  const section = readme.split(/^## /m).find((part) => part.startsWith(`${title}\n`));
  assert.ok(section, `README has a section "${title}"`);
  const block = new RegExp(`^\`\`\`${language}\n([\\s\\S]*?)^\`\`\`$`, 'm').exec(section);
  assert.ok(block, `"${title}" has a ${language} block`);
  return block[1];
}

const isGitCheckout =
    spawnSync('git', ['rev-parse', '--is-inside-work-tree'], { cwd: root, stdio: 'ignore' }).status === 0;

test('the README\'s install block, as written, installs a fresh checkout, and its example runs and ends',
     { skip: !isGitCheckout && 'not a git checkout: its files cannot be told from build output' }, (t) => {
  const { work, env } = workspace(t);
  env.TMPDIR = path.join(work, 'tmp');  // the example's mock directory goes with the rest
  fs.mkdirSync(env.TMPDIR);
  const kit = path.join(work, 'bexlon-kit');
  copyCheckout(kit);
  assert.ok(!fs.existsSync(path.join(kit, 'node_modules')) && !fs.existsSync(path.join(kit, 'build')));

  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const commands = readmeBlock(readme, 'From Node.js', 'sh');
  const example = readmeBlock(readme, 'From Node.js', 'js');
  assert.match(commands, /\/path\/to\/bexlon-kit\b/);
  // Its first read is of the property it then writes: a newcomer who sets
  // what the example read is not refused.
  assert.equal(/\.get\('(\w+)'\)/.exec(example)?.[1], /\.set\('(\w+)'/.exec(example)?.[1]);

  // The block run where a newcomer runs it: in the clone's own folder (the
  // application made inside the checkout, which is no install of the
  // checkout's own dependencies), then beside it. Each run finds no
  // node_modules in the checkout, which its install step brings.
  let app;
  for (const [where, from] of [['inside the checkout', kit], ['beside the checkout', work]]) {
    fs.rmSync(path.join(kit, 'node_modules'), { recursive: true, force: true });
    const install = spawnSync('bash', ['-eu', '-o', 'pipefail', '-c', commands.replaceAll('/path/to/bexlon-kit', kit)],
                              { cwd: from, env, encoding: 'utf8', maxBuffer: 64 << 20, timeout: INSTALL_TIMEOUT_MS });
    assert.equal(install.status, 0, `${where}\n${install.stdout}\n${install.stderr}`);
    app = path.join(from, 'my-app');
    const manifest = JSON.parse(fs.readFileSync(path.join(app, 'package.json'), 'utf8'));
    assert.ok(manifest.dependencies?.['bexlon-kit'], `${where}: ${JSON.stringify(manifest)}`);

    // As written: the mock device is listed, read, written (the property
    // read first, which reads back as written) and refused, and the process
    // ends by itself after cleanUp.
    fs.writeFileSync(path.join(app, 'example.js'), example);
    const run = spawnSync(process.execPath, ['example.js'], { cwd: app, env, encoding: 'utf8', timeout: 60000 });
    const log = `${where}\n${run.signal ?? ''}\n${run.stdout}\n${run.stderr}`;
    assert.equal(run.status, 0, log);
    assert.match(run.stdout, /^\[ 'krn160' \]$/m, log);
    assert.match(run.stdout, /^\{ number: \d+ \}\nsuccess\n\{ number: 20 \}$/m, log);
    assert.match(run.stdout, /^Failed to set value\. 417 Command: speaker_bass_level: /m, log);
    assert.deepEqual(fs.readdirSync(env.TMPDIR).filter((name) => name.startsWith('mocks-')), [],
                     `${where}: the example removes its mock directory`);
  }

  // A misused product type ends the example with the TypeError it resolved
  // with, instead of leaving it waiting for a device that never comes.
  const misused = example.replace("productType: 'krn160'", "productType: 'KRN160'");
  assert.notEqual(misused, example);
  fs.writeFileSync(path.join(app, 'misused.js'), misused);
  const stopped = spawnSync(process.execPath, ['misused.js'], { cwd: app, env, encoding: 'utf8', timeout: 60000 });
  assert.equal(stopped.signal, null, 'the misused example ended by itself');
  assert.notEqual(stopped.status, 0);
  assert.match(stopped.stderr, /TypeError: GenerateMockDeviceFile requires BexlonMockDeviceArgs/);

  // npm hands its own settings to the install step; the checkout's npm ci
  // gets only those about fetching packages, so that a global install of
  // the checkout (npm ci refuses to run globally) brings the headers too.
  // Those set in the environment reach it as the user wrote them: npm reads
  // NPM_CONFIG_* in any case, and the log level shows that the checkout's
  // npm ci read it too.
  fs.rmSync(path.join(kit, 'node_modules'), { recursive: true });
  const global = spawnSync('npm', ['install', '--global', '--prefix', path.join(work, 'global'), '--no-audit',
                                   '--no-fund', '--foreground-scripts', kit],
                           { cwd: work, env: { ...env, NPM_CONFIG_LOGLEVEL: 'verbose' }, encoding: 'utf8',
                             maxBuffer: 64 << 20, timeout: INSTALL_TIMEOUT_MS });
  const globalLog = `${global.stdout}\n${global.stderr}`;
  assert.equal(global.status, 0, globalLog);
  assert.ok(fs.existsSync(path.join(kit, 'node_modules', 'node-api-headers', 'package.json')));
  assert.match(globalLog, /^npm verbose argv "ci" "--ignore-scripts"/m, globalLog);
});
