// Drives the real client (built for the fixture site on 127.0.0.1) in a private X display:
// the loading page and the site with their init object, commands through the real bridge, foreign
// pages handed to the default handler, the user agent, the frameless window, its edges and title-bar moves, the
// keyboard shortcuts, closing, and the hidden start.
//   node shell_test.js <client built for http://127.0.0.1:27831>
'use strict';
const assert = require('assert');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { startSite } = require('../fixtures/site/server.js');
const { installRecordingHandler } = require('../fixtures/site/default_handler.js');
const driver = require('../fixtures/site/driver.js');
const { sleep, x, until } = driver;

const SITE_PORT = 27831;
const DEBUG_PORT = 27839;  // the engine's remote debugging, to look into the loading page
const OTHER_PORT = 27832;
const SITE = `http://127.0.0.1:${SITE_PORT}`;
const START = `${SITE}/channels/@me`;
const USER_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) ' +
  'Chrome/141.0.0.0 Safari/537.36 Edg/141.0.0.0 Palvorn/1.4.4 (windows)';
const settingsFile = path.join(process.env.XDG_CONFIG_HOME, 'com.velmora.desktop', 'desktop-settings.json');


const savedZoom = () => {
  try { return JSON.parse(fs.readFileSync(settingsFile, 'utf8')).zoom; } catch (e) { return undefined; }
};

function clientWindow() {
  // The top-level window the client maps, by its class.
  const ids = x('xdotool', 'search', '--sync', '--onlyvisible', '--class', 'palvorn').split('\n');
  return ids[ids.length - 1];
}

const tests = [];
const test = (name, fn, opts = {}) => tests.push({ name, fn, ...opts });

let site, other, client, win, loaded, handler;

const evaluateInPage = (expression) => driver.evaluateInPage(DEBUG_PORT, expression);

const INIT_PROBE = `(function () {
  var d = window.__VELMORA_DESKTOP__;
  if (d === undefined) return { present: false };
  var before = JSON.stringify(d);
  try { d.appUrl = 'x'; d.extra = 1; } catch (e) {}
  return { present: true, frozen: Object.isFrozen(d), unchanged: JSON.stringify(d) === before && !('extra' in d),
    value: d, invoke: typeof window.__VELMORA_INVOKE__ };
})()`;

test('while the site is down the loading page shows, with the frozen init object', async () => {
  try {
    const seen = await until('the loading page', async () => {
      try {
        const r = await evaluateInPage(INIT_PROBE);
        return r.url.startsWith('palvorn://localhost/') && r.value && r.value.present ? r : null;
      } catch (e) {
        return null;
      }
    }, 45000);
    assert.strictEqual(seen.value.frozen, true);
    assert.strictEqual(seen.value.unchanged, true);
    assert.strictEqual(seen.value.invoke, 'function');
    // share: the test display has MIT-SHM, Composite and Damage, so window capture is offered.
    assert.deepStrictEqual(seen.value.value, {
      platform: 'windows', version: '1.4.4', bridge: 3, share: true, chrome: 'windows', appUrl: START,
      fallbackUrl: null,
    });
  } finally {
    // Now the site comes up; the loading page's retry finds it.
    site = await startSite(SITE_PORT);
    other = await startSite(OTHER_PORT);
  }
});

test('the loading page reaches the site and the page sees the init object', async () => {
  loaded = await site.waitForBeacon((b) => b.kind === 'load', 45000);
  // The loading page probed the site's origin from its own origin before opening the app page.
  const first = site.requests.findIndex((r) => r.path === '/channels/@me');
  assert.ok(site.requests.slice(0, first).some((r) => r.path === '/'), 'probe of "/" before the app page');

  const init = loaded.data.init;
  assert.strictEqual(init.present, true);
  assert.strictEqual(init.frozen, true);
  assert.strictEqual(init.unchanged, true);
  assert.deepStrictEqual(init.keys, ['platform', 'version', 'bridge', 'share', 'chrome', 'appUrl', 'fallbackUrl']);
  assert.deepStrictEqual(init.value, {
    platform: 'windows', version: '1.4.4', bridge: 3, share: true, chrome: 'windows', appUrl: START,
    fallbackUrl: null,
  });
  assert.strictEqual(loaded.data.invokeType, 'function');
});

