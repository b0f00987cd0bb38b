'use strict';
// The documentation's links: in README.md, CHANGELOG.md and docs/*.md, every
// relative link names a file or folder that exists and every anchor names a
// heading of its page (the anchors GitHub makes: lower case, punctuation
// removed, spaces to '-', a repeated heading -1, -2, ...), and every
// repository path in inline code (`src/...`, `tests/...`, a bare `Name.cpp`)
// exists. Prints each broken one and exits 1.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(process.argv[2] || path.join(__dirname, '../..'));

// The anchor GitHub gives a heading's text.
function slug(heading) {
  return heading
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')  // a link reads as its text
    .replace(/[`*]/g, '')
    .toLowerCase()
    .replace(/[^\p{L}\p{N} _-]/gu, '')
    .replace(/ /g, '-');
}

// The anchor GitHub uses for each heading of `text`, repeats numbered.
function anchors(text) {
  const seen = new Map();
  const found = new Set();
  for (const line of withoutFences(text).split('\n')) {
    const heading = /^#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
    if (!heading) continue;
    const base = slug(heading[1]);
    const count = seen.get(base) ?? 0;
    seen.set(base, count + 1);
    found.add(count === 0 ? base : `${base}-${count}`);
  }
  return found;
}

// The text with fenced code blocks blanked (lines kept, for line numbers).
function withoutFences(text) {
  return text.replace(/^ *```[^\n]*\n[\s\S]*?^ *```$/gm, (block) => block.replace(/[^\n]/g, ''));
}

// The slugs this check relies on.
for (const [heading, anchor] of [
  ['cleanUp and the end of Node.js', 'cleanup-and-the-end-of-nodejs'],
  ["Audio: the bar's speaker and microphone", 'audio-the-bars-speaker-and-microphone'],
  ['USB (`src/platform/usb/linux/`)', 'usb-srcplatformusblinux'],
  ['**Two** [links](x.md) and ZEP_SystemHub', 'two-links-and-zep_systemhub'],
]) {
  assert.equal(slug(heading), anchor, heading);
}
assert.deepEqual([...anchors('# A\n## A\n```\n# A\n```\n### A!\n')], ['a', 'a-1', 'a-2']);

function markdownFiles() {
  const files = ['README.md', 'CHANGELOG.md'].filter((f) => fs.existsSync(path.join(root, f)));
  const walk = (dir) => {
    for (const entry of fs.readdirSync(path.join(root, dir), { withFileTypes: true })) {
      const rel = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(rel);
      else if (entry.name.endsWith('.md')) files.push(rel);
    }
  };
  if (fs.existsSync(path.join(root, 'docs'))) walk('docs');
  return files;
}

// Every file's base name below the root, outside build trees.
function baseNames() {
  const names = new Set();
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      if (entry.name.startsWith('.') && entry.name !== '.ci') continue;
      if (entry.isDirectory()) {
        if (!['build', 'node_modules'].includes(entry.name)) walk(path.join(dir, entry.name));
      } else {
        names.add(entry.name);
      }
    }
  };
  walk(root);
  return names;
}

// A path from the repository's root, or a source file's path or bare name.
const REPO_PATH = /^(?:\.ci|bench|cmake|demo|docs|fuzz|lib|packaging|scripts|server|src|tests)\/[^\s<>*…]*$/;
const SOURCE_PATH = /^[\w.-]+(?:\/[\w.-]+)+\.(?:cpp|h|js|mjs|sh|cmake|rules)$/;
const SOURCE_NAME = /^[\w.-]+\.(?:cpp|h|js|mjs|sh|cmake|rules)$/;

const problems = [];
const pageAnchors = new Map();
const anchorsOf = (file) => {
  if (!pageAnchors.has(file)) pageAnchors.set(file, anchors(fs.readFileSync(file, 'utf8')));
  return pageAnchors.get(file);
};
const names = baseNames();
const files = markdownFiles();
for (const file of files) {
  const full = path.join(root, file);
  const lines = withoutFences(fs.readFileSync(full, 'utf8')).split('\n');
  lines.forEach((line, index) => {
    const where = `${file}:${index + 1}`;
    const code = [];
    const prose = line.replace(/`([^`]+)`/g, (span, body) => {
      code.push(body);
      return ' ';
    });
    for (const [, target] of prose.matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue;  // http:, mailto:, ...
      const [linkPath, anchor] = target.split('#');
      const resolved = linkPath ? path.resolve(path.dirname(full), linkPath) : full;
      if (!fs.existsSync(resolved)) {
        problems.push(`${where}: ${target}: no file ${path.relative(root, resolved)}`);
      } else if (anchor !== undefined) {
        if (!resolved.endsWith('.md')) problems.push(`${where}: ${target}: an anchor into a file that is no page`);
        else if (!anchorsOf(resolved).has(anchor)) problems.push(`${where}: ${target}: no heading with that anchor`);
      }
    }
    for (const span of code) {
      const text = span.replace(/[:,;.]$/, '');
      if (REPO_PATH.test(text) || SOURCE_PATH.test(text)) {
        if (!fs.existsSync(path.join(root, text))) problems.push(`${where}: \`${span}\`: no such path`);
      } else if (SOURCE_NAME.test(text) && !names.has(text)) {
        problems.push(`${where}: \`${span}\`: no file of that name`);
      }
    }
  });
}

for (const problem of problems) console.log(problem);
console.log(`${files.length} pages checked, ${problems.length} broken link(s) or path(s)`);
process.exitCode = problems.length ? 1 : 0;
