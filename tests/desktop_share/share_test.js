// Drives the real client (built for a local site on 127.0.0.1:27940) through a share from start
// to every way it ends: the page lists the sources, shares a test window with its program's
// tone into the stand-in room server, switches to a screen and back with the sound off and on,
// and the share ends by closing the window, by the server's leave, by a reload (a refused link
// does not count), by a new page as soon as its document arrives, by share_stop, by a new start,
// by two starts at once, by the tray menu, and by quitting. Nothing the page asks (tiny sizes,
// extreme rates) and nothing the shared program does (shrinking its window to a pixel) ends the
// client, and a page's call that would start work while the client quits is refused.
//   node share_test.js <client> <test window program> <stand-in server.js>
'use strict';
const assert = require('assert');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { startSite } = require('../fixtures/site/server.js');
const { startStandIn } = require('../fixtures/livekit/stand_in.js');
const { installRecordingHandler } = require('../fixtures/site/default_handler.js');
const { sleep, x, until, runTests, childTracker } = require('../fixtures/site/driver.js');
const tray = require('../fixtures/site/tray_host.js');

const [clientExe, testWindowExe, standInJs] = process.argv.slice(2);
const SITE_PORT = 27940;
const ROOM_PORT = 27941;
const SITE = `http://127.0.0.1:${SITE_PORT}`;
const START = `${SITE}/channels/@me`;
const ROOM_URL = `ws://127.0.0.1:${ROOM_PORT}`;
const CLIENT_CLASS = 'palvorn_share_client';
const TONE_HZ = 650;  // on the stand-in's 50 Hz analysis grid
// Pictures stay small: 320x180 carries a colour as well as any size.
const WIN_W = 320;
const WIN_H = 180;

// Colours and their BT.601 limited-range YUV, as the stand-in reports decoded pixels.
const RED = { rgb: 'e02020', yuv: [93, 100, 212] };
const GREEN = { rgb: '20c040', yuv: [127, 96, 67] };
const BLUE = { rgb: '2040e0', yuv: [78, 203, 103] };
const near = (got, want, tol = 24) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

const log = fs.createWriteStream(path.join(process.env.HOME, 'share-test.log'));
const { children, track } = childTracker();

// --- the stand-in room server: its reports, in order ---------------------------------------
let room;
async function startRoom() {
  room = await startStandIn({ serverJs: standInJs, args: [`--port=${ROOM_PORT}`], log, track });
  return room.listening;
}

// --- the test window and its tone ----------------------------------------------------------
let windows;
function startWindows(wav) {
  // The player is started by the window's own process just before it becomes the window
  // program, so the tone comes from the window's process tree.
  const child = track(spawn('sh', ['-c', 'pw-play "$1" >/dev/null 2>&1 & exec "$2"', 'sh', wav, testWindowExe],
    { stdio: ['pipe', 'pipe', 'pipe'] }));
  child.stderr.pipe(log, { end: false });
  const lines = readline.createInterface({ input: child.stdout });
  const answers = [];
  const waiters = [];
  lines.on('line', (l) => { answers.push(l); for (const w of waiters.splice(0)) w(); });
  windows = {
    async command(text) {
      const n = answers.length;
      child.stdin.write(text + '\n');
      await until(`test window answer to ${text}`, () => answers.length > n, 30000);
      return answers[n];
    },
  };
}

// A 60 s sine tone, 48 kHz mono 16-bit.
function writeTone(file) {
  const rate = 48000;
  const n = rate * 60;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVE', 8); buf.write('fmt ', 12);
  buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22); buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34); buf.write('data', 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * TONE_HZ * i) / rate)), 44 + i * 2);
  fs.writeFileSync(file, buf);
}

