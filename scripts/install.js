'use strict';
// The package's install step: builds the two add-ons and the kelmock server
// with the project's CMake build when an application installs the package
// (npm install <path or packed tarball>), into build/release/bin/, where
// lib/findModule.js finds them.
//
// It needs CMake (3.22 or later), a C++17 compiler and the libraries the
// build uses (see README.md); Ninja is used when it is on PATH. The usual
// CMake environment variables apply: CMAKE_BUILD_PARALLEL_LEVEL (jobs; all
// processors by default), CMAKE_CXX_COMPILER_LAUNCHER (ccache, for example),
// CMAKE_GENERATOR.
//
// npm installs a checkout given by its path by linking the folder into the
// application, and installs none of the checkout's own dependencies: there
// this step first runs the checkout's own `npm ci` (the Node-API headers,
// exactly as its package-lock.json holds them; no scripts, so nothing is
// built by it).
//
// The repository's own `npm ci` / `npm install` (the package installing its
// own dependencies, npm working in the package's folder) builds nothing:
// scripts/setup.sh and scripts/test.sh build there. An application whose
// folder lies inside the checkout is an application like any other.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function realPath(dir) {
  try {
    return fs.realpathSync(dir);
  } catch {
    return path.resolve(dir);
  }
}

// True when npm runs this step (another package manager that npm started
// may have left npm's variables behind).
function startedByNpm() {
  return /^npm\//.test(process.env.npm_config_user_agent || '');
}

// True when npm installs this package's own dependencies in its folder.
// npm names the folder it works in (the nearest one at or above where it
// started that holds a package.json or node_modules, or its --prefix) as
// npm_config_local_prefix: an application folder made inside the checkout
// is not the checkout's. Without it (another package manager), the install
// was started in the package's folder or a folder below it.
function ownInstall() {
  const prefix = process.env.npm_config_local_prefix;
  if (startedByNpm() && prefix) return realPath(prefix) === realPath(root);
  const from = process.env.INIT_CWD;
  if (from === undefined) return false;
  const inside = path.relative(realPath(root), realPath(from));
  return inside !== '..' && !inside.startsWith(`..${path.sep}`) && !path.isAbsolute(inside);
}

function onPath(program) {
  const probe = spawnSync(program, ['--version'], { stdio: 'ignore' });
  return !probe.error && probe.status === 0;
}

// The packages that bring the Node-API headers.
const HEADER_PACKAGES = ['node-api-headers', 'node-addon-api'];
// How long the checkout's `npm ci` may take.
const NPM_CI_TIMEOUT_MS = 10 * 60 * 1000;

// The folder of a package this one depends on, as Node resolves it from
// here; null when it is not installed.
function findPackageDir(name) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
  } catch {
    return null;
  }
}

// A checkout (or a copy of one) rather than a package npm unpacked: its lock
// file is there, which a packed package never holds, and it lies below no
// node_modules folder.
function isCheckout() {
  return fs.existsSync(path.join(root, 'package-lock.json')) &&
         !realPath(root).split(path.sep).includes('node_modules');
}

// The npm that runs this step (npm_execpath, when npm started it), else the
// npm on PATH.
function npmCommand() {
  const cli = process.env.npm_execpath;
  if (cli && cli.endsWith('.js') && startedByNpm()) {
    return { file: process.execPath, args: [cli] };
  }
  return { file: 'npm', args: [] };
}

// The environment of the checkout's npm. npm hands its settings to the
// scripts it runs as npm_config_* variables; some of them describe the
// application's own install (its folder, a global install, workspaces, a
// dry run, a lock-only run) and would steer this one too. Only those that
// say where and how packages are fetched are passed on. npm reads these
// variables in any case (NPM_CONFIG_REGISTRY as well) and leaves those that
// came from the environment as they were written, so case is ignored here.
const FETCH_SETTING = new RegExp('^npm_config_(registry|replace_registry_host|cache|userconfig|globalconfig|' +
                                 'cafile|ca|cert|key|strict_ssl|proxy|https_proxy|noproxy|local_address|' +
                                 'offline|prefer_offline|prefer_online|fetch_[a-z_]+|maxsockets|loglevel)$',
                                 'i');
