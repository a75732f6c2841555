// Drives the real client, built for a local site whose app page embeds a frame of another origin
// (another port on 127.0.0.1), in a private X display. The frame tries to take the one window
// over: its own blob: page, a data: page, a blank page, a page at http://palvorn.localhost:<port>
// (a local listener), popups without any click; the app page sends argument texts nested too deep
// or too large, and writes to its console. After each attempt the window still shows the app
// page, the client is alive, the recording xdg-open saw only the links a user clicked, and
// nothing of a page's console reached the client's standard error.
//   node site_test.js <client built for http://127.0.0.1:27950>
'use strict';
const assert = require('assert');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { startServers } = require('./server.js');
const driver = require('../fixtures/site/driver.js');
const { sleep, x, until } = driver;

const SITE_PORT = 27950;
const FOREIGN_PORT = 27951;
const LISTENER_PORT = 27952;
const DEBUG_PORT = 27959;
const SITE = `http://127.0.0.1:${SITE_PORT}`;
const FOREIGN = `http://127.0.0.1:${FOREIGN_PORT}`;
const START = `${SITE}/channels/@me`;
// What a refused attempt is given to show itself: a navigation the engine carries out has
// committed and reported back well within this on a loaded 2-core machine (the pages are tiny
// and local). A failure shows up as a "taken-over" beacon or a changed page URL, so a slower
// machine can only miss a fault, never fail a sound client.
const SETTLE_MS = 3000;

let servers, client, stderrText = '', log;
const recordFile = path.join(process.env.HOME, 'xdg-open-calls');
const opened = () => {
  try { return fs.readFileSync(recordFile, 'utf8').split('\n').filter(Boolean); } catch (e) { return []; }
};

// A stand-in for the desktop's xdg-open, first on the client's PATH: it records its argument.
function installRecordingXdgOpen() {
  const bin = path.join(process.env.HOME, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${recordFile}'\n`, { mode: 0o755 });
  return bin;
}

function launch(bin) {
  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${DEBUG_PORT}` };
  delete env.PALVORN_DEBUG_PAGE;
  const child = spawn(process.argv[2], [], { stdio: ['ignore', 'pipe', 'pipe'], env });
  child.stdout.pipe(log, { end: false });
  child.stderr.on('data', (c) => { stderrText += c; log.write(c); });
  return child;
}

async function pageUrl() {
  try {
    return ((await driver.debugTargets(DEBUG_PORT)).find((t) => t.type === 'page') || {}).url || null;
  } catch (e) {
    return null;
  }
}

function clientWindow() {
  const ids = x('xdotool', 'search', '--sync', '--onlyvisible', '--class', 'palvorn').split('\n');
  return ids[ids.length - 1];
}
function geometry(id) {
  const g = {};
  for (const line of x('xdotool', 'getwindowgeometry', '--shell', id).split('\n')) {
    const [k, v] = line.split('=');
    g[k] = Number(v);
  }
  return g;
}
// The middle of the activated window, where the embed covers the app page.
function windowMiddle() {
  const win = clientWindow();
  x('xdotool', 'windowactivate', '--sync', win);
  const g = geometry(win);
  return { x: g.X + (g.WIDTH >> 1), y: g.Y + (g.HEIGHT >> 1) };
}
// A real click there.
function clickWindow() {
  const m = windowMiddle();
  x('xdotool', 'mousemove', '--sync', String(m.x), String(m.y), 'click', '1');
}

// Moves the pointer onto the embed until the embed reports it (a pixel aside on each try): the
// web engine routes input to an embed of another origin only once it knows where the embed is
// drawn, and a click sent before that lands on the page around it.
async function pointAtEmbed(mode, from) {
  const m = windowMiddle();
  for (let attempt = 0; attempt < 20; ++attempt) {
    x('xdotool', 'mousemove', '--sync', String(m.x + (attempt % 2)), String(m.y));
    const seen = await servers.waitForBeacon((b) => b.kind === 'pointer' && b.mode === mode, 1000, from)
      .then(() => true, () => false);
    if (seen) return;
  }
  throw new Error(`the embed (${mode}) never saw the pointer`);
}

async function call(step) {
  const from = servers.beacons.length;
  servers.steps.push(step);
  // A 50 MB argument crosses the engine's channel first; on 2 cores that takes seconds.
  const beacon = await servers.waitForBeacon((b) => b.kind === 'answer' && b.port === SITE_PORT, 90000, from);
  assert.strictEqual(beacon.href, START);
  return beacon.data.answer;
}

// The window shows the app page, which still answers, and nothing of another origin showed.
async function assertStillTheAppPage() {
  assert.strictEqual(client.exitCode, null, 'the client is alive');
  assert.strictEqual(client.signalCode, null, 'the client is alive');
  assert.strictEqual(await pageUrl(), START);
  assert.deepStrictEqual(await call({ invoke: ['window_control', { action: 'state' }] }),
    { ok: true, value: { maximized: false, focused: true } });
  assert.deepStrictEqual(servers.beacons.filter((b) => b.kind === 'taken-over'), []);
  assert.deepStrictEqual(servers.beacons.filter((b) => b.kind === 'load' && !b.href.startsWith(`${SITE}/channels/`)), []);
}

async function embed(mode) {
  const from = servers.beacons.length;
  servers.steps.push({ frame: `${FOREIGN}/frame?mode=${mode}&site=${encodeURIComponent(SITE)}` });
  return servers.waitForBeacon((b) => b.mode === mode && (b.kind === 'armed' || b.kind === 'done'), 20000, from);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('the client shows the app page', async () => {
  await servers.waitForBeacon((b) => b.kind === 'load' && b.href === START, 60000);
  await assertStillTheAppPage();
});

// One click in the embed each: the main frame takes no document of another origin.
for (const [mode, what, handedOver] of [
  ['blob', 'its own blob: page', []],
  ['data', 'a data: page', []],
  ['about', 'a blank page', []],
  // A page of another origin, as any link to another site: the user's browser gets it.
  ['localhost', 'a page at http://palvorn.localhost:<port>', [`http://palvorn.localhost:${LISTENER_PORT}/channels/@me`]],
]) {
  test(`a click in the embed cannot put ${what} in the window`, async () => {
    const before = opened();
    const armed = await embed(mode);
    await pointAtEmbed(mode, servers.beacons.indexOf(armed));
    clickWindow();
    await servers.waitForBeacon((b) => b.kind === 'clicked' && b.mode === mode, 20000, servers.beacons.indexOf(armed));
    await sleep(SETTLE_MS);
    await assertStillTheAppPage();
    assert.deepStrictEqual(opened(), [...before, ...handedOver]);
    // The local listener was never reached from the window.
    assert.deepStrictEqual(servers.requests.filter((r) => r.port === LISTENER_PORT), []);
  });
}