// --- pages of the site beyond the fixture app ------------------------------------------------
// "/channels/held": the app page with a picture whose answer is held until the test releases it,
// so the page's document is there long before its load ends. "/channels/quitting": the app page
// with a listener that, on the share's "quit" event, at once asks for a new share and reports
// the answer.
const appHtml = fs.readFileSync(path.join(__dirname, '..', 'fixtures', 'site', 'app.html'), 'utf8');
const held = [];
let quittingArgs = null;
function pageWith(extra) {
  return appHtml.replace('</body>', `${extra}</body>`);
}
function routes(req, res, url) {
  const html = { 'cache-control': 'no-store', 'content-type': 'text/html; charset=utf-8' };
  if (url.pathname === '/channels/held') {
    res.writeHead(200, html).end(pageWith('<img src="/held-picture" alt="">'));
    return true;
  }
  if (url.pathname === '/held-picture') {
    held.push(res);
    return true;
  }
  if (url.pathname === '/channels/quitting') {
    res.writeHead(200, html).end(pageWith(`<script>
window.addEventListener('velmora:desktop', function (e) {
  if (e.detail.kind !== 'share' || e.detail.data.reason !== 'quit') return;
  var send = function (answer) {
    navigator.sendBeacon('/beacon', JSON.stringify({ kind: 'quit-answer', data: answer, href: location.href }));
  };
  window.__VELMORA_INVOKE__('share_start', ${JSON.stringify(quittingArgs)}).then(
    function (v) { send({ ok: true, value: v }); }, function (err) { send({ ok: false, error: err }); });
});
</script>`));
    return true;
  }
  return false;
}
function releaseHeld() {
  for (const res of held.splice(0)) res.writeHead(404, { 'cache-control': 'no-store' }).end();
}

// --- the client and its page ---------------------------------------------------------------
let site, client;
function launch() {
  const child = track(spawn(clientExe, [], { stdio: ['ignore', 'pipe', 'pipe'] }));
  child.stdout.pipe(log, { end: false });
  child.stderr.pipe(log, { end: false });
  return child;
}
async function invoke(command, args) {
  const from = site.beacons.length;
  site.steps.push({ invoke: [command, args] });
  // A start waits for a join, a capture thread and the sound probe: well inside this on 2 cores
  // with other work beside it.
  const beacon = await site.waitForBeacon((b) => b.kind === 'answer', 60000, from);
  return beacon.data.answer;
}
const shareBeacons = (from) => site.beacons.slice(from).filter((b) => b.kind === 'desktop' && b.data.kind === 'share');
const shareEvents = (from = 0) => shareBeacons(from).map((b) => b.data.data);
// In the order one page received them, whatever order their beacons arrived in.
const shareEventsInPageOrder = (from) => shareBeacons(from).sort((a, b) => a.seq - b.seq).map((b) => b.data.data);
async function nextShareEvent(from, what, ms = 30000) {
  const b = await site.waitForBeacon((x) => x.kind === 'desktop' && x.data.kind === 'share', ms, from);
  return b.data.data;
}

let token, badToken, secondToken, windowId;
const startArgs = (sourceId, audio, extra = {}) => ({
  args: { sourceId, url: ROOM_URL, token, maxWidth: 1920, maxHeight: 1080, fps: 15, motion: false, audio,
    bitrate: 1000000, ...extra },
});

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('the page lists the test window and both screens, with sound available', async () => {
  const answer = await invoke('share_sources', { thumbWidth: 0 });
  assert.ok(answer.ok, JSON.stringify(answer));
  const ids = answer.value.sources.map((s) => s.id);
  assert.ok(ids.includes('screen:0') && ids.includes('screen:1'), ids.join());
  assert.ok(ids.includes(windowId), `${windowId} not in ${ids.join()}`);
  assert.strictEqual(answer.value.audio, true);
});

