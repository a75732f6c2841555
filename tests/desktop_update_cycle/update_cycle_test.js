// The whole update cycle through the real client and its page: the client built for the fixture
// site on 127.0.0.1:27925 and this build's update server on 127.0.0.1:27926 finds a newer,
// minisign-signed Debian package, downloads it with progress, reports it ready, and on
// restart_to_update hands it to the installer start (a recording one in this build) and ends.
//   node update_cycle_test.js <client> <channel dir: release.key, ca.pem, ca.key>
//                             <record dir of the installer start> <update_server.js>
'use strict';
const assert = require('assert');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSite } = require('../fixtures/site/server.js');
const { sleep } = require('../fixtures/site/driver.js');

const [clientPath, channelDir, recordDir, serverScript] = process.argv.slice(2);
const SITE_PORT = 27925;
const UPDATE_PORT = 27926;
const SITE = `http://127.0.0.1:${SITE_PORT}`;
const START = `${SITE}/channels/@me`;
const UPDATES = `https://127.0.0.1:${UPDATE_PORT}`;
const VERSION = '1.5.0';
const NOTES = 'Faster start-up';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'palvorn-update-cycle-'));
const run = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });

// The update server's certificate, issued by this build's CA for 127.0.0.1.
function issueServerCertificate() {
  fs.writeFileSync(path.join(work, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n');
  run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', path.join(work, 'server.key'), '-out', path.join(work, 'server.csr'), '-subj', '/CN=127.0.0.1']);
  run('openssl', ['x509', '-req', '-in', path.join(work, 'server.csr'), '-CA', path.join(channelDir, 'ca.pem'),
    '-CAkey', path.join(channelDir, 'ca.key'), '-CAcreateserial', '-CAserial', path.join(work, 'ca.srl'),
    '-days', '2', '-out', path.join(work, 'server.pem'), '-extfile', path.join(work, 'san.ext')]);
}

// A real Debian package of the next version, with enough payload for percent cuts at whole bytes.
function buildPackage() {
  const root = path.join(work, 'pkgroot');
  fs.mkdirSync(path.join(root, 'DEBIAN'), { recursive: true });
  fs.mkdirSync(path.join(root, 'opt', 'palvorn'), { recursive: true });
  fs.writeFileSync(path.join(root, 'DEBIAN', 'control'), [
    'Package: palvorn', `Version: ${VERSION}`, 'Architecture: amd64',
    'Maintainer: Palvorn <dev@palvorn.invalid>', 'Description: Palvorn desktop app', ''].join('\n'));
  // Incompressible, so the package stays large enough for the cuts.
  fs.writeFileSync(path.join(root, 'opt', 'palvorn', 'payload'), require('crypto').randomBytes(6000));
  const deb = path.join(work, `palvorn_${VERSION}_amd64.deb`);
  run('dpkg-deb', ['--root-owner-group', '--build', root, deb]);
  return deb;
}

function sign(file) {
  const sig = `${file}.minisig`;
  run('minisign', ['-S', '-s', path.join(channelDir, 'release.key'), '-m', file, '-x', sig,
    '-t', `timestamp:1\tfile:${path.basename(file)}`]);
  return fs.readFileSync(sig).toString('base64');
}

// The first byte count at which the progress reaches `percent` (the client floors count*100/length).
const cutAt = (length, percent) => Math.ceil((length * percent) / 100);

function startUpdateServer(routes) {
  const routesFile = path.join(work, 'routes.json');
  fs.writeFileSync(routesFile, JSON.stringify(routes));
  fs.writeFileSync(path.join(work, 'requests.log'), '');
  const child = spawn('node', [serverScript, String(UPDATE_PORT), path.join(work, 'server.pem'),
    path.join(work, 'server.key'), routesFile, path.join(work, 'requests.log')], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`update server ended (${code})`)));
    child.stdout.once('data', (d) => (String(d).startsWith('ready') ? resolve(child) : reject(new Error(String(d)))));
  });
}
const serverRequests = () => fs.readFileSync(path.join(work, 'requests.log'), 'utf8').split('\n').filter(Boolean)
  .map((l) => JSON.parse(l));

