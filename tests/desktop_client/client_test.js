// Drives the real client (built for the fixture site on 127.0.0.1) through what its window, its
// single instance, its placement file, its tray and its launcher entry do in a private desktop:
// links handed to the default handler, links with a target, failed loads, window events, the
// tray icon in a tray host, closing to the tray and for good, a second start, a restart in the
// same place, the unread count.
//   node client_test.js <client built for http://127.0.0.1:27851>
'use strict';
const assert = require('assert');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { startSite } = require('../fixtures/site/server.js');
const { installRecordingHandler } = require('../fixtures/site/default_handler.js');
const driver = require('../fixtures/site/driver.js');
const tray = require('../fixtures/site/tray_host.js');
const { sleep, x, until } = driver;

const SITE_PORT = 27851;
const DEBUG_PORT = 27859;
const SITE = `http://127.0.0.1:${SITE_PORT}`;
const START = `${SITE}/channels/@me`;
const configFolder = path.join(process.env.XDG_CONFIG_HOME, 'com.velmora.desktop');
const placementFile = path.join(configFolder, '.window-state.json');


function visibleClientWindows() {
  try {
    return x('xdotool', 'search', '--onlyvisible', '--class', 'palvorn').split('\n').filter(Boolean);
  } catch (e) {
    return [];  // none found
  }
}
// The main window: the visible window of the client that is as large as it (the tray icon,
// its menu and its tooltip are windows of the client too).
function mainWindows() {
  return visibleClientWindows().filter((id) => geometry(id).WIDTH >= 900);
}
function clientWindow() {
  const ids = mainWindows();
  return ids.length ? ids[ids.length - 1] : null;
}

// The client's windows in the window tree, its tray icon and its pop-ups.
const CLIENT_CLASS = 'palvorn_fixture_client';
const trayIcon = () => tray.trayIcon(CLIENT_CLASS);
const popups = () => tray.popups(CLIENT_CLASS);

async function hoverTooltipWidth(icon) {
  x('xdotool', 'mousemove', '--sync', '600', '400');
  await until('no popup', () => popups().length === 0, 30000);
  x('xdotool', 'mousemove', '--sync', String(icon.x + (icon.width >> 1)), String(icon.y + (icon.height >> 1)));
  const tip = await until('the tooltip', () => popups()[0], 30000);
  x('xdotool', 'mousemove', '--sync', '600', '400');
  return tip.width;
}
function geometry(id) {
  const out = x('xdotool', 'getwindowgeometry', '--shell', id);
  const g = {};
  for (const line of out.split('\n')) { const [k, v] = line.split('='); g[k] = Number(v); }
  return g;
}

// The URL of the page the client shows, through the engine's remote debugging endpoint.
async function pageUrl() {
  try {
    return ((await driver.debugTargets(DEBUG_PORT)).find((t) => t.type === 'page') || {}).url || null;
  } catch (e) {
    return null;
  }
}
const evaluateInPage = (expression) => driver.evaluateInPage(DEBUG_PORT, expression);

let site, client, handler, log;

