// The fixture site for the integration suite: the shared fixture site (tests/fixtures/site) with
// files to download on the same origin, so a link in the page downloads from the app's own site.
//   /files/<name>  an attachment named <name>
//   /broken        an attachment that breaks off half-way
'use strict';
const fixture = require('../fixtures/site/server.js');

const attachment = (name) => ({
  'content-type': 'application/octet-stream', 'cache-control': 'no-store',
  'content-disposition': `attachment; filename="${name}"`,
});

function downloads(req, res, url) {
  if (url.pathname.startsWith('/files/')) {
    const name = decodeURIComponent(url.pathname.slice('/files/'.length));
    res.writeHead(200, attachment(name)).end(`content of ${name}\n`);
    return true;
  }
  if (url.pathname === '/broken') {
    res.writeHead(200, { ...attachment('broken.bin'), 'content-length': '1000000' });
    res.write(Buffer.alloc(1000));
    setTimeout(() => req.socket.destroy(), 200);
    return true;
  }
  return false;
}

function startSite(port) {
  return fixture.startSite(port, downloads);
}

module.exports = { startSite };