let site, client, updateServer, log;
let stage = 'set-up';

async function invoke(command, args) {
  const from = site.beacons.length;
  site.steps.push({ invoke: [command, args] });
  const beacon = await site.waitForBeacon((b) => b.kind === 'answer' && b.data.step.invoke[0] === command, 20000, from);
  return beacon.data.answer;
}
// An answer's value as JSON text: the page gets a text answer as it stands, an object with its members in order.
const asText = (v) => (typeof v === 'string' ? v : JSON.stringify(v));
const updateEvents = (from = 0) => site.beacons.slice(from)
  .filter((b) => b.kind === 'desktop' && b.data.kind === 'update').map((b) => JSON.stringify(b.data.data));

async function main() {
  log = fs.createWriteStream(path.join(work, 'client.log'));
  issueServerCertificate();
  const deb = buildPackage();
  const bytes = fs.readFileSync(deb);
  const signature = sign(deb);
  // The manifest waits until the page has asked, so the cycle's start is seen in order even if the
  // update thread's own first check (10 s after start) comes first.
  const manifestHold = path.join(work, 'release-manifest');
  const manifest = {
    version: `v${VERSION}`, notes: NOTES, pub_date: '2026-12-01T10:00:00Z',
    // A bare build's installer kind is "unknown": it takes the plain Linux key.
    platforms: { 'linux-x86_64': { url: `${UPDATES}/files/palvorn.deb`, signature } },
  };
  const cuts = [25, 50, 75].map((p) => cutAt(bytes.length, p));
  updateServer = await startUpdateServer({
    '/desktop/latest.json': { status: 200, body: JSON.stringify(manifest), holdFile: manifestHold },
    '/files/palvorn.deb': { status: 200, bodyFile: deb, cuts, pauseMs: 300,
      headers: [['Content-Length', String(bytes.length)]] },
  });
  site = await startSite(SITE_PORT);
  fs.rmSync(recordDir, { recursive: true, force: true });

  const launchedAt = Date.now();
  client = spawn(clientPath, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  client.stdout.pipe(log, { end: false });
  client.stderr.pipe(log, { end: false });
  client.ended = new Promise((resolve) => client.once('exit', (code, signal) => resolve({ code, signal })));
  // The page's first load: the web engine's first start with a fresh profile on a slow, busy
  // machine is what is waited for.
  stage = 'the first load';
  const load = await site.waitForBeacon((b) => b.kind === 'load' && b.href === START, 120000);
  const early = JSON.parse(asText(load.data.answers.desktopState.value)).update;
  if (Date.now() - launchedAt < 9000) assert.deepStrictEqual(early, { status: 'idle' });
  else assert.ok(['idle', 'checking'].includes(early.status), JSON.stringify(early));

  // Nothing pending yet.
  assert.deepStrictEqual(await invoke('restart_to_update', {}), { ok: false, error: 'no_update' });

  stage = 'the check';
  const from = site.beacons.length;
  const asked = await invoke('check_for_updates', {});
  assert.strictEqual(asked.ok, true);
  const askedText = asText(asked.value);
  assert.ok(['{"status":"idle"}', '{"status":"checking"}'].includes(askedText), askedText);
  fs.writeFileSync(manifestHold, '');
  // A few requests on this machine plus three pauses of the server: well inside the deadline.
  await site.waitForBeacon((b) => b.kind === 'desktop' && b.data.kind === 'update' &&
    b.data.data.status === 'ready', 60000, from);

  const downloading = (percent) => `{"percent":${percent},"status":"downloading","version":"${VERSION}"}`;
  const expected = ['{"status":"checking"}', downloading(null), downloading(25), downloading(50), downloading(75),
    downloading(100), `{"notes":"${NOTES}","status":"ready","version":"${VERSION}"}`];
  const seen = updateEvents(from);
  // When the update thread's check was already running, its "checking" came before the page asked.
  assert.deepStrictEqual(seen, askedText === '{"status":"checking"}' && seen[0] !== expected[0]
    ? expected.slice(1) : expected);

  // The pending update: a second check stops at once and only answers the status; the page reads it too.
  const ready = `{"status":"ready","version":"${VERSION}","notes":"${NOTES}"}`;
  const again = site.beacons.length;
  const second = await invoke('check_for_updates', {});
  assert.strictEqual(second.ok, true);
  assert.strictEqual(asText(second.value), ready);
  assert.deepStrictEqual(JSON.parse(asText((await invoke('desktop_state', {})).value)).update, JSON.parse(ready));
  await sleep(1000);
  assert.deepStrictEqual(updateEvents(again), []);

  const requests = serverRequests();
  const download = requests.filter((r) => r.path === '/files/palvorn.deb');
  assert.strictEqual(download.length, 1);
  assert.strictEqual(download[0].headers.accept, 'application/octet-stream');
  assert.strictEqual(download[0].headers['user-agent'], 'palvorn-updater/1.0');

  stage = 'the install';
  // The install: the recorded installer start, then the client ends with 0 without answering. A
  // zoom change answered just before it is on disk by then.
  const settingsFile = path.join(process.env.XDG_CONFIG_HOME, 'com.velmora.desktop', 'desktop-settings.json');
  fs.rmSync(settingsFile, { force: true });
  site.steps.push({ invokeAll: [['app_zoom', { step: 1 }], ['restart_to_update', {}]] });
  const ended = await Promise.race([client.ended, sleep(30000).then(() => 'still running')]);
  assert.deepStrictEqual(ended, { code: 0, signal: null });
  assert.ok(fs.existsSync(settingsFile), 'the zoom change was lost with the process');
  assert.deepStrictEqual(JSON.parse(fs.readFileSync(settingsFile, 'utf8')), { minimizeToTray: true, zoom: 1.1 });
  const record = JSON.parse(fs.readFileSync(path.join(recordDir, 'start.json'), 'utf8'));
  assert.strictEqual(record.kind, 'deb');
  assert.strictEqual(record.relaunch, true);
  assert.deepStrictEqual(record.app_args, []);
  // It waited in the client's cache folder, private to the user, and was handed over read-only.
  const cache = path.join(process.env.XDG_CACHE_HOME, 'com.velmora.desktop');
  assert.strictEqual(path.dirname(path.dirname(record.file)), cache, record.file);
  assert.strictEqual(record.file_mode, 0o600);
  assert.strictEqual(record.folder_mode, 0o700);
  assert.strictEqual(fs.statSync(cache).mode & 0o777, 0o700);
  assert.strictEqual(record.read_only, true);
  assert.ok(fs.readFileSync(path.join(recordDir, 'installer.bin')).equals(bytes), 'the installer is the served package');
  assert.ok(!fs.existsSync(path.dirname(record.file)), 'the download was left behind');
}

main().then(() => {
  console.log('ok - the update cycle through the client: idle, checking, downloading, ready, installer start');
  return 0;
}, (e) => {
  console.log(`not ok - the update cycle through the client (during ${stage}, ${site ? site.beacons.length : 0} beacons)\n  ${(e.stack || String(e)).split('\n').join('\n  ')}`);
  try { console.log(fs.readFileSync(path.join(work, 'client.log'), 'utf8').slice(-4000)); } catch (err) {}
  return 1;
}).then(async (code) => {
  if (client && client.exitCode === null && client.signalCode === null) {
    client.kill('SIGTERM');
    await client.ended;
  }
  if (updateServer) updateServer.kill('SIGTERM');
  if (site) await site.close();
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(code);
});