test('a window share sends the window and its program tone; the answer is the event info', async () => {
  const mark = room.mark();
  const from = site.beacons.length;
  const answer = await invoke('share_start', startArgs(windowId, true));
  assert.ok(answer.ok, JSON.stringify(answer));
  assert.deepStrictEqual(answer.value, { audio: true, height: WIN_H, name: 'Share Test Window', sourceId: windowId, width: WIN_W });
  assert.deepStrictEqual(Object.keys(answer.value), ['audio', 'height', 'name', 'sourceId', 'width']);
  assert.deepStrictEqual(await nextShareEvent(from), { info: answer.value, live: true });
  // The first decoded frames follow the publish within a few seconds of negotiation.
  const frame = await room.wait('a red frame at the window size', (r) => r.event === 'video_frame' && r.width === WIN_W &&
    r.height === WIN_H && near(r.left, RED.yuv) && near(r.right, RED.yuv), 45000, mark);
  room.videoSid = frame.sid;
  const sound = await room.wait('the tone', (r) => r.event === 'audio' && r.rms > 500 && Math.abs(r.dominant_hz - TONE_HZ) <= 50,
    45000, mark);
  room.audioSid = sound.sid;
  // A repaint shows up in the track.
  await windows.command(`paint ${windowHandle} ${GREEN.rgb}`);
  await room.wait('a green frame', (r) => r.event === 'video_frame' && near(r.left, GREEN.yuv), 30000, mark);
});

test('switching to a screen keeps the video track; sound goes off and comes back', async () => {
  let mark = room.mark();
  let from = site.beacons.length;
  const off = await invoke('share_switch', { sourceId: 'screen:0', audio: false });
  assert.ok(off.ok, JSON.stringify(off));
  assert.strictEqual(off.value.audio, false);
  assert.strictEqual(off.value.sourceId, 'screen:0');
  assert.deepStrictEqual(await nextShareEvent(from), { info: off.value, live: true });
  await room.wait('screen-audio unpublished', (r) => r.event === 'track_unpublished' && r.name === 'screen-audio', 30000, mark);
  // Same track, new content: the screen behind the client's dark page is not the green window.
  await room.wait('screen frames on the same track', (r) => r.event === 'video_frame' && r.sid === room.videoSid &&
    !near(r.left, GREEN.yuv), 30000, mark);

  mark = room.mark();
  from = site.beacons.length;
  const on = await invoke('share_switch', { sourceId: windowId, audio: true });
  assert.ok(on.ok, JSON.stringify(on));
  assert.deepStrictEqual(on.value, { audio: true, height: WIN_H, name: 'Share Test Window', sourceId: windowId, width: WIN_W });
  assert.deepStrictEqual(await nextShareEvent(from), { info: on.value, live: true });
  await room.wait('a new sound track', (r) => r.event === 'media' && r.kind === 'audio', 30000, mark);
  await room.wait('the tone again', (r) => r.event === 'audio' && r.rms > 500 && Math.abs(r.dominant_hz - TONE_HZ) <= 50,
    45000, mark);
  await room.wait('the window again', (r) => r.event === 'video_frame' && r.sid === room.videoSid && near(r.left, GREEN.yuv),
    30000, mark);
});

test('closing the shared window ends the share with source_closed', async () => {
  const from = site.beacons.length;
  const mark = room.mark();
  await windows.command(`destroy ${windowHandle}`);
  // How soon is the watch's period, not something a busy machine keeps to: the event comes.
  const ev = await nextShareEvent(from, 'source_closed');
  assert.deepStrictEqual(ev, { live: false, reason: 'source_closed' });
  await room.wait('the leave', (r) => r.event === 'client_leave', 30000, mark);
});

test('the server leaving ends the share with disconnected', async () => {
  const answer = await invoke('share_start', startArgs('screen:1', false));
  assert.ok(answer.ok, JSON.stringify(answer));
  const from = site.beacons.length;
  room.send({ cmd: 'leave' });
  assert.deepStrictEqual(await nextShareEvent(from), { live: false, reason: 'disconnected' });
});

