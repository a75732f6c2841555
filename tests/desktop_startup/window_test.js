// The window as a user meets it in the first minute, on an openbox screen of the size in
// PALVORN_SCREEN (the client shows its loading page; nothing listens on its site):
//   - the first start fits the window into the work area and centres it exactly, and that is what
//     the placement file keeps;
//   - the window offers every icon size the program carries;
//   - on the page's title bar a click leaves the window where it is, a press-and-drag moves it as
//     far as the pointer went, a double click toggles maximize;
//   - a page call with a 50 MB argument is refused without freezing the window's repaints.
//   node window_test.js <client> <repaint_times>
'use strict';
const assert = require('assert');
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const WebSocket = require('ws');
const { sleep, x, until, debugTargets, runTests } = require('../fixtures/site/driver.js');

const [client, repaintTimes] = process.argv.slice(2);
const SCREEN = process.env.PALVORN_SCREEN;
// One port per screen size: the three suites may run side by side.
const DEBUG_PORT = { '1920x1080': 27971, '1280x800': 27972, '1366x768': 27973 }[SCREEN] || 27974;
const configFolder = path.join(process.env.XDG_CONFIG_HOME, 'com.velmora.desktop');
const placementFile = path.join(configFolder, '.window-state.json');
const MAP_TIMEOUT = 120000;  // bounds a hang, not a speed: a first start on a starved machine

