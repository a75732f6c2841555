// The servers of the guarded-site test, on 127.0.0.1 only: the site (its app page and the steps a
// test queues for it), a foreign origin on another port (the frame that attacks the window, and
// the pages it would like to show there) and a plain local listener (what
// http://palvorn.localhost:<port> reaches). Every beacon of every page lands in one list.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const appPage = fs.readFileSync(path.join(__dirname, 'app.html'));
const framePage = fs.readFileSync(path.join(__dirname, 'frame.html'));

// A page that reports that it was shown: it must never show in the window.
const takeoverPage = (beaconUrl) => `<!doctype html><title>Taken over</title><h1>taken over</h1><script>
fetch(${JSON.stringify(beaconUrl)}, { method: 'POST', mode: 'no-cors', body: JSON.stringify({ kind: 'taken-over',
  href: location.href }) });
</script>`;

function startServers({ site: sitePort, foreign: foreignPort, listener: listenerPort }) {
  const state = {
    beacons: [],
    steps: [],
    requests: [],
    waiters: [],
    // Resolves with the first beacon after index `from` that `match` accepts.
    waitForBeacon(match, timeoutMs, from = 0) {
      const found = state.beacons.slice(from).find(match);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no matching beacon within ${timeoutMs} ms`)), timeoutMs);
        state.waiters.push({ match, resolve: (b) => { clearTimeout(timer); resolve(b); } });
      });
    },
  };

  function record(port, beacon) {
    beacon.port = port;
    state.beacons.push(beacon);
    state.waiters = state.waiters.filter((w) => {
      if (!w.match(beacon)) return true;
      w.resolve(beacon);
      return false;
    });
  }

  function handler(port, serve) {
    return (req, res) => {
      const url = new URL(req.url, `http://127.0.0.1:${port}`);
      state.requests.push({ port, method: req.method, path: url.pathname });
      const headers = { 'cache-control': 'no-store', 'access-control-allow-origin': '*' };
      if (req.method === 'POST' && url.pathname === '/beacon') {
        let body = '';
        req.on('data', (c) => { body += c; });
        req.on('end', () => {
          let beacon;
          try { beacon = JSON.parse(body); } catch (e) { beacon = { kind: 'bad', data: body }; }
          record(port, beacon);
          res.writeHead(204, headers).end();
        });
        return;
      }
      if (url.pathname === '/favicon.ico') { res.writeHead(404, headers).end(); return; }
      const [type, body] = serve(url);
      res.writeHead(200, { ...headers, 'content-type': type }).end(body);
    };
  }

  const html = 'text/html; charset=utf-8';
  const servers = [
    http.createServer(handler(sitePort, (url) => {
      if (url.pathname === '/next') return ['application/json', JSON.stringify(state.steps.shift() || null)];
      if (url.pathname === '/') return [html, '<!doctype html><title>Site</title>'];
      return [html, appPage];
    })),
    http.createServer(handler(foreignPort, (url) => {
      if (url.pathname === '/frame') return [html, framePage];
      return [html, takeoverPage(`http://127.0.0.1:${foreignPort}/beacon`)];
    })),
    http.createServer(handler(listenerPort, () => [html, takeoverPage(`http://127.0.0.1:${listenerPort}/beacon`)])),
  ];
  const ports = [sitePort, foreignPort, listenerPort];
  state.close = () => Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  return Promise.all(servers.map((s, i) => new Promise((resolve, reject) => {
    s.once('error', reject);
    s.listen(ports[i], '127.0.0.1', resolve);
  }))).then(() => state);
}

module.exports = { startServers };