test('a refused link leaves the share live; a reload ends it with page_reloaded', async () => {
  const answer = await invoke('share_start', startArgs('screen:1', false));
  assert.ok(answer.ok, JSON.stringify(answer));
  const from = site.beacons.length;
  // The site's own informational page is not the app's: refused and handed to the browser.
  site.steps.push({ navigate: `${SITE}/download` });
  await handler.handedOver(`${SITE}/download`, 'the link handed out');
  // The page stays and keeps taking steps; the share is still live.
  const still = await invoke('desktop_state', {});
  assert.ok(still.ok);
  assert.deepStrictEqual(shareEvents(from), []);

  site.steps.push({ navigate: START });
  const ev = await nextShareEvent(from, 'page_reloaded', 45000);
  assert.deepStrictEqual(ev, { live: false, reason: 'page_reloaded' });
});

test('refused tokens and foreign room servers reject the start', async () => {
  const refused = await invoke('share_start', startArgs('screen:0', false, { token: badToken }));
  assert.ok(!refused.ok);
  assert.match(refused.error, /^connect_failed: /);
  for (const url of ['wss://elsewhere.example/rtc', `ws://localhost:${ROOM_PORT}`, `http://127.0.0.1:${ROOM_PORT}`]) {
    const bad = await invoke('share_start', startArgs('screen:0', false, { url }));
    assert.deepStrictEqual(bad, { ok: false, error: 'bad_url' }, url);
  }
  const decoded = await invoke('share_start', startArgs('screen:0', false, { fps: 30.5 }));
  assert.deepStrictEqual(decoded, { ok: false, error: 'invalid type: floating point `30.5`, expected u32' });
  const switched = await invoke('share_switch', { sourceId: 'screen:0', audio: false });
  assert.deepStrictEqual(switched, { ok: false, error: 'not_sharing' });
});

test('a start while live stops the old share first; share_stop ends it once', async () => {
  const first = await invoke('share_start', startArgs('screen:0', false));
  assert.ok(first.ok, JSON.stringify(first));
  const from = site.beacons.length;
  const second = await invoke('share_start', startArgs('screen:1', false));
  assert.ok(second.ok, JSON.stringify(second));
  await until('two events', () => shareEvents(from).length >= 2, 30000);
  assert.deepStrictEqual(shareEventsInPageOrder(from), [{ live: false, reason: 'stopped' }, { info: second.value, live: true }]);

  const stopFrom = site.beacons.length;
  assert.deepStrictEqual(await invoke('share_stop', {}), { ok: true, value: null });
  assert.deepStrictEqual(await nextShareEvent(stopFrom), { live: false, reason: 'stopped' });
  const again = site.beacons.length;
  assert.deepStrictEqual(await invoke('share_stop', {}), { ok: true, value: null });
  await sleep(500);  // a stray event would follow the answer at once
  assert.deepStrictEqual(shareEvents(again), []);
});

// The room participants' track ids, from the stand-in's media reports since `from`.
const tracksOf = (identity, from) =>
  new Set(room.reports.slice(from).filter((r) => r.event === 'media' && r.identity === identity).map((r) => r.sid));
const isLeave = (r) => r.event === 'client_leave' || r.event === 'session_closed';

test('two overlapping starts both answer; one share stays live and the other room is left', async () => {
  const mark = room.mark();
  const from = site.beacons.length;
  // Two identities, so the server keeps both rooms: what the client leaves is its own doing.
  site.steps.push({ invokeAll: [['share_start', startArgs('screen:0', false)],
    ['share_start', startArgs('screen:1', false, { token: secondToken })]] });
  const answered = () => site.beacons.slice(from).filter((b) => b.kind === 'answer').map((b) => b.data.answer);
  await until('both answers', () => answered().length >= 2, 60000);
  assert.ok(answered().every((a) => a.ok), JSON.stringify(answered()));
  // Both starts emit their live event; nothing else, unless one had stored before the other
  // began, which stops it as any start does.
  await until('two live events', () => shareEvents(from).filter((e) => e.live).length >= 2, 30000);
  assert.deepStrictEqual(shareEvents(from).filter((e) => e.live).map((e) => e.info.sourceId).sort(), ['screen:0', 'screen:1']);
  assert.ok(shareEvents(from).filter((e) => !e.live).every((e) => e.reason === 'stopped'), JSON.stringify(shareEvents(from)));

  const left = await room.wait('one room left', isLeave, 30000, mark);
  const kept = left.identity === 'desktop-share' ? 'desktop-share-2' : 'desktop-share';
  // The other room stays and its share goes on.
  const after = room.mark();
  await room.wait('frames of the share kept', (r) => r.event === 'video_frame' && tracksOf(kept, mark).has(r.sid), 30000, after);
  // (A leave shows as the client's leave message, then the closed session.)
  assert.deepStrictEqual([...new Set(room.reports.slice(mark).filter(isLeave).map((r) => r.identity))], [left.identity]);

  const stopFrom = site.beacons.length;
  assert.deepStrictEqual(await invoke('share_stop', {}), { ok: true, value: null });
  assert.deepStrictEqual(await nextShareEvent(stopFrom), { live: false, reason: 'stopped' });
  await room.wait('the kept room left', (r) => isLeave(r) && r.identity === kept, 30000, after);
});