test('commands called before the channel was up get their answers', async () => {
  const a = loaded.data.answers;
  assert.strictEqual(a.desktopState.ok, true, JSON.stringify(a.desktopState));
  assert.deepStrictEqual(Object.keys(a.desktopState.value), ['version', 'platform', 'minimizeToTray', 'autostart', 'update']);
  assert.strictEqual(a.desktopState.value.version, '1.4.4');
  assert.strictEqual(a.desktopState.value.platform, 'windows');
  assert.deepStrictEqual(a.windowState, { ok: true, value: { maximized: false, focused: true } });
  assert.deepStrictEqual(a.bogusAction, { ok: false, error: 'unknown_action' });
  // Argument errors and unknown names reject with plain strings naming the command.
  assert.strictEqual(a.badZoom.ok, false);
  assert.strictEqual(typeof a.badZoom.error, 'string');
  assert.match(a.badZoom.error, /app_zoom/);
  assert.strictEqual(a.unknown.ok, false);
  assert.strictEqual(typeof a.unknown.error, 'string');
  assert.match(a.unknown.error, /no_such_command/);
});

test('the site sees the exact user agent on every request', async () => {
  assert.ok(site.requests.length > 0);
  for (const r of site.requests) assert.strictEqual(r.userAgent, USER_AGENT, `${r.method} ${r.path}`);
});

test('the window has no system frame', async () => {
  win = clientWindow();
  const motif = x('xprop', '-id', win, '_MOTIF_WM_HINTS');
  // flags, functions, decorations, ...: the decorations hint is set and is 0.
  const fields = motif.split('=')[1].split(',').map((s) => Number(s.trim()));
  assert.ok(fields[0] & 2, `decorations hint present: ${motif}`);
  assert.strictEqual(fields[2], 0, motif);
  const extents = await until('frame extents', () => {
    const v = x('xprop', '-id', win, '_NET_FRAME_EXTENTS');
    return v.includes('=') ? v : null;
  });
  assert.deepStrictEqual(extents.split('=')[1].split(',').map((s) => Number(s.trim())), [0, 0, 0, 0]);
  assert.strictEqual(x('xprop', '-id', win, 'WM_NAME'), 'WM_NAME(STRING) = "Palvorn"');
});

async function focusClient() {
  x('xdotool', 'windowactivate', '--sync', win);
  await sleep(300);
}

// The app-page loads that `keys` caused, with the requests since, for the failure message.
async function reloadsAfter(keys) {
  const from = site.requests.length;
  const beaconsBefore = site.beacons.length;
  await keys();
  await site.waitForBeacon((b) => b.kind === 'load', 45000, beaconsBefore);
  await sleep(2500);  // any further reload would show up by now
  const since = site.requests.slice(from).filter((r) => r.path !== '/next');
  return [since.filter((r) => r.method === 'GET' && r.path === '/channels/@me').length,
    since.map((r) => `${r.method} ${r.path}`).join(', ')];
}

async function assertOneReload(keys) {
  const [loads, requests] = await reloadsAfter(keys);
  assert.strictEqual(loads, 1, requests);
}

test('F5 and Ctrl+R reload once each, also when held', async () => {
  await focusClient();
  await assertOneReload(async () => x('xdotool', 'key', 'F5'));
  await focusClient();
  await assertOneReload(async () => x('xdotool', 'key', 'ctrl+r'));
  await focusClient();
  await assertOneReload(async () => {
    x('xdotool', 'keydown', 'ctrl+r');
    await sleep(1500);  // long enough for the keyboard to repeat
    x('xdotool', 'keyup', 'ctrl+r');
  });
  // None of these reached the page's own key listener. (A plain "r" may: the key can repeat
  // once more after Ctrl is let go.)
  const seen = site.beacons.filter((b) => b.kind === 'key' && (b.data.key === 'F5' || (b.data.key === 'r' && b.data.ctrl)));
  assert.deepStrictEqual(seen, []);
});