test('popups the embed opens without a click are dropped', async () => {
  const before = opened();
  await embed('popups');
  await sleep(SETTLE_MS);
  await assertStillTheAppPage();
  assert.deepStrictEqual(opened(), before);
  assert.deepStrictEqual(servers.requests.filter((r) => r.path === '/channels/popup'), []);
});

test('a popup the user clicked for opens in the browser, once', async () => {
  const before = opened();
  const armed = await embed('open');
  await pointAtEmbed('open', servers.beacons.indexOf(armed));
  clickWindow();
  await servers.waitForBeacon((b) => b.kind === 'clicked' && b.mode === 'open', 20000, servers.beacons.indexOf(armed));
  await until('the link handed over', () => opened().length > before.length, 20000);
  await sleep(SETTLE_MS);
  assert.deepStrictEqual(opened(), [...before, `${FOREIGN}/outside-click`]);
  await assertStillTheAppPage();
});

// The site's own links with a target, clicked: an app page loads in the window, an
// informational page goes to the browser. (A script's window.open without a click is dropped
// like the embed's above, whichever frame it comes from.)
test('the site\'s own links with a target still work when clicked', async () => {
  const before = opened();
  let from = servers.beacons.length;
  servers.steps.push({ link: `${SITE}/privacy` });
  await servers.waitForBeacon((b) => b.kind === 'link', 20000, from);
  clickWindow();
  await until('the informational page handed over', () => opened().length > before.length, 20000);
  assert.deepStrictEqual(opened(), [...before, `${SITE}/privacy`]);

  const target = `${SITE}/channels/42`;
  from = servers.beacons.length;
  servers.steps.push({ link: target });
  await servers.waitForBeacon((b) => b.kind === 'link', 20000, from);
  clickWindow();
  await servers.waitForBeacon((b) => b.kind === 'load' && b.href === target, 30000, from);
  from = servers.beacons.length;
  await driver.evaluateInPage(DEBUG_PORT, `location.href = ${JSON.stringify(START)}`);
  await servers.waitForBeacon((b) => b.kind === 'load' && b.href === START, 30000, from);
  assert.deepStrictEqual(opened(), [...before, `${SITE}/privacy`]);
});

test('argument texts nested too deep or too large are refused, and the client lives on', async () => {
  const deep = 'invalid args `args` for command `window_control`: nested deeper than 128 levels';
  const large = 'invalid args `args` for command `window_control`: larger than 1048576 bytes';
  // 500 000 levels fit the size limit; a million do not.
  assert.deepStrictEqual(await call({ raw: ['window_control', 'deep', 500000] }), { ok: false, error: deep });
  assert.deepStrictEqual(await call({ raw: ['window_control', 'deep', 1000000] }), { ok: false, error: large });
  assert.deepStrictEqual(await call({ big: 50 * 1000 * 1000 }), { ok: false, error: large });
  // Deep but within the limit: the command reads it as usual (the action is all it looks at).
  const fine = `{"action":"state","x":${'['.repeat(100)}${']'.repeat(100)}}`;
  assert.deepStrictEqual(await call({ raw: ['window_control', fine] }), { ok: true, value: { maximized: false, focused: true } });
  await assertStillTheAppPage();
});

test('nothing of the pages\' consoles reached the standard error', async () => {
  // The pages wrote errors, warnings and uncaught exceptions from the first test on.
  assert.ok(!stderrText.includes('PRIVATE'), stderrText);
  assert.ok(!/^js:/m.test(stderrText), stderrText);
});

async function main() {
  log = fs.createWriteStream(path.join(process.env.HOME, 'client.log'));
  servers = await startServers({ site: SITE_PORT, foreign: FOREIGN_PORT, listener: LISTENER_PORT });
  client = launch(installRecordingXdgOpen());
  const failed = await driver.runTests(tests);
  if (failed) {
    console.log(`xdg-open calls: ${JSON.stringify(opened())}`);
    try { console.log(fs.readFileSync(path.join(process.env.HOME, 'client.log'), 'utf8').slice(-4000)); } catch (e) {}
  }
  if (client.exitCode === null && client.signalCode === null) {
    client.kill('SIGTERM');
    await new Promise((r) => client.once('exit', r));
  }
  await servers.close();
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