// A second window for the tests below, which shrink it: the first one is gone by now.
let smallHandle, smallId;
const alive = () => client.exitCode === null && client.signalCode === null;

test('tiny maximum sizes and extreme rates give a share the room takes; the client lives', async () => {
  smallHandle = await windows.command(`new ${WIN_W} ${WIN_H} ${BLUE.rgb} sharesmall ${BLUE.rgb} 0 Small Test Window`);
  await windows.command(`move ${smallHandle} 1200 600`);
  smallId = `window:${smallHandle}`;
  // The page is told the fitted size (each side at least 2); the room gets no side below what
  // its library takes, and the window's blue reaches it.
  const cases = [
    [{ maxWidth: 1, maxHeight: 1 }, 2, 2], [{ maxWidth: 2, maxHeight: 2 }, 2, 2], [{ maxWidth: 3, maxHeight: 3 }, 2, 2],
    [{ maxWidth: 4, maxHeight: 4 }, 4, 2], [{ maxWidth: 1, maxHeight: 800 }, 2, 2], [{ maxWidth: 1280, maxHeight: 1 }, 2, 2],
    [{ fps: 0, bitrate: 0 }, WIN_W, WIN_H],
    [{ fps: 4294967295, bitrate: Number.MAX_SAFE_INTEGER }, WIN_W, WIN_H],
  ];
  for (const [extra, width, height] of cases) {
    const what = JSON.stringify(extra);
    const mark = room.mark();
    const answer = await invoke('share_start', startArgs(smallId, false, extra));
    assert.ok(answer.ok, `${what}: ${JSON.stringify(answer)}`);
    assert.deepStrictEqual([answer.value.width, answer.value.height], [width, height], what);
    const added = await room.wait(`the track of ${what}`, (r) => r.event === 'add_track' && r.name === 'screen', 30000, mark);
    await room.wait(`a blue frame of ${what}`, (r) => r.event === 'video_frame' && r.sid === added.sid &&
      r.width >= 16 && r.height >= 16 && near(r.left, BLUE.yuv), 45000, mark);
    assert.ok(alive(), `the client ended after ${what}`);
  }
  assert.deepStrictEqual(await invoke('share_stop', {}), { ok: true, value: null });
});

