'use strict';
// Where a native module of the kit is loaded from: the build directory named
// by BEXLON_BUILD_DIR, else the first of build/node, build/release and
// build/dev (below the repository) whose bin/ holds it.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function candidateDirs() {
  const dirs = [];
  if (process.env.BEXLON_BUILD_DIR) dirs.push(path.resolve(process.env.BEXLON_BUILD_DIR));
  for (const name of ['node', 'release', 'dev']) dirs.push(path.join(root, 'build', name));
  return dirs;
}

// The path of `moduleFile`; throws, naming every place tried, when none holds it.
function findModule(moduleFile) {
  const tried = [];
  for (const dir of candidateDirs()) {
    const file = path.join(dir, 'bin', moduleFile);
    if (fs.existsSync(file)) return file;
    tried.push(file);
  }
  throw new Error(`${moduleFile} was not found; build it (see README) or set BEXLON_BUILD_DIR. Tried:\n  ` +
                  tried.join('\n  '));
}

module.exports = { findModule };