function launch(args = []) {
  const child = spawn(process.argv[2], args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${DEBUG_PORT}` },
  });
  child.stdout.pipe(log, { end: false });
  child.stderr.pipe(log, { end: false });
  child.ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}
const within = (promise, ms) => Promise.race([promise, sleep(ms).then(() => 'still running')]);

// Runs a command in the site's page and answers its result.
async function invoke(command, args) {
  const from = site.beacons.length;
  site.steps.push({ invoke: [command, args] });
  const beacon = await site.waitForBeacon((b) => b.kind === 'answer', 30000, from);
  return beacon.data.answer;
}
async function startClient(args) {
  const from = site.beacons.length;
  client = launch(args);
  return site.waitForBeacon((b) => b.kind === 'load' && b.href === START, 45000, from);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

// Waits for the page to show the link step's link over the page, then clicks it for real.
async function clickLink(from) {
  await site.waitForBeacon((b) => b.kind === 'link', 10000, from);
  const g = geometry(clientWindow());
  x('xdotool', 'mousemove', '--sync', String(g.X + (g.WIDTH >> 1)), String(g.Y + (g.HEIGHT >> 1)), 'click', '1');
}

test('links outside the app go to the default handler and the window stays', async () => {
  await startClient();
  // New windows and mail links leave the engine only on a user's click.
  const cases = [
    ['navigate', `${SITE}/download`],  // the site's own informational page
    ['link', `${SITE}/privacy`, '_blank'],
    ['link', 'http://127.0.0.1:27858/elsewhere', '_blank'],
    ['link', 'mailto:someone@example.com'],
  ];
  for (const [how, url, target] of cases) {
    const from = site.beacons.length;
    site.steps.push(how === 'link' ? { link: url, target } : { [how]: url });
    if (how === 'link') await clickLink(from);
    await handler.handedOver(url);
  }
  await sleep(1000);
  // Each once: the engine does not open any of them a second time on its own.
  assert.deepStrictEqual(handler.opened(), cases.map(([, url]) => url));
  // Still the one window, still on the start page, and it answers.
  const answer = await invoke('window_control', { action: 'state' });
  assert.strictEqual(answer.ok, true);
  assert.strictEqual(await pageUrl(), START);
  assert.strictEqual(mainWindows().length, 1);
});

test('a link with a target to an app page loads in the window', async () => {
  const target = `${SITE}/channels/42`;
  const from = site.beacons.length;
  site.steps.push({ link: target, target: '_blank' });
  await clickLink(from);
  await site.waitForBeacon((b) => b.kind === 'load' && b.href === target, 45000, from);
  assert.strictEqual(mainWindows().length, 1);
  assert.ok(!handler.opened().includes(target));
  site.steps.push({ navigate: START });
  await site.waitForBeacon((b) => b.kind === 'load' && b.href === START, 45000, from);
});

test('the site is granted notifications without a prompt; geolocation is refused', async () => {
  for (const [kind, want] of [['notifications', 'granted'], ['geolocation', 'denied']]) {
    const from = site.beacons.length;
    site.steps.push({ permission: kind });
    const answer = await site.waitForBeacon((b) => b.kind === 'permission', 10000, from);
    assert.deepStrictEqual(answer.data, { [kind]: want });
  }
});

test('the site answering 503 sends the window to the offline loading page; 404 leaves it', async () => {
  const failing = `${SITE}/channels/busy`;
  site.statuses['/channels/busy'] = 503;
  site.steps.push({ navigate: failing });
  const offline = await until('the offline loading page', async () => {
    const u = await pageUrl();
    return u && u.startsWith('palvorn://localhost/') && u.includes('offline=1') ? u : null;
  }, 45000);
  assert.ok(offline.includes(encodeURIComponent(failing)), offline);
  // Once the site answers again the loading page opens the failed page.
  const from = site.beacons.length;
  delete site.statuses['/channels/busy'];
  await site.waitForBeacon((b) => b.kind === 'load' && b.href === failing, 45000, from);

  const missing = `${SITE}/channels/missing`;
  site.statuses['/channels/missing'] = 404;
  site.steps.push({ navigate: missing });
  await until('the 404 page', async () => (await pageUrl()) === missing);
  await sleep(2000);
  assert.strictEqual(await pageUrl(), missing);
  const back = site.beacons.length;
  await evaluateInPage(`location.href = ${JSON.stringify(START)}`);
  await site.waitForBeacon((b) => b.kind === 'load' && b.href === START, 45000, back);
});

test('maximize and focus changes reach the page as window events', async () => {
  const win = clientWindow();
  x('xdotool', 'windowactivate', '--sync', win);
  let from = site.beacons.length;
  const windowEvent = (want) => (b) => b.kind === 'desktop' && b.data.kind === 'window' &&
    Object.entries(want).every(([k, v]) => b.data.data[k] === v);
  await invoke('window_control', { action: 'toggle_maximize' });
  await site.waitForBeacon(windowEvent({ maximized: true }), 30000, from);
  from = site.beacons.length;
  await invoke('window_control', { action: 'toggle_maximize' });
  await site.waitForBeacon(windowEvent({ maximized: false }), 30000, from);

  // Another window takes the focus, then the client gets it back.
  from = site.beacons.length;
  const other = spawn('xmessage', ['-geometry', '+1500+300', 'focus thief'], { stdio: 'ignore' });
  try {
    const id = await until('the other window', () => {
      try { return x('xdotool', 'search', '--onlyvisible', '--class', 'xmessage'); } catch (e) { return null; }
    });
    x('xdotool', 'windowactivate', '--sync', id.split('\n')[0]);
    await site.waitForBeacon(windowEvent({ focused: false }), 30000, from);
    from = site.beacons.length;
    x('xdotool', 'windowactivate', '--sync', win);
    await site.waitForBeacon(windowEvent({ focused: true }), 30000, from);
  } finally {
    other.kill();
  }
});

test('the tray icon sits in the tray host; its tooltip carries the unread count', async () => {
  const icon = await until('the tray icon', () => trayIcon());
  const plain = await hoverTooltipWidth(icon);
  assert.deepStrictEqual(await invoke('set_unread', { count: 3 }), { ok: true, value: null });
  // "Palvorn - 3 unread" is much wider than "Palvorn".
  const unread = await hoverTooltipWidth(icon);
  assert.ok(unread > plain + 30, `tooltip ${plain} then ${unread} pixels wide`);
  assert.deepStrictEqual(await invoke('set_unread', { count: 0 }), { ok: true, value: null });
  assert.strictEqual(await hoverTooltipWidth(icon), plain);
});

test('set_unread sends the launcher entry count on the session bus', async () => {
  const monitor = spawn('dbus-monitor', ['--session', "type='signal',interface='com.canonical.Unity.LauncherEntry'"]);
  let out = '';
  monitor.stdout.on('data', (c) => { out += c; });
  try {
    // Once a monitor, it hears of losing its own name; only then are signals passed to it.
    await until('the monitor in place', () => /member=NameLost/.test(out), 30000);
    assert.deepStrictEqual(await invoke('set_unread', { count: 3 }), { ok: true, value: null });
    await until('the Update signal', () => /member=Update/.test(out) && /count"\s*variant\s*int64 3/.test(out));
    assert.match(out, /application:\/\/com\.velmora\.desktop\.desktop/);
    assert.match(out, /count-visible"\s*variant\s*boolean true/);
    assert.deepStrictEqual(await invoke('set_unread', { count: 0 }), { ok: true, value: null });
    await until('the cleared count', () => /count-visible"\s*variant\s*boolean false/.test(out));
  } finally {
    monitor.kill();
  }
});

test('closing with minimize-to-tray on hides the window and the process lives', async () => {
  assert.deepStrictEqual(await invoke('set_minimize_to_tray', { on: true }), { ok: true, value: null });
  site.steps.push({ invoke: ['window_control', { action: 'close' }] });
  await until('the window hidden', () => mainWindows().length === 0);
  assert.strictEqual(await within(client.ended, 2000), 'still running');
  assert.ok(trayIcon(), 'the tray icon stays');
});

test('a left click on the tray icon shows the window; the menu is on the right button', async () => {
  const icon = trayIcon();
  x('xdotool', 'mousemove', '--sync', String(icon.x + 5), String(icon.y + 5), 'click', '1');
  await until('the window shown', () => clientWindow());
  assert.deepStrictEqual(popups(), [], 'no menu on a left click');
  site.steps.push({ invoke: ['window_control', { action: 'close' }] });
  await until('the window hidden again', () => mainWindows().length === 0);
  await tray.openTrayMenu(CLIENT_CLASS);
  // Down picks the first item, "Open Palvorn".
  x('xdotool', 'key', 'Down', 'Return');
  await until('the window shown from the menu', () => clientWindow());
  site.steps.push({ invoke: ['window_control', { action: 'close' }] });
  await until('the window hidden once more', () => mainWindows().length === 0);
});

test('a second start hands over, exits 0, and the first shows its window', async () => {
  const second = launch([]);
  assert.deepStrictEqual(await within(second.ended, 60000), { code: 0, signal: null });
  await until('the window shown again', () => clientWindow());
  assert.strictEqual(client.exitCode, null);
});

test('closing with minimize-to-tray off ends the process and writes the placement file', async () => {
  const win = clientWindow();
  x('xdotool', 'windowsize', '--sync', win, '1000', '600');
  x('xdotool', 'windowmove', '--sync', win, '1400', '100');
  await until('the new geometry', () => { const g = geometry(win); return g.X === 1400 && g.WIDTH === 1000; });
  assert.deepStrictEqual(await invoke('set_minimize_to_tray', { on: false }), { ok: true, value: null });
  site.steps.push({ invoke: ['window_control', { action: 'close' }] });
  assert.deepStrictEqual(await within(client.ended, 60000), { code: 0, signal: null });
  const saved = JSON.parse(fs.readFileSync(placementFile, 'utf8')).main;
  assert.deepStrictEqual([saved.width, saved.height, saved.x, saved.y, saved.maximized], [1000, 600, 1400, 100, false]);
});

test('a restart puts the window back in size, place and maximized state', async () => {
  await startClient();
  const win = await until('the window', () => clientWindow());
  const g = geometry(win);
  assert.deepStrictEqual([g.X, g.Y, g.WIDTH, g.HEIGHT], [1400, 100, 1000, 600]);

  assert.strictEqual((await invoke('window_control', { action: 'toggle_maximize' })).value.maximized, true);
  site.steps.push({ invoke: ['window_control', { action: 'close' }] });
  assert.deepStrictEqual(await within(client.ended, 60000), { code: 0, signal: null });
  assert.strictEqual(JSON.parse(fs.readFileSync(placementFile, 'utf8')).main.maximized, true);

  await startClient();
  // The window manager gives the new window the focus in its own time, not with the page load.
  const state = await until('the window maximized and focused', async () => {
    const answer = await invoke('window_control', { action: 'state' });
    return answer.ok && answer.value.maximized && answer.value.focused ? answer : null;
  }, 30000);
  assert.deepStrictEqual(state, { ok: true, value: { maximized: true, focused: true } });
});

test('"Quit Palvorn" in the tray menu ends the process with 0 and writes the placement file', async () => {
  fs.rmSync(placementFile);
  await tray.openTrayMenu(CLIENT_CLASS);
  x('xdotool', 'key', 'Up', 'Return');  // the last item
  assert.deepStrictEqual(await within(client.ended, 60000), { code: 0, signal: null });
  assert.strictEqual(JSON.parse(fs.readFileSync(placementFile, 'utf8')).main.maximized, true);
});

async function main() {
  log = fs.createWriteStream(path.join(process.env.HOME, 'client.log'));
  handler = installRecordingHandler();
  site = await startSite(SITE_PORT);
  const trayHost = tray.startTrayHost();

  const failed = await driver.runTests(tests);
  if (failed) {
    try { console.log(fs.readFileSync(path.join(process.env.HOME, 'client.log'), 'utf8').slice(-4000)); } catch (e) {}
  }
  if (client && client.exitCode === null && client.signalCode === null) {
    client.kill('SIGTERM');
    await client.ended;
  }
  await site.close();
  trayHost.kill();
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
