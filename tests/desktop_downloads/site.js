// The local test site for downloads: files served as attachments, a URL without a file name,
// and a download that breaks off half-way. Listens on 127.0.0.1 only.
'use strict';
const http = require('http');
const port = Number(process.argv[2]);

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>downloads</title><p>downloads</p>');
    return;
  }
  if (url.pathname === '/file') {
    // ?name= gives the attachment's file name; without it the response names no file.
    const name = url.searchParams.get('name');
    const headers = { 'Content-Type': 'application/octet-stream' };
    if (name) headers['Content-Disposition'] = `attachment; filename="${name}"`;
    // ?encoded= gives it percent-encoded, as the extended form carries any character.
    const encoded = url.searchParams.get('encoded');
    if (encoded) headers['Content-Disposition'] = `attachment; filename*=UTF-8''${encoded}`;
    res.writeHead(200, headers);
    res.end(`content of ${name || encoded || 'nameless'}\n`);
    return;
  }
  if (url.pathname === '/broken') {
    res.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Disposition': 'attachment; filename="broken.bin"',
      'Content-Length': '1000000',
    });
    res.write(Buffer.alloc(1000));
    setTimeout(() => req.socket.destroy(), 200);
    return;
  }
  res.writeHead(404);
  res.end();
});
server.listen(port, '127.0.0.1', () => process.stdout.write('listening\n'));
