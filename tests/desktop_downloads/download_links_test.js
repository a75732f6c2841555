// Download links whose transfer breaks, clicked in the real client built for the fixture site on
// 127.0.0.1:27935 while the page shares a screen into the stand-in room server: a header with a
// NUL, a connection reset before any answer, a redirect to a local file, and a link that fails a
// few times before it serves its file. The app page stays (the same document, painting all
// along), none of them becomes the loading page's retry target, each ends with the page's
// "download" event, and the share goes on across all of them. A reload of the page that fails
// does replace it (by the offline page), and that ends the share.
//   node download_links_test.js <client built for http://127.0.0.1:27935> <stand-in server.js>
'use strict';
const assert = require('assert');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { startSite } = require('../fixtures/site/server.js');
const { startStandIn } = require('../fixtures/livekit/stand_in.js');
const driver = require('../fixtures/site/driver.js');
const { sleep, x, until, childTracker } = driver;

const [clientExe, standInJs] = process.argv.slice(2);

const SITE_PORT = 27935;
const DEBUG_PORT = 27939;
const SITE = `http://127.0.0.1:${SITE_PORT}`;
const START = `${SITE}/channels/@me`;
const downloadFolder = path.join(process.env.HOME, 'Downloads');

// The broken transfers, by path; the flaky link counts its requests. While `resetStart` is on,
// the app page itself resets.
const hits = {};
let resetStart = false;
function routes(req, res, url) {
  const p = url.pathname;
  hits[p] = (hits[p] || 0) + 1;
  if (p === new URL(START).pathname && resetStart) {
    req.socket.resetAndDestroy();
    return true;
  }
  const attachment = (name) => ({
    'Content-Type': 'application/octet-stream', 'Content-Disposition': `attachment; filename="${name}"`,
  });
  if (p === '/files/nul') {
    // No HTTP library writes this; the raw socket does.
    req.socket.end('HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n' +
      'Content-Disposition: attachment; filename="nul.bin"\r\nX-Broken: a\0b\r\nContent-Length: 5\r\n\r\nhello');
    return true;
  }
  if (p === '/files/reset') {
    req.socket.resetAndDestroy();
    return true;
  }
  if (p === '/files/local') {
    res.writeHead(302, { Location: 'file:///etc/hostname' }).end();
    return true;
  }
  if (p === '/files/flaky') {
    if (hits[p] <= 3) {
      req.socket.resetAndDestroy();
      return true;
    }
    res.writeHead(200, attachment('flaky.bin')).end('at last\n');
    return true;
  }
  return false;
}

let site, client, log, room;
const { children, track } = childTracker();