test('a shared window shrunk to a pixel leaves the client and the share alive; grown, it is shared again', async () => {
  let mark = room.mark();
  const answer = await invoke('share_start', startArgs(smallId, false));
  assert.ok(answer.ok, JSON.stringify(answer));
  const added = await room.wait('the track', (r) => r.event === 'add_track' && r.name === 'screen', 30000, mark);
  await room.wait('a blue frame', (r) => r.event === 'video_frame' && r.sid === added.sid && near(r.left, BLUE.yuv), 45000, mark);
  const from = site.beacons.length;
  // The test window asks for a fixed size; without that, the program's resizes go through.
  x('xprop', '-id', smallHandle, '-remove', 'WM_NORMAL_HINTS');
  for (const [w, h] of [[1, 1], [2, 2], [3, 40]]) {
    x('xdotool', 'windowsize', smallHandle, String(w), String(h));
    await until(`the window at ${w}x${h}`, () => x('xdotool', 'getwindowgeometry', smallHandle).includes(`Geometry: ${w}x${h}`), 30000);
    // A new picture at that size for the capture to take.
    await windows.command(`paint ${smallHandle} ${RED.rgb}`);
    await sleep(1500);  // several capture turns and a repeat of the last good picture
    assert.ok(alive(), `the client ended at ${w}x${h}`);
  }
  // Still the same live share: no event, and its track keeps receiving pictures.
  assert.deepStrictEqual(shareEvents(from), []);
  x('xdotool', 'windowsize', smallHandle, String(WIN_W), String(WIN_H));
  await windows.command(`paint ${smallHandle} ${GREEN.rgb}`);
  mark = room.mark();
  await room.wait('the grown window, repainted', (r) => r.event === 'video_frame' && r.sid === added.sid &&
    r.width === WIN_W && r.height === WIN_H && near(r.left, GREEN.yuv), 45000, mark);
  assert.ok(alive());
  assert.deepStrictEqual(await invoke('share_stop', {}), { ok: true, value: null });
});

test('a new page ends the share once its document is there, not when its load ends; a share it starts is its own', async () => {
  const first = await invoke('share_start', startArgs('screen:1', false));
  assert.ok(first.ok, JSON.stringify(first));
  const navigated = site.beacons.length;
  let mark = room.mark();
  // The new page's picture never answers, so its load does not end while the test looks.
  site.steps.push({ navigate: `${SITE}/channels/held` });
  await site.waitForBeacon((b) => b.kind === 'load' && b.href === `${SITE}/channels/held`, 45000, navigated);
  await room.wait('the old share leaving its room', isLeave, 30000, mark);
  // Its event may reach the new page before the page listens; when it does, it says why, and
  // its beacon may come any time from now on.
  await sleep(500);
  assert.ok(shareEvents(navigated).every((e) => e.live === false && e.reason === 'page_reloaded'),
    JSON.stringify(shareEvents(navigated)));
  assert.strictEqual(held.length >= 1, true, 'the picture is held');

  // The new page shares while its load is still going; the load's end leaves that share alone.
  const from = site.beacons.length;
  mark = room.mark();
  const second = await invoke('share_start', startArgs('screen:0', false));
  assert.ok(second.ok, JSON.stringify(second));
  // Its live event is a beacon of its own, which may come after the answer.
  await until('the live event', () => shareEvents(from).some((e) => e.live), 30000);
  releaseHeld();
  await sleep(2000);
  // Since the navigation: the new share's live event, and at most the old share's end.
  const since = shareEvents(navigated);
  assert.deepStrictEqual(since.filter((e) => e.live), [{ info: second.value, live: true }], JSON.stringify(since));
  assert.ok(since.filter((e) => !e.live).every((e) => e.reason === 'page_reloaded'), JSON.stringify(since));
  assert.ok(since.filter((e) => !e.live).length <= 1, `the new share ended too: ${JSON.stringify(since)}`);
  assert.ok(!room.reports.slice(mark).some(isLeave), 'the new share left its room');
  const stopFrom = site.beacons.length;
  assert.deepStrictEqual(await invoke('share_stop', {}), { ok: true, value: null });
  assert.deepStrictEqual(await nextShareEvent(stopFrom), { live: false, reason: 'stopped' });
});

test('"Stop Sharing Your Screen" in the tray menu ends the share with tray', async () => {
  const answer = await invoke('share_start', startArgs('screen:0', false));
  assert.ok(answer.ok, JSON.stringify(answer));
  const from = site.beacons.length;
  const mark = room.mark();
  await tray.openTrayMenu(CLIENT_CLASS);
  x('xdotool', 'key', 'Down', 'Down', 'Return');  // "Open Palvorn", then the share's item
  assert.deepStrictEqual(await nextShareEvent(from), { live: false, reason: 'tray' });
  await room.wait('the leave', isLeave, 30000, mark);
  // The share is over: a stop from the page finds nothing and sends nothing.
  assert.deepStrictEqual(await invoke('share_stop', {}), { ok: true, value: null });
  await sleep(500);
  assert.strictEqual(shareEvents(from).length, 1);
});