function npmEnvironment() {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (name === 'INIT_CWD' || (/^npm_/i.test(name) && !FETCH_SETTING.test(name))) continue;
    env[name] = value;
  }
  return env;
}

// Installs the header packages into a checkout that lacks them, with its
// own `npm ci --ignore-scripts`.
function installHeaders(missing) {
  if (!isCheckout()) {
    throw new Error(`${missing.join(' and ')} (the Node-API headers) ${missing.length > 1 ? 'were' : 'was'} not ` +
                    `found from ${root}, and it is no checkout whose lock file could bring them: install a ` +
                    'tarball made with `npm pack` in a checkout, or the checkout itself');
  }
  const npm = npmCommand();
  const args = [...npm.args, 'ci', '--ignore-scripts', '--no-audit', '--no-fund'];
  console.log(`bexlon-kit: the Node-API headers are not installed in ${root}; running npm ci there ` +
              '(it builds nothing)');
  const result = spawnSync(npm.file, args, { cwd: root, env: npmEnvironment(), stdio: 'inherit',
                                             timeout: NPM_CI_TIMEOUT_MS, killSignal: 'SIGTERM' });
  const fix = `; run \`npm ci\` in ${root} by hand and install again`;
  if (result.error?.code === 'ETIMEDOUT') {
    throw new Error(`npm ci in ${root} did not finish within ${NPM_CI_TIMEOUT_MS / 60000} minutes${fix}`);
  }
  if (result.error) throw new Error(`npm ci could not be run in ${root}: ${result.error.message}${fix}`);
  if (result.status !== 0) {
    const how = result.signal ? `was stopped (${result.signal})` : `failed (exit status ${result.status})`;
    throw new Error(`npm ci in ${root} ${how}${fix}`);
  }
}

// The folders of the header packages, installed first where they are missing.
function headerDirs() {
  let missing = HEADER_PACKAGES.filter((name) => findPackageDir(name) === null);
  if (missing.length > 0) {
    installHeaders(missing);
    missing = HEADER_PACKAGES.filter((name) => findPackageDir(name) === null);
    if (missing.length > 0) throw new Error(`npm ci in ${root} did not install ${missing.join(' and ')}`);
  }
  return Object.fromEntries(HEADER_PACKAGES.map((name) => [name, findPackageDir(name)]));
}

function run(args) {
  console.log(`bexlon-kit: cmake ${args.join(' ')}`);
  const result = spawnSync('cmake', args, { stdio: 'inherit' });
  if (result.error) throw new Error(`cmake could not be run: ${result.error.message}`);
  if (result.status !== 0) {
    const step = args[0] === '--build' ? 'build' : 'configuration';
    throw new Error(`the CMake ${step} failed (exit status ${result.status}; its output is above)`);
  }
}

function main() {
  if (ownInstall()) {
    console.log('bexlon-kit: installing in its own folder; nothing is built (see README.md)');
    return;
  }
  if (!onPath('cmake')) {
    throw new Error('CMake was not found on PATH: the add-ons are built with CMake 3.22 or later, a C++17 ' +
                    'compiler and the libraries listed in README.md');
  }
  const headers = headerDirs();
  const build = path.join(root, 'build', 'release');
  const configure = ['-S', root, '-B', build, '-Wno-dev', '-DCMAKE_BUILD_TYPE=Release', '-DBEXLON_TESTS=OFF',
                     `-DBEXLON_NODE_API_INCLUDE=${path.join(headers['node-api-headers'], 'include')}`,
                     `-DBEXLON_NODE_ADDON_API_INCLUDE=${headers['node-addon-api']}`];
  if (!process.env.CMAKE_GENERATOR && !fs.existsSync(path.join(build, 'CMakeCache.txt')) && onPath('ninja')) {
    configure.push('-G', 'Ninja');
  }
  run(configure);
  const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL ? [] : ['--parallel', String(os.availableParallelism())];
  run(['--build', build, '--target', 'bexlon-hostlink', 'bexlon-mockbench', 'kelmock', ...jobs]);
}

try {
  main();
} catch (error) {
  console.error(`bexlon-kit: the add-ons could not be built: ${error.message}`);
  process.exitCode = 1;
}
