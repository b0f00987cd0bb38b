'use strict';
// TCP ports on the loopback interface: one that no one listens on right now,
// and what lies unread at a server's end of its connections.
const fs = require('node:fs');
const net = require('node:net');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(String(port)));
    });
  });
}

// The bytes that lie unread in the server's end of the established
// connections to `port`, of any process (the kernel's connection tables): what
// has been sent to a stopped server since it stopped.
function unreadAtServer(port) {
  let bytes = 0;
  for (const table of ['/proc/self/net/tcp', '/proc/self/net/tcp6']) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      // State 01: established; the local end at the server's port.
      if (fields.length > 4 && fields[3] === '01' && parseInt(fields[1].split(':')[1], 16) === Number(port))
        bytes += parseInt(fields[4].split(':')[1], 16);
    }
  }
  return bytes;
}

module.exports = { freePort, unreadAtServer };