test('Ctrl+= / Ctrl+- / Ctrl+0 zoom, and other keys reach the page', async () => {
  await focusClient();
  x('xdotool', 'key', 'ctrl+equal');
  const z1 = await until('zoom in', () => { const z = savedZoom(); return z > 1 ? z : null; });
  x('xdotool', 'key', 'ctrl+minus');
  await until('zoom out', () => savedZoom() < z1);
  x('xdotool', 'key', 'ctrl+0');
  await until('zoom reset', () => savedZoom() === 1);
  // Held, the zoom keeps stepping: the key stays down until it has stepped past the first step.
  x('xdotool', 'keydown', 'ctrl+equal');
  try {
    await until('held zoom', () => savedZoom() > z1, 30000);
  } finally {
    x('xdotool', 'keyup', 'ctrl+equal');
  }
  x('xdotool', 'key', 'ctrl+0');
  await until('zoom reset', () => savedZoom() === 1);
  assert.deepStrictEqual(site.beacons.filter((b) => b.kind === 'key' && b.data.ctrl && ['=', '-', '0'].includes(b.data.key)), []);

  const from = site.beacons.length;
  x('xdotool', 'key', 'ctrl+a');
  await site.waitForBeacon((b) => b.kind === 'key' && b.data.key === 'a' && b.data.ctrl, 30000, from);
});

test('a command reaches the dispatcher through the real bridge', async () => {
  const from = site.beacons.length;
  site.steps.push({ invoke: ['window_control', { action: 'toggle_maximize' }] });
  const answer = await site.waitForBeacon((b) => b.kind === 'answer', 30000, from);
  assert.deepStrictEqual(answer.data.answer, { ok: true, value: { maximized: true, focused: true } });
  const next = site.beacons.length;
  site.steps.push({ invoke: ['window_control', { action: 'toggle_maximize' }] });
  const again = await site.waitForBeacon((b) => b.kind === 'answer', 30000, next);
  assert.strictEqual(again.data.answer.value.maximized, false);
});

test('frames get neither the init object nor the invoke function', async () => {
  const from = other.beacons.length;
  site.steps.push({ frame: `http://127.0.0.1:${OTHER_PORT}/frame` });
  const frame = await other.waitForBeacon((b) => b.kind === 'frame', 30000, from);
  assert.strictEqual(frame.data.desktop, 'undefined');
  assert.strictEqual(frame.data.invoke, 'undefined');
  assert.strictEqual(frame.data.transport, false);
});

// The window shows the site's app pages only: a page of another port or host goes to the
// desktop's default handler and the site's page stays. (Such a page reached in a frame gets no
// bridge at all, see above.)
for (const [label, target] of [
  ['another port', `http://127.0.0.1:${OTHER_PORT}/channels/@me`],
  ['another host', `http://localhost:${SITE_PORT}/channels/@me`],
]) {
  test(`a page on ${label} opens outside and the window stays on the site`, async () => {
    const otherLoads = other.beacons.length;
    site.steps.push({ navigate: target });
    await handler.handedOver(target, 'the default handler');
    // The site's page is still the one that answers.
    const from = site.beacons.length;
    site.steps.push({ invoke: ['window_control', { action: 'state' }] });
    const answer = await site.waitForBeacon((b) => b.kind === 'answer', 30000, from);
    assert.strictEqual(answer.href, START);
    assert.strictEqual(answer.data.answer.ok, true);
    assert.strictEqual(other.beacons.slice(otherLoads).filter((b) => b.kind === 'load').length, 0);
  });
}

function geometry() {
  const out = x('xdotool', 'getwindowgeometry', '--shell', win);
  const g = {};
  for (const line of out.split('\n')) { const [k, v] = line.split('='); g[k] = Number(v); }
  return g;
}