test('quitting ends the share with quit and leaves the room; a start meanwhile is refused', async () => {
  quittingArgs = startArgs('screen:1', false);
  const loaded = site.beacons.length;
  site.steps.push({ navigate: `${SITE}/channels/quitting` });
  await site.waitForBeacon((b) => b.kind === 'load' && b.href === `${SITE}/channels/quitting`, 45000, loaded);
  const answer = await invoke('share_start', startArgs('screen:0', false));
  assert.ok(answer.ok, JSON.stringify(answer));
  assert.ok((await invoke('set_minimize_to_tray', { on: false })).ok);
  const from = site.beacons.length;
  const mark = room.mark();
  site.steps.push({ invoke: ['window_control', { action: 'close' }] });
  const asked = Date.now();
  const ev = await nextShareEvent(from, 'quit');
  const told = Date.now();
  assert.deepStrictEqual(ev, { live: false, reason: 'quit' });
  await room.wait('the leave', isLeave, 30000, mark);
  // The event follows the room's close, which the stop gives 3 s. Told sooner than that after
  // the close was asked for, the close finished by itself: the client said it was leaving, and
  // the room did not merely see its connection end with the process. (Told later, a busy machine
  // may have used up the 3 s, and then either is right.)
  if (told - asked < 3000) {
    await room.wait('the client\'s leave', (r) => r.event === 'client_leave', 30000, mark);
  }
  const ended = await Promise.race([client.ended, sleep(60000).then(() => 'still running')]);
  assert.notStrictEqual(ended, 'still running');
  assert.deepStrictEqual(shareEvents(from).slice(-1)[0], { live: false, reason: 'quit' });
  // The page asked for a new share on hearing the quit: refused at once, and no room was joined.
  const refused = await site.waitForBeacon((b) => b.kind === 'quit-answer', 5000, from);
  assert.deepStrictEqual(refused.data, { ok: false, error: 'quitting' });
  assert.ok(!room.reports.slice(mark).some((r) => r.event === 'joined'), 'a room was joined after the quit');
});

let handler, windowHandle;
async function main() {
  handler = installRecordingHandler();
  const wav = path.join(process.env.HOME, 'tone.wav');
  writeTone(wav);
  site = await startSite(SITE_PORT, routes);
  const listening = await startRoom();
  token = listening.token;
  badToken = listening.bad_token;
  secondToken = listening.second_token;
  startWindows(wav);
  windowHandle = await windows.command(`new ${WIN_W} ${WIN_H} ${RED.rgb} sharetest ${RED.rgb} 0 Share Test Window`);
  await windows.command(`move ${windowHandle} 1500 200`);
  windowId = `window:${windowHandle}`;

  track(tray.startTrayHost());  // the notification area the tray icon sits in
  client = launch();
  const load = await site.waitForBeacon((b) => b.kind === 'load' && b.href === START, 60000);
  assert.strictEqual(load.data.init.value.share, true, 'the init object offers native share');

  const failed = await runTests(tests);
  return failed;
}

main().then(async (failed) => {
  for (const c of children) { try { c.kill('SIGTERM'); } catch (e) { /* gone */ } }
  await Promise.race([Promise.all(children.map((c) => c.ended)), sleep(5000)]);
  releaseHeld();
  if (site) await site.close();
  if (failed) {
    log.end();
    await sleep(200);
    process.stdout.write(fs.readFileSync(path.join(process.env.HOME, 'share-test.log'), 'utf8').slice(-8000));
  }
  process.exit(failed ? 1 : 0);
}, (e) => {
  console.log(`not ok - setup: ${e.stack || e}`);
  for (const c of children) { try { c.kill('SIGTERM'); } catch (err) { /* gone */ } }
  process.exit(1);
});
