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
// The repository's own `npm ci` / `npm install` (the package installing its
// own dependencies, INIT_CWD being the package or a folder in it) builds nothing:
// scripts/setup.sh and scripts/test.sh build there.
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

// True when npm installs this package's own dependencies in its folder
// (npm started there or in a folder below it).
function ownInstall() {
  const from = process.env.INIT_CWD;
  if (from === undefined) return false;
  const inside = path.relative(realPath(root), realPath(from));
  return inside !== '..' && !inside.startsWith(`..${path.sep}`) && !path.isAbsolute(inside);
}

function onPath(program) {
  const probe = spawnSync(program, ['--version'], { stdio: 'ignore' });
  return !probe.error && probe.status === 0;
}

// The folder of a package this one depends on, as Node resolves it from here.
// npm installs no dependency into a checkout that an application installs
// from its path (it only links the folder): there `npm ci` must have run.
function packageDir(name) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
  } catch {
    throw new Error(`${name} (the Node-API headers) was not found from ${root}: in a checkout, run ` +
                    '`npm ci` there first (it builds nothing), or install a tarball made with `npm pack`');
  }
}

function run(args) {
  console.log(`bexlon-kit: cmake ${args.join(' ')}`);
  const result = spawnSync('cmake', args, { stdio: 'inherit' });
  if (result.error) throw new Error(`cmake could not be run: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`cmake ${args[0]} failed (exit status ${result.status})`);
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
  const build = path.join(root, 'build', 'release');
  const configure = ['-S', root, '-B', build, '-Wno-dev', '-DCMAKE_BUILD_TYPE=Release', '-DBEXLON_TESTS=OFF',
                     `-DBEXLON_NODE_API_INCLUDE=${path.join(packageDir('node-api-headers'), 'include')}`,
                     `-DBEXLON_NODE_ADDON_API_INCLUDE=${packageDir('node-addon-api')}`];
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