// Presses at `from`, moves to `to` and holds the button there until `changed(geometry)`: the
// press reaches the window manager as a system move or resize only after the client (and, from
// the title bar, the page) has handled it, which a busy machine can make later than any pause.
// The manager follows the pointer from where it was pressed, so moves after that still count.
async function mouseDrag(from, to, what, changed) {
  x('xdotool', 'mousemove', '--sync', String(from[0]), String(from[1]));
  await sleep(200);
  x('xdotool', 'mousedown', '1');
  try {
    for (let i = 1; i <= 10; i++) {
      const px = Math.round(from[0] + ((to[0] - from[0]) * i) / 10);
      const py = Math.round(from[1] + ((to[1] - from[1]) * i) / 10);
      x('xdotool', 'mousemove', String(px), String(py));
      await sleep(50);
    }
    let nudge = 0;
    await until(what, () => {
      // A pixel aside and back: a motion for a move or resize that began after the last one.
      nudge ^= 1;
      x('xdotool', 'mousemove', '--sync', String(to[0] + nudge), String(to[1]));
      return changed(geometry());
    }, 30000);
    x('xdotool', 'mousemove', '--sync', String(to[0]), String(to[1]));
  } finally {
    x('xdotool', 'mouseup', '1');
  }
}

test('the frameless window resizes from its edge and moves from the page\'s title bar', async () => {
  await focusClient();
  const start = geometry();
  // The right edge, inside the window: a system resize, narrower but not below the minimum.
  await mouseDrag([start.X + start.WIDTH - 2, start.Y + 400], [start.X + start.WIDTH - 600, start.Y + 400], 'resize',
    (g) => g.WIDTH < start.WIDTH);
  const resized = await until('resize', () => { const g = geometry(); return g.WIDTH < start.WIDTH ? g : null; });
  assert.ok(resized.WIDTH >= 940, `width ${resized.WIDTH}`);
  assert.strictEqual(resized.HEIGHT, start.HEIGHT);
  // A press in the page's title bar asks for window_control "drag": a system move.
  await mouseDrag([resized.X + 300, resized.Y + 20], [resized.X + 500, resized.Y + 120], 'move',
    (g) => g.X !== resized.X);
  const moved = await until('move', () => { const g = geometry(); return g.X !== resized.X ? g : null; });
  assert.ok(moved.X > resized.X && moved.Y > resized.Y, JSON.stringify({ resized, moved }));
  assert.strictEqual(moved.WIDTH, resized.WIDTH);
});

test('closing the window with minimize-to-tray off ends the process with code 0', async () => {
  const from = site.beacons.length;
  site.steps.push({ invoke: ['set_minimize_to_tray', { on: false }] });
  await site.waitForBeacon((b) => b.kind === 'answer', 30000, from);
  const code = new Promise((resolve) => client.once('exit', (c, signal) => resolve({ code: c, signal })));
  site.steps.push({ invoke: ['window_control', { action: 'close' }] });
  assert.deepStrictEqual(await Promise.race([code, sleep(60000).then(() => 'still running')]), { code: 0, signal: null });
});

test('with --autostart and minimize-to-tray on, the window loads the site hidden', async () => {
  const from = site.beacons.length;
  const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, minimizeToTray: true }));
  client = launch(['--autostart']);
  await site.waitForBeacon((b) => b.kind === 'load', 45000, from);
  let visible = '';
  try { visible = x('xdotool', 'search', '--onlyvisible', '--class', 'palvorn'); } catch (e) { /* none found */ }
  assert.strictEqual(visible, '');
}, { launches: true });

let log;
function launch(args) {
  const child = spawn(process.argv[2], args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${DEBUG_PORT}` },
  });
  child.stdout.pipe(log, { end: false });
  child.stderr.pipe(log, { end: false });
  return child;
}

async function main() {
  log = fs.createWriteStream(path.join(process.env.HOME, 'client.log'));
  handler = installRecordingHandler();
  client = launch([]);

  const failed = await driver.runTests(tests, (t) => {
    if (!t.launches && (client.exitCode !== null || client.signalCode !== null)) {
      throw new Error(`client exited: ${client.exitCode ?? client.signalCode}`);
    }
  });
  if (failed) {
    try { console.log(fs.readFileSync(path.join(process.env.HOME, 'client.log'), 'utf8').slice(-4000)); } catch (e) {}
  }
  if (client.exitCode === null && client.signalCode === null) {
    client.kill('SIGTERM');
    await new Promise((r) => client.once('exit', r));
  }
  if (site) await site.close();
  if (other) await other.close();
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
