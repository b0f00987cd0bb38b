'use strict';
// Child Node.js processes that a test runs to their end.
const { spawn } = require('node:child_process');

// Runs node with `args` and the environment `env`, and resolves once the
// process has ended: its status, its signal and what it printed on either
// output, as it came. It is killed after `killAfterMs`.
function runNode(args, { env = process.env, killAfterMs = 240000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), killAfterMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output });
    });
  });
}

module.exports = { runNode };
