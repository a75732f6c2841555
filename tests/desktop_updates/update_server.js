// A local HTTPS update server for the update-cycle tests. Listens on 127.0.0.1 only.
// Usage: node update_server.js <port> <cert.pem> <key.pem> <routes.json> <requests.log>
// routes.json (re-read on every request) maps a path to
//   {"status": 200, "headers": [["Name", "value"], ...], "bodyFile": "/path" | "body": "text",
//    "cuts": [byte offsets where a write ends], "pauseMs": 150, "holdFile": "/path"}
// The body is written in pieces ending at each cut, with a pause between pieces; with
// "holdFile" the body waits until that file exists. Each request's line and headers are appended
// to requests.log as one JSON line. The raw socket lets a test send any Content-Length it likes.
'use strict';
const tls = require('tls');
const fs = require('fs');

const [port, certFile, keyFile, routesFile, logFile] = process.argv.slice(2);
const reasons = {200: 'OK', 204: 'No Content', 404: 'Not Found', 500: 'Internal Server Error'};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function respond(socket, head) {
  const [requestLine, ...lines] = head.split('\r\n');
  const [, path] = requestLine.split(' ');
  const headers = {};
  for (const l of lines) {
    const i = l.indexOf(':');
    if (i > 0) headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
  }
  fs.appendFileSync(logFile, JSON.stringify({path, headers}) + '\n');
  const routes = JSON.parse(fs.readFileSync(routesFile, 'utf8'));
  const route = routes[path] || {status: 404, body: 'no route'};
  const body = route.bodyFile ? fs.readFileSync(route.bodyFile) : Buffer.from(route.body || '');
  let out = `HTTP/1.1 ${route.status} ${reasons[route.status] || 'Status'}\r\nConnection: close\r\n`;
  const extra = route.headers || [];
  for (const [k, v] of extra) out += `${k}: ${v}\r\n`;
  out += '\r\n';
  socket.write(out);
  if (route.status === 204) return socket.end();
  if (route.holdFile) {
    while (!fs.existsSync(route.holdFile)) await sleep(20);
  }
  let at = 0;
  for (const cut of [...(route.cuts || []), body.length]) {
    if (cut <= at) continue;
    socket.write(body.subarray(at, cut));
    at = cut;
    if (at < body.length) await sleep(route.pauseMs || 150);
  }
  socket.end();
}

const server = tls.createServer({cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile)}, (socket) => {
  let data = '';
  socket.on('data', (chunk) => {
    data += chunk.toString('latin1');
    const end = data.indexOf('\r\n\r\n');
    if (end >= 0 && !socket.answered) {
      socket.answered = true;
      respond(socket, data.slice(0, end)).catch(() => socket.destroy());
    }
  });
  socket.on('error', () => {});
});
server.listen(Number(port), '127.0.0.1', () => console.log('ready'));