let log;
function launch() {
  const child = spawn(client, [], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${DEBUG_PORT}` },
  });
  for (const stream of [child.stdout, child.stderr]) stream.pipe(log, { end: false });
  child.ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGKILL');
  await child.ended;
}

const tryX = (...args) => { try { return x(...args); } catch (e) { return ''; } };

function clientWindow() {
  for (const id of tryX('xdotool', 'search', '--class', 'palvorn').split('\n').filter(Boolean)) {
    if (tryX('xprop', '-id', id, 'WM_NAME') === 'WM_NAME(STRING) = "Palvorn"' &&
        tryX('xprop', '-id', id, 'WM_STATE').includes('window state: Normal')) return id;
  }
  return null;
}

function geometry(win) {
  const g = {};
  for (const line of x('xdotool', 'getwindowgeometry', '--shell', win).split('\n')) {
    const [k, v] = line.split('=');
    g[k] = Number(v);
  }
  return { x: g.X, y: g.Y, width: g.WIDTH, height: g.HEIGHT };
}

function workArea() {
  const [ax, ay, aw, ah] = x('xprop', '-root', '_NET_WORKAREA').split('=')[1].split(',').map((s) => Number(s.trim()));
  return { x: ax, y: ay, width: aw, height: ah };
}

const maximized = (win) => x('xprop', '-id', win, '_NET_WM_STATE').includes('_NET_WM_STATE_MAXIMIZED_HORZ');

// Evaluates `expression` in the window's page, waiting for a promise it gives.
async function evaluate(expression) {
  const page = (await debugTargets(DEBUG_PORT)).find((t) => t.type === 'page');
  if (!page) throw new Error('no page to debug');
  const ws = new WebSocket(page.webSocketDebuggerUrl, { maxPayload: 256 * 1024 * 1024 });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  try {
    const reply = new Promise((resolve) => ws.on('message', (m) => {
      const msg = JSON.parse(m);
      if (msg.id === 1) resolve(msg);
    }));
    ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true, awaitPromise: true } }));
    const msg = await reply;
    if (msg.result && msg.result.exceptionDetails) throw new Error(JSON.stringify(msg.result.exceptionDetails));
    return msg.result && msg.result.result && msg.result.result.value;
  } finally {
    ws.close();
  }
}

// The client up with its loading page drawn and its bridge answering.
async function start() {
  const c = launch();
  try {
    const win = await until('the window', clientWindow, MAP_TIMEOUT);
    await until('the loading page and its bridge', async () => {
      try {
        return await evaluate(`document.readyState === 'complete' && !!document.querySelector('.titlebar .drag') &&
          window.__VELMORA_INVOKE__('window_control', { action: 'state' }).then(() => true)`);
      } catch (e) {
        return false;
      }
    }, MAP_TIMEOUT);
    return { c, win };
  } catch (e) {
    await stop(c);
    throw e;
  }
}

const BUILT_IN = { width: 1280, height: 800 };
const MINIMUM = { width: 940, height: 500 };
// What the first start must give on each test screen (openbox reserves nothing of it).
const EXPECTED = {
  '1920x1080': { x: 320, y: 140, width: 1280, height: 800 },
  '1280x800': { x: 0, y: 0, width: 1280, height: 800 },
  '1366x768': { x: 43, y: 0, width: 1280, height: 768 },
};

const tests = [];
const test = (name, fn, screens) => {
  if (!screens || screens.includes(SCREEN)) tests.push({ name: `${SCREEN}: ${name}`, fn });
};

test('the first start fits the window into the work area, centred, and the placement file keeps that', async () => {
  fs.rmSync(placementFile, { force: true });
  const { c, win } = await start();
  try {
    const area = workArea();
    const g = geometry(win);
    const width = Math.max(Math.min(BUILT_IN.width, area.width), MINIMUM.width);
    const height = Math.max(Math.min(BUILT_IN.height, area.height), MINIMUM.height);
    const want = { x: area.x + Math.floor((area.width - width) / 2), y: area.y + Math.floor((area.height - height) / 2), width, height };
    assert.deepStrictEqual(g, want, JSON.stringify({ area }));
    if (EXPECTED[SCREEN]) assert.deepStrictEqual(g, EXPECTED[SCREEN]);
    // The page's title bar and its buttons (the right end of it) lie inside the work area.
    assert.ok(g.y >= area.y && g.x >= area.x && g.x + g.width <= area.x + area.width, JSON.stringify({ g, area }));
    c.kill('SIGTERM');
    assert.deepStrictEqual(await c.ended, { code: 0, signal: null });
    const saved = JSON.parse(fs.readFileSync(placementFile, 'utf8')).main;
    assert.deepStrictEqual({ x: saved.x, y: saved.y, width: saved.width, height: saved.height }, want);
  } finally {
    await stop(c);
  }
});

// The rest share one client, on a screen with room around the window.
let shared;
const ROOMY = ['1920x1080'];

test('the window offers every icon size the program carries', async () => {
  fs.rmSync(placementFile, { force: true });
  shared = await start();
  // xprop draws each icon as text: megabytes for the largest.
  const icon = execFileSync('xprop', ['-len', String(1 << 24), '-id', shared.win, '_NET_WM_ICON'], { encoding: 'utf8', maxBuffer: 1 << 28 });
  const sizes = [...icon.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
  assert.deepStrictEqual(sizes.sort(), ['128x128', '256x256', '32x32']);
}, ROOMY);

// A point on the loading page's drag area: its title bar left of the window buttons.
const dragPoint = (g) => [g.x + 200, g.y + 16];

async function pointerPath(from, to, steps = 10) {
  for (let i = 1; i <= steps; i++) {
    x('xdotool', 'mousemove', String(Math.round(from[0] + ((to[0] - from[0]) * i) / steps)),
      String(Math.round(from[1] + ((to[1] - from[1]) * i) / steps)));
    await sleep(40);
  }
}

test('a click on the title bar leaves the window where it was', async () => {
  const { win } = shared;
  const before = geometry(win);
  const at = dragPoint(before);
  x('xdotool', 'mousemove', '--sync', String(at[0]), String(at[1]));
  await sleep(200);
  x('xdotool', 'click', '1');
  // The page's drag request arrives after the release.
  await sleep(700);
  await pointerPath(at, [at[0] + 250, at[1] + 180]);
  await sleep(700);
  const after = geometry(win);
  // A window glued to the pointer would be let go by the next click.
  x('xdotool', 'click', '1');
  assert.deepStrictEqual(after, before);
  await sleep(300);
  assert.deepStrictEqual(geometry(win), before);
}, ROOMY);

for (const [label, pause] of [['after a pause', 400], ['at once', 0]]) {
  test(`a press-and-drag (moving ${label}) moves the window exactly as far as the pointer`, async () => {
    const { win } = shared;
    const before = geometry(win);
    const at = dragPoint(before);
    x('xdotool', 'mousemove', '--sync', String(at[0]), String(at[1]));
    await sleep(200);
    x('xdotool', 'mousedown', '1');
    const end = [at[0] + 100, at[1] + 50];
    const want = { ...before, x: before.x + 100, y: before.y + 50 };
    let moved;
    try {
      await sleep(pause);
      await pointerPath(at, end);
      // Held until the window has followed the pointer: the page's drag request may come after
      // any fixed pause on a busy machine, and a release before it makes the press a click. A
      // pixel aside and back gives a move that began after the last step a motion to follow;
      // the window manager moves by how far the pointer is from the press.
      let nudge = 0;
      moved = await until('the window moved', () => {
        nudge ^= 1;
        x('xdotool', 'mousemove', '--sync', String(end[0] + nudge), String(end[1]));
        const g = geometry(win);
        return g.x !== before.x ? g : null;
      }, MAP_TIMEOUT);
      x('xdotool', 'mousemove', '--sync', String(end[0]), String(end[1]));
      await until('the window where the pointer went', () => {
        const g = geometry(win);
        return g.x === want.x && g.y === want.y;
      }, 10000).catch(() => {});  // the assertion below tells what it is instead
    } finally {
      x('xdotool', 'mouseup', '1');
    }
    await sleep(500);
    assert.deepStrictEqual(geometry(win), want, JSON.stringify(moved));
    // Let go: moving on leaves it there, and the page sees the button up.
    await evaluate(`window.probeButtons = []; addEventListener('mousemove', (e) => probeButtons.push(e.buttons)); true`);
    await pointerPath(end, [at[0] + 300, at[1] + 200]);
    // The moves reach the page through the client and its renderer, in their own time.
    const buttons = await until('the page seeing the pointer move', async () => {
      const seen = await evaluate('probeButtons');
      return seen.length > 0 ? seen : null;
    }, MAP_TIMEOUT);
    assert.deepStrictEqual(geometry(win), want);
    assert.ok(buttons.every((b) => b === 0), JSON.stringify(buttons));
  }, ROOMY);
}

test('a double click on the title bar toggles maximize', async () => {
  const { win } = shared;
  for (const want of [true, false]) {
    const at = dragPoint(geometry(win));
    x('xdotool', 'mousemove', '--sync', String(at[0]), String(at[1]));
    await sleep(300);
    x('xdotool', 'click', '--repeat', '2', '--delay', '80', '1');
    await until(want ? 'maximized' : 'restored', () => maximized(win) === want, MAP_TIMEOUT);
    await sleep(700);
  }
}, ROOMY);

test('a call with a 50 MB argument is refused while the window keeps repainting', async () => {
  const { win } = shared;
  // Something that repaints every frame, drawn by the page's compositor.
  await evaluate(`(() => {
    const style = document.createElement('style');
    style.textContent = '@keyframes probe-spin { to { transform: rotate(360deg); } }' +
      '#probe { position: fixed; left: 300px; top: 200px; width: 160px; height: 160px; background: #d33;' +
      ' animation: probe-spin 0.8s linear infinite; z-index: 100000; }';
    document.head.appendChild(style);
    const probe = document.createElement('div');
    probe.id = 'probe';
    document.body.appendChild(probe);
    window.probeBig = 'x'.repeat(50 * 1024 * 1024);
    return true;
  })()`);
  const watcher = spawn(repaintTimes, [String(Number(win)), '120000'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const times = [];
  const ready = new Promise((resolve) => {
    readline.createInterface({ input: watcher.stdout }).on('line', (line) => {
      if (line === 'ready') resolve();
      else times.push(Number(line));
    });
  });
  const done = new Promise((resolve) => watcher.once('exit', resolve));
  try {
    await ready;
    // The probe's repaints come at the machine's pace: wait for enough of them to know it.
    await until('the probe repainting the window', () => times.length >= 10, MAP_TIMEOUT);
    await sleep(1500);
    const from = Date.now();
    const answer = await evaluate(`window.__VELMORA_INVOKE__('app_zoom', { step: window.probeBig })
      .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }))`);
    const to = Date.now();
    await sleep(1000);
    watcher.stdin.end();
    await done;
    assert.deepStrictEqual(answer, { ok: false, e: 'invalid args `args` for command `app_zoom`: larger than 1048576 bytes' });
    const longestGap = (seen) => {
      let gap = 0;
      for (let i = 1; i < seen.length; i++) gap = Math.max(gap, seen[i] - seen[i - 1]);
      return gap;
    };
    const gap = longestGap([from, ...times.filter((t) => t > from && t < to + 500), to + 500]);
    // The same measure over the 1.5 s before the call: how evenly this machine repaints now.
    const usual = longestGap([from - 1500, ...times.filter((t) => t > from - 1500 && t <= from), from]);
    console.log(`# refused in ${to - from} ms; longest repaint gap ${gap} ms; ${usual} ms in the 1.5 s before`);
    // The message once froze it for seconds. A machine busy enough to leave long gaps anyway
    // gets a bound in proportion; a freeze is far longer than either.
    const bound = Math.max(750, 3 * usual);
    assert.ok(gap < bound, `longest repaint gap ${gap} ms (bound ${bound} ms)`);
  } finally {
    watcher.kill('SIGKILL');
  }
}, ROOMY);

async function main() {
  log = fs.createWriteStream(path.join(process.env.HOME, 'client.log'));
  const failed = await runTests(tests);
  if (shared) await stop(shared.c);
  if (failed) {
    try { console.log(fs.readFileSync(path.join(process.env.HOME, 'client.log'), 'utf8').slice(-4000)); } catch (e) {}
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
