// The fixture site for the integration suite: the shared fixture app page (beacons and queued
// steps, as tests/fixtures/site/server.js serves them) on the same origin as files to download,
// so a link in the page downloads from the app's own site. Listens on 127.0.0.1 only.
//   /files/<name>  an attachment named <name>
//   /broken        an attachment that breaks off half-way
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const appPage = fs.readFileSync(path.join(__dirname, '..', 'fixtures', 'site', 'app.html'));

function startSite(port) {
  const site = {
    beacons: [],
    steps: [],
    waiters: [],
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
    // Resolves with the first beacon after `from` that `match` accepts.
    waitForBeacon(match, timeoutMs, from = 0) {
      const found = site.beacons.slice(from).find(match);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no matching beacon within ${timeoutMs} ms`)), timeoutMs);
        site.waiters.push({ match, resolve: (b) => { clearTimeout(timer); resolve(b); } });
      });
    },
  };

  const attachment = (name) => ({
    'content-type': 'application/octet-stream', 'cache-control': 'no-store',
    'content-disposition': `attachment; filename="${name}"`,
  });

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, `http://127.0.0.1:${port}`);
    if (req.method === 'POST' && url.pathname === '/beacon') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        let beacon;
        try { beacon = JSON.parse(body); } catch (e) { beacon = { kind: 'bad', data: body }; }
        site.beacons.push(beacon);
        site.waiters = site.waiters.filter((w) => {
          if (!w.match(beacon)) return true;
          w.resolve(beacon);
          return false;
        });
        res.writeHead(204).end();
      });
      return;
    }
    if (url.pathname === '/next') {
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      res.end(JSON.stringify(site.steps.shift() || null));
      return;
    }
    if (url.pathname.startsWith('/files/')) {
      const name = decodeURIComponent(url.pathname.slice('/files/'.length));
      res.writeHead(200, attachment(name)).end(`content of ${name}\n`);
      return;
    }
    if (url.pathname === '/broken') {
      res.writeHead(200, { ...attachment('broken.bin'), 'content-length': '1000000' });
      res.write(Buffer.alloc(1000));
      setTimeout(() => req.socket.destroy(), 200);
      return;
    }
    if (url.pathname === '/favicon.ico') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(appPage);
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(site));
  });
}

module.exports = { startSite };
