// Drives the real client in a private X display (openbox, no tray host):
//   - SIGTERM takes the normal exit path: the placement file is written and the exit code is 0;
//   - a second start raises and focuses the running window although another window has the focus;
//   - with no tray host, closing the window minimizes it and a hidden start starts minimized;
//   - a hidden start waits for a tray watcher that answers late and stays in the tray, and one
//     whose watcher never answers ends minimized;
//   - on the display's software OpenGL (Xvfb's) the window's scene is drawn in software, unless
//     the user chose a scene backend.
//   node startup_test.js <client> <slow_tray_watcher>
'use strict';
const assert = require('assert');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { sleep, x, until, runTests } = require('../fixtures/site/driver.js');

const client = process.argv[2];
const slowTrayWatcher = process.argv[3];
const configFolder = path.join(process.env.XDG_CONFIG_HOME, 'com.velmora.desktop');
const placementFile = path.join(configFolder, '.window-state.json');

let log;
// `child.output`: what it printed so far.
function launch(args = [], env = {}) {
  const child = spawn(client, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  child.output = '';
  for (const stream of [child.stdout, child.stderr]) {
    stream.on('data', (d) => { child.output += d; });
    stream.pipe(log, { end: false });
  }
  child.ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

// Waits for the process to end; "still running" when it does not within `ms`.
const ended = (child, ms) => Promise.race([child.ended, sleep(ms).then(() => 'still running')]);

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGKILL');
  await child.ended;
}

const tryX = (...args) => { try { return x(...args); } catch (e) { return ''; } };

// The client's managed top-level window (the one the window manager gave a WM_STATE).
function clientWindow() {
  for (const id of tryX('xdotool', 'search', '--class', 'palvorn').split('\n').filter(Boolean)) {
    if (tryX('xprop', '-id', id, 'WM_NAME') === 'WM_NAME(STRING) = "Palvorn"' &&
        tryX('xprop', '-id', id, 'WM_STATE').includes('window state')) return id;
  }
  return null;
}

const wmState = (id) => (tryX('xprop', '-id', id, 'WM_STATE').match(/window state: (\w+)/) || [])[1];
const activeWindow = () => {
  const m = tryX('xprop', '-root', '_NET_ACTIVE_WINDOW').match(/window id # (0x[0-9a-f]+)/);
  return m ? Number(m[1]) : 0;
};

// Before a test starts its client: the window manager has let go of every window of the tests
// before. The X server hands a new client the window ids of one that just left, and openbox, still
// busy with the old window of that id, can take the new one for it (seen with the capture suite's
// window helper).
const clientList = () => tryX('xprop', '-root', '_NET_CLIENT_LIST').match(/0x[0-9a-f]+/g) || [];
const earlierWindowsGone = () => until('the window manager to let go of earlier windows',
  () => clientList().length === 0, 30000);

// The window manager maps and decorates at its own pace; these bound a hang, not a speed.
const MAP_TIMEOUT = 60000;

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

// What the toolkit reports of its scene while the client shows its window: the scene backend it
// loads (a debug line of its own) or the OpenGL context its hardware scene creates (QSG_INFO).
async function sceneReport(env) {
  // A window left minimized by an earlier test would come back minimized, and draw nothing.
  fs.rmSync(placementFile, { force: true });
  await earlierWindowsGone();
  const c = launch([], { QSG_INFO: '1', QT_LOGGING_RULES: 'qt.scenegraph.general.debug=true', ...env });
  try {
    await until('the window', () => {
      const id = clientWindow();
      return id && wmState(id) === 'Normal' ? id : null;
    }, MAP_TIMEOUT);
    // The web view's scene starts with the page's first frame, after the window is shown.
    await until('the scene started', () => /Loading backend software|qt\.rhi\.general: Created OpenGL context/.test(c.output), MAP_TIMEOUT);
    return c.output;
  } catch (e) {
    const id = clientWindow();
    e.message += `; window ${id} in state ${id && wmState(id)}, client ${c.exitCode === null ? 'running' : `ended ${c.exitCode}`}; its output:\n${c.output.slice(-3000)}`;
    throw e;
  } finally {
    await stop(c);
  }
}

// First: a close typed for another test's window may still reach a later client's window when the
// window manager is slow, and a window closed without a tray host is minimized, drawing nothing.
test('on a software OpenGL the scene is drawn in software; a backend the user chose stands', async () => {
  // Xvfb has no GPU: its OpenGL is Mesa's software rasterizer.
  const auto = await sceneReport({});
  assert.match(auto, /Loading backend software/, auto.slice(-2000));
  assert.doesNotMatch(auto, /qt\.rhi\.general: Created OpenGL context/, auto.slice(-2000));
  const chosen = await sceneReport({ QT_QUICK_BACKEND: 'rhi' });
  assert.doesNotMatch(chosen, /Loading backend software/, chosen.slice(-2000));
  assert.match(chosen, /qt\.rhi\.general: Created OpenGL context/, chosen.slice(-2000));
});

test('SIGTERM ends the client through the normal exit: placement written, exit code 0', async () => {
  fs.rmSync(placementFile, { force: true });
  await earlierWindowsGone();
  const c = launch();
  try {
    await until('the window', () => {
      const id = clientWindow();
      return id && wmState(id) === 'Normal' ? id : null;
    }, MAP_TIMEOUT);
    c.kill('SIGTERM');
    assert.deepStrictEqual(await ended(c, 60000), { code: 0, signal: null });
    // There was no file before this run: the exit wrote it.
    const saved = JSON.parse(fs.readFileSync(placementFile, 'utf8'));
    assert.ok(saved.main && saved.main.width > 0 && saved.main.height > 0, JSON.stringify(saved));
  } finally {
    await stop(c);
  }
});

test('a second start raises and focuses the window while another window has the focus', async () => {
  await earlierWindowsGone();
  const c = launch();
  const other = spawn('xmessage', ['-geometry', '300x100+600+300', 'another program'], { stdio: 'ignore' });
  try {
    const win = Number(await until('the window', () => {
      const id = clientWindow();
      return id && wmState(id) === 'Normal' ? id : null;
    }, MAP_TIMEOUT));
    const otherWin = Number(await until('the other window', () => tryX('xdotool', 'search', '--onlyvisible', '--class', 'xmessage').split('\n')[0], MAP_TIMEOUT));
    // The client's own first activation has settled before the other window takes the focus.
    await until('the client window active at start', () => activeWindow() === win, MAP_TIMEOUT);
    // The user works in the other window: it is active, and the last input went to it.
    x('xdotool', 'windowactivate', '--sync', String(otherWin));
    x('xdotool', 'mousemove', '--window', String(otherWin), '20', '20', 'click', '1');
    await until('the other window active', () => activeWindow() === otherWin, MAP_TIMEOUT);
    await sleep(1000);
    assert.strictEqual(activeWindow(), otherWin, 'the other window kept the focus');

    // The user keeps clicking in the other window while the second start hands over: a window
    // manager that prevents focus stealing refuses a program's own request now.
    const typing = spawn('sh', ['-c', `while :; do xdotool click 1; sleep 0.05; done`], { stdio: 'ignore' });
    try {
      // A second process starts and hands over (the guard's own wait is at most 10 s); on a busy
      // machine the start-up itself takes a while: these bound a hang, not a speed.
      const second = launch();
      assert.deepStrictEqual(await ended(second, 60000), { code: 0, signal: null });
      await until('the client window active', () => activeWindow() === win, 30000);
    } finally {
      typing.kill('SIGKILL');
    }
  } finally {
    other.kill('SIGKILL');
    await stop(c);
  }
});

test('without a tray host, closing minimizes the window and the client keeps running', async () => {
  await earlierWindowsGone();
  const c = launch();
  try {
    const win = await until('the window', () => {
      const id = clientWindow();
      return id && wmState(id) === 'Normal' ? id : null;
    }, MAP_TIMEOUT);
    // The window manager's own close (Alt+F4 in openbox): a close request to the client. xdotool
    // types real keys only while the window has the focus (otherwise it sends the window events
    // the window manager never sees), and on a busy machine the activation may not have settled
    // yet: then the keys are typed again. A window once minimized is never activated again here.
    let minimized = false;
    for (let attempt = 0; attempt < 5 && !minimized; ++attempt) {
      x('xdotool', 'windowactivate', '--sync', win);
      await sleep(300);
      x('xdotool', 'key', '--window', win, 'alt+F4');
      minimized = await until('the window minimized', () => wmState(win) === 'Iconic', 3000).catch(() => false);
    }
    assert.ok(minimized, 'the window was not minimized by the window manager\'s close');
    assert.strictEqual(c.exitCode, null);
    c.kill('SIGTERM');
    assert.deepStrictEqual(await ended(c, 60000), { code: 0, signal: null });
  } finally {
    await stop(c);
  }
});

test('without a tray host, --autostart starts minimized instead of hidden', async () => {
  await earlierWindowsGone();
  const c = launch(['--autostart']);
  try {
    await until('a minimized window', () => {
      const id = clientWindow();
      return id && wmState(id) === 'Iconic' ? id : null;
    }, MAP_TIMEOUT);
    c.kill('SIGTERM');
    assert.deepStrictEqual(await ended(c, 60000), { code: 0, signal: null });
  } finally {
    await stop(c);
  }
});

// The status-notifier watcher of a panel that is still starting, answering each call after
// `delay` ('never': not at all). Resolves once it owns its name; `watcher.output` collects what
// it prints, a line "item <service>" for each tray icon that registers with it.
async function startWatcher(delay) {
  const watcher = spawn(slowTrayWatcher, [String(delay)], { stdio: ['ignore', 'pipe', 'pipe'] });
  watcher.stderr.pipe(log, { end: false });
  watcher.output = '';
  watcher.stdout.on('data', (d) => { watcher.output += d; });
  watcher.ended = new Promise((resolve) => watcher.once('exit', (code, signal) => resolve({ code, signal })));
  await until('the tray watcher on the bus', () => watcher.output.includes('ready\n') || watcher.exitCode !== null,
    30000);
  assert.ok(watcher.output.includes('ready\n'), `the tray watcher ended: ${watcher.exitCode}`);
  return watcher;
}

async function stopWatcher(watcher) {
  if (watcher.exitCode !== null || watcher.signalCode !== null) return;
  watcher.kill('SIGKILL');
  await watcher.ended;
}

// The longest a hidden start waits for the tray decision before it shows the window minimized.
const DECISION_BOUND = 5000;

// Runs `body(c, watcher, launched)` on the client started (at `launched`) with `args` beside a
// stand-in tray watcher that answers after `delay`; then SIGTERM must end the client cleanly,
// whatever the watcher holds.
async function withTrayWatcher(delay, args, body) {
  await earlierWindowsGone();
  const watcher = await startWatcher(delay);
  const launched = Date.now();
  const c = launch(args);
  try {
    await body(c, watcher, launched);
    c.kill('SIGTERM');
    assert.deepStrictEqual(await ended(c, 60000), { code: 0, signal: null });
  } finally {
    await stop(c);
    await stopWatcher(watcher);
  }
}

// The client's window once the window manager shows it normally.
function normalWindow() {
  const id = clientWindow();
  return id && wmState(id) === 'Normal' ? id : null;
}

test('a hidden start waits for a tray watcher that answers after a second and stays in the tray', async () => {
  await withTrayWatcher(1000, ['--autostart'], async (c, watcher, launched) => {
    // Every look at the display until the click: the window is never shown. A starved machine
    // may take the decision past the client's bound, and a window minimized meanwhile is then
    // right; so each state seen is kept, and judged once the decision's time is known.
    const seen = new Set();
    const look = () => {
      const id = clientWindow();
      if (!id) return;
      const state = wmState(id);
      seen.add(state);
      assert.notStrictEqual(state, 'Normal', 'the hidden start showed its window');
    };
    const item = (await until('the tray icon registered with the watcher', () => {
      look();
      assert.strictEqual(c.exitCode, null, 'the client ended');
      return (watcher.output.match(/^item (\S+)$/m) || [])[1];
    }, MAP_TIMEOUT));
    // The icon comes after the decision, and the client's bound began after the launch: an icon
    // seen within the bound of the launch proves the decision came in time, and then the window
    // must never be mapped, also past the bound.
    const inTime = Date.now() - launched < DECISION_BOUND;
    const end = Date.now() + DECISION_BOUND + 2000;
    while (Date.now() < end) {
      look();
      await sleep(100);
    }
    if (inTime) {
      assert.deepStrictEqual([...seen], [], 'the hidden start mapped its window');
    } else {
      console.log(`# the tray decision came past the bound; window states seen: ${[...seen].join(',') || 'none'}`);
    }
    // The icon brings the hidden window back: a click on it (as the panel sends it).
    const slash = item.indexOf('/');
    const [service, objectPath] = slash > 0 ? [item.slice(0, slash), item.slice(slash)] : [item, '/StatusNotifierItem'];
    x('dbus-send', '--session', '--type=method_call', `--dest=${service}`, objectPath,
      'org.kde.StatusNotifierItem.Activate', 'int32:0', 'int32:0');
    await until('the window shown from the tray icon', normalWindow, MAP_TIMEOUT);
  });
});

// A close is answered from what the bus already said about the tray: asking the late watcher
// again for each one held the event loop a few seconds per close, and a burst of them kept it
// (and so an exit asked for meanwhile) busy for minutes.
test('closes while the tray watcher answers late hide the window, and SIGTERM still ends the client', async () => {
  await withTrayWatcher(1000, [], async (c, watcher) => {
    await until('the tray icon registered with the watcher', () => /^item /m.test(watcher.output), MAP_TIMEOUT);
    const win = await until('the window', normalWindow, MAP_TIMEOUT);
    // The window manager's close, typed as a user in a hurry does: real keys reach openbox only
    // while the window has the focus, so each burst follows an activation.
    let hidden = false;
    for (let attempt = 0; attempt < 5 && !hidden; ++attempt) {
      x('xdotool', 'windowactivate', '--sync', win);
      await sleep(300);
      x('xdotool', 'key', '--delay', '20', ...Array(40).fill('alt+F4'));
      hidden = await until('the window hidden', () => wmState(win) !== 'Normal', 3000).catch(() => false);
    }
    assert.ok(hidden, 'the window was not hidden by the window manager\'s close');
    assert.strictEqual(c.exitCode, null, 'a close with a tray ended the client');
  });
});

// The tray decision is still held by the watcher when the client is ended: the exit does not wait
// for it.
test('a hidden start whose tray watcher never answers ends as a minimized window', async () => {
  await withTrayWatcher('never', ['--autostart'], async () => {
    await until('a minimized window', () => {
      const id = clientWindow();
      assert.ok(!id || wmState(id) !== 'Normal', 'the hidden start showed its window');
      return id && wmState(id) === 'Iconic' ? id : null;
    }, MAP_TIMEOUT);
  });
});

// A display that takes the connection and then never answers, answers with bytes that are no X11
// greeting, or greets like a server and answers no request: start-up ends within its bound, with
// the display named, and exit code 1. Each fake listens on loopback as display 127.0.0.1:N.
test('a display that never answers or answers garbage ends start-up with its reason and exit code 1', async () => {
  const net = require('net');
  // An X11 success greeting whose lists (one screen, no depths) fit the length it gives.
  const greeting = Buffer.alloc(8 + 4 * 20);
  greeting.writeUInt8(1, 0);  // success
  greeting.writeUInt16LE(11, 2);  // protocol 11.0
  greeting.writeUInt16LE(20, 6);  // 20 words follow: 40 bytes of fixed part and one 40-byte screen
  greeting.writeUInt16LE(65535, 8 + 18);  // the longest request it takes
  greeting.writeUInt8(1, 8 + 20);  // one screen
  const cases = [
    { name: 'silent', display: 77, serve: () => {}, reason: 'no answer in 5 s' },
    // Taken by xcb for the start of a greeting whose length never arrives.
    { name: 'garbage', display: 78, serve: (s) => s.write('HTTP/1.1 400 Bad Request\r\n\r\n'), reason: 'no answer in 5 s' },
    // A greeting whose lists do not fit the length it gives.
    { name: 'a greeting that does not add up', display: 79,
      serve: (s) => { const g = Buffer.from(greeting); g.writeUInt8(9, 8 + 20); s.write(g); },
      reason: 'the answer is not an X server\'s' },
    // A sound greeting, then silence: no request is ever answered.
    { name: 'a greeting, then silence', display: 80, serve: (s) => s.write(greeting), reason: 'no answer in 5 s' },
  ];
  for (const c of cases) {
    const sockets = [];
    // As an X server does, each answers once the client's own greeting has come.
    const server = net.createServer((s) => {
      sockets.push(s);
      s.on('error', () => {});
      s.once('data', () => c.serve(s));
    });
    await new Promise((resolve) => server.listen(6000 + c.display, '127.0.0.1', resolve));
    const started = Date.now();
    const child = launch([], { DISPLAY: `127.0.0.1:${c.display}` });
    try {
      // 5 s is the bound; the rest is a loaded machine's start-up before the check.
      const end = await ended(child, 30000);
      assert.deepStrictEqual(end, { code: 1, signal: null }, `${c.name}: ${child.output.slice(-2000)}`);
      assert.ok(child.output.includes(`error while starting Palvorn: cannot open the display 127.0.0.1:${
        c.display}: ${c.reason}\n`), `${c.name}: ${child.output.slice(-2000)}`);
      assert.ok(sockets.length >= 1, `${c.name}: the client never connected`);
      console.log(`  ${c.name}: ended after ${Date.now() - started} ms`);
    } finally {
      await stop(child);
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    }
  }
});

async function main() {
  log = fs.createWriteStream(path.join(process.env.HOME, 'client.log'));
  const failed = await runTests(tests);
  if (failed) {
    try { console.log(fs.readFileSync(path.join(process.env.HOME, 'client.log'), 'utf8').slice(-4000)); } catch (e) {}
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