function launch() {
  const child = spawn(clientExe, [], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${DEBUG_PORT}` },
  });
  child.stdout.pipe(log, { end: false });
  child.stderr.pipe(log, { end: false });
  child.ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

function geometry(id) {
  const g = {};
  for (const line of x('xdotool', 'getwindowgeometry', '--shell', id).split('\n')) {
    const [k, v] = line.split('=');
    g[k] = Number(v);
  }
  return g;
}
// The main window: the client's visible window as large as it (its tray icon is a window too).
function clientWindow() {
  let ids = [];
  try {
    ids = x('xdotool', 'search', '--onlyvisible', '--class', 'palvorn').split('\n').filter(Boolean);
  } catch (e) {
    return null;
  }
  ids = ids.filter((id) => geometry(id).WIDTH >= 900);
  return ids.length ? ids[ids.length - 1] : null;
}

async function pageUrl() {
  try {
    return ((await driver.debugTargets(DEBUG_PORT)).find((t) => t.type === 'page') || {}).url || null;
  } catch (e) {
    return null;
  }
}
const evaluate = async (expression) => (await driver.evaluateInPage(DEBUG_PORT, expression)).value;

async function invoke(command, args) {
  const from = site.beacons.length;
  site.steps.push({ invoke: [command, args] });
  // A start waits for a join and a capture thread: well inside 30 s on 2 cores.
  return (await site.waitForBeacon((b) => b.kind === 'answer', 30000, from)).data.answer;
}
const shareEvents = (from) =>
  site.beacons.slice(from).filter((b) => b.kind === 'desktop' && b.data.kind === 'share').map((b) => b.data.data);
const isLeave = (r) => r.event === 'client_leave' || r.event === 'session_closed' || r.event === 'track_unpublished';

// The page shows a link to `href` over itself and the pointer clicks it for real; answers the
// "download" event that follows.
async function clickDownload(href) {
  const from = site.beacons.length;
  site.steps.push({ link: href });
  await site.waitForBeacon((b) => b.kind === 'link', 30000, from);
  const g = geometry(clientWindow());
  x('xdotool', 'mousemove', '--sync', String(g.X + (g.WIDTH >> 1)), String(g.Y + (g.HEIGHT >> 1)), 'click', '1');
  const event = await site.waitForBeacon((b) => b.kind === 'desktop' && b.data.kind === 'download', 30000, from);
  return event.data.data;
}

async function main() {
  log = fs.createWriteStream(path.join(process.env.HOME, 'client.log'));
  site = await startSite(SITE_PORT, routes);
  room = await startStandIn({ serverJs: standInJs, args: ['--port=0'], log, track });
  client = launch();
  await site.waitForBeacon((b) => b.kind === 'load' && b.href === START, 90000);
  await until('the main window', () => clientWindow(), 60000);

  // A mark on this document, and its frames counted: both must outlive every broken download.
  // Each frame shows its number, so the shared screen keeps changing and keeps sending pictures.
  await evaluate(`window.__kept = true; window.__frames = { count: 0, maxGap: 0 };
    (() => { let last = performance.now(); const title = document.querySelector('h1');
      const frame = (t) => { __frames.maxGap = Math.max(__frames.maxGap, t - last); last = t; __frames.count += 1;
        title.textContent = 'Fixture app ' + __frames.count; requestAnimationFrame(frame); };
      requestAnimationFrame(frame); })()`);

  // A live share of a screen, its track receiving pictures.
  const shareFrom = site.beacons.length;
  const roomFrom = room.mark();
  const started = await invoke('share_start', { args: {
    sourceId: 'screen:0', url: `ws://127.0.0.1:${room.listening.port}`, token: room.listening.token,
    maxWidth: 1280, maxHeight: 720, fps: 10, motion: false, audio: false, bitrate: 500000 } });
  assert.ok(started.ok, JSON.stringify(started));
  const added = await room.wait('the screen track', (r) => r.event === 'add_track' && r.name === 'screen', 30000, roomFrom);
  await room.wait('a picture of the screen', (r) => r.event === 'video_frame' && r.sid === added.sid, 30000, roomFrom);
  // Nothing may have ended the share since it started.
  const shareKept = (what) => {
    assert.deepStrictEqual(shareEvents(shareFrom).filter((e) => !e.live), [], `${what}: the share ended`);
    assert.deepStrictEqual(room.reports.slice(roomFrom).filter(isLeave), [], `${what}: the share left its room`);
  };

  for (const [link, event] of [
    ['/files/nul', { name: null, ok: false }],
    ['/files/reset', { name: null, ok: false }],
    ['/files/local', { name: null, ok: false }],
  ]) {
    const before = await evaluate('window.__frames.count');
    assert.deepStrictEqual(await clickDownload(`${SITE}${link}`), event, link);
    assert.strictEqual(await pageUrl(), START, `${link}: the window left the app page`);
    // The same document, still painting.
    await until(`frames after ${link}`, async () => (await evaluate('window.__kept === true && window.__frames.count')) > before + 10, 30000);
    shareKept(link);
  }
  // The flaky link: each click that fails says so; the one that gets the file says that, and the
  // file is saved. The engine itself may try a reset request again, so the count of clicks varies.
  let clicks = 0;
  let last;
  do {
    last = await clickDownload(`${SITE}/files/flaky`);
    clicks += 1;
    if (!last.ok) assert.deepStrictEqual(last, { name: null, ok: false });
    shareKept(`/files/flaky, click ${clicks}`);
  } while (!last.ok && clicks < 4);
  assert.deepStrictEqual(last, { name: 'flaky.bin', ok: true });
  assert.strictEqual(fs.readFileSync(path.join(downloadFolder, 'flaky.bin'), 'utf8'), 'at last\n');

  // Nothing went to the loading page: no retry of any link follows.
  // (The loading page retries its target after 5 s; the page's own polling and beacons go on.)
  const pages = () => Object.entries(hits).filter(([p]) => p.startsWith('/files/') || p.startsWith('/channels/'));
  const requested = pages();
  const framesBefore = await evaluate('window.__frames.count');
  await sleep(6000);
  assert.deepStrictEqual(pages(), requested, 'a link or page was requested again');
  assert.strictEqual(await pageUrl(), START);
  const frames = await evaluate('window.__kept === true && window.__frames');
  assert.ok(frames, 'the page was replaced');
  // The frame rate and the longest pause between frames are reported, not held to a figure: on a
  // busy two-core machine the engine's own processes alone can pause painting for a second or
  // two, while a window that froze on a call would stand still for tens of seconds. Frames keep
  // coming through the quiet wait.
  console.log(`# ${frames.count} frames, the longest gap ${Math.round(frames.maxGap)} ms`);
  assert.ok(frames.count > framesBefore, JSON.stringify({ framesBefore, ...frames }));
  assert.ok(frames.maxGap < 10000, JSON.stringify(frames));

  // The share is still live: nothing ended it (a stop reports within a few seconds, and six have
  // passed), and its track still receives pictures.
  shareKept('after every link');
  const later = room.mark();
  await room.wait('a picture after the links', (r) => r.event === 'video_frame' && r.sid === added.sid, 30000, later);

  // A reload of the page that fails: no page is left to keep, the offline page replaces it, and
  // the share ends with it.
  resetStart = true;
  site.steps.push({ navigate: START });
  await until('the offline page', async () => ((await pageUrl()) || '').includes('offline=1'), 30000);
  await room.wait('the share leaving its room', (r) => r.event === 'client_leave' || r.event === 'session_closed',
    30000, later);
  // Back on the app page at the offline page's next try, no share is live any more.
  const back = site.beacons.length;
  resetStart = false;
  await site.waitForBeacon((b) => b.kind === 'load' && b.href === START, 60000, back);
  assert.deepStrictEqual(await invoke('share_switch', { sourceId: 'screen:0', audio: false }),
    { ok: false, error: 'not_sharing' });
}

main().then(() => {
  console.log('ok - broken download links leave the page and its share in place and end with the "download" event');
  return 0;
}, (e) => {
  console.log(`not ok - broken download links\n  ${(e.stack || String(e)).split('\n').join('\n  ')}`);
  try { console.log(fs.readFileSync(path.join(process.env.HOME, 'client.log'), 'utf8').slice(-4000)); } catch (err) {}
  return 1;
}).then(async (code) => {
  if (client && client.exitCode === null && client.signalCode === null) {
    client.kill('SIGTERM');
    await client.ended;
  }
  for (const c of children) { try { c.kill('SIGTERM'); } catch (e) { /* gone */ } }
  await Promise.race([Promise.all(children.map((c) => c.ended)), sleep(5000)]);
  if (site) await site.close();
  process.exit(code);
});
