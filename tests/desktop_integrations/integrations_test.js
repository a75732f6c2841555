// Drives the real client (built for the fixture site on 127.0.0.1) through its invoke bridge for
// what it does with the desktop around it: push-to-talk from real key and button input while the
// window is focused, behind another window and hidden to the tray; notifications shown by a real
// notification server (dunst) and clicked with the real pointer; downloads from a link of the
// page into the session's download folder, revealed in a file manager on the bus; the share
// picker's listing of screens and windows.
//   node integrations_test.js CLIENT KEY_WINDOW TEST_WINDOW FILE_MANAGER [sound|wayland]
// Without a mode the whole suite runs on a bus that starts nothing on demand and with no sound
// server; "sound" runs only the listing, inside a private PipeWire session, for "audio" true;
// "wayland" starts the client as a Wayland session names itself (it still draws through X).
'use strict';
const assert = require('assert');
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { startSite } = require('./site.js');
const driver = require('../fixtures/site/driver.js');
const { x, until } = driver;

const [CLIENT, KEY_WINDOW, TEST_WINDOW, FILE_MANAGER, MODE] = process.argv.slice(2);
const SITE_PORT = 27990;
const DEBUG_PORT = 27991;
const SITE = `http://127.0.0.1:${SITE_PORT}`;
const START = `${SITE}/channels/@me`;
const WITH_SOUND = MODE === 'sound';
const MODE_NAME = MODE || 'plain';

// Every wait below is for one local step: a command's round trip through the bridge and a
// beacon back over loopback, an X request, a bus call or a small local download. Each takes
// well under a second on a loaded 2-core machine; 30 s bounds a broken run, it is not a timing
// claim. The client's first page load also starts the web engine's processes, a few seconds
// when idle but far more when the machine is oversubscribed: 120 s.
const STEP_MS = 30000;
const START_MS = 120000;

let site, client, log;
const children = [];

function track(child) {
  children.push(child);
  child.ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

function launchClient() {
  const env = { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${DEBUG_PORT}` };
  // Without the sound run, nothing may point the client at a sound server outside the session.
  if (!WITH_SOUND) for (const k of ['PIPEWIRE_REMOTE', 'PIPEWIRE_RUNTIME_DIR', 'PULSE_SERVER']) delete env[k];
  if (MODE === 'wayland') env.XDG_SESSION_TYPE = 'wayland';
  const child = track(spawn(CLIENT, [], { stdio: ['ignore', 'pipe', 'pipe'], env }));
  child.stdout.pipe(log, { end: false });
  child.stderr.pipe(log, { end: false });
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
// The client's main window when it is shown: its visible window as large as the main window
// (the tray icon is a window of the client too).
function clientWindow() {
  let ids = [];
  try {
    ids = x('xdotool', 'search', '--onlyvisible', '--classname', 'palvorn_integrations_client').split('\n')
      .filter(Boolean);
  } catch (e) {
    return null;  // none shown
  }
  ids = ids.filter((id) => geometry(id).WIDTH >= 900);
  return ids.length ? ids[ids.length - 1] : null;
}

// Runs a command in the page through the bridge and answers {ok, value} or {ok:false, error}.
// The page sends the step back with its answer, so each answer is matched to its own call.
let stepSeq = 0;
async function invoke(command, args) {
  const seq = ++stepSeq;
  site.steps.push({ invoke: [command, args], seq });
  const beacon = await site.waitForBeacon((b) => b.kind === 'answer' && b.data.step.seq === seq, STEP_MS);
  return beacon.data.answer;
}
// The page's own record of the desktop events it received, in the order it received them (its
// beacons can reach the site out of order: each is a request of its own). Installed once the
// page has loaded; the suite never reloads it.
const recordEvents = () => driver.evaluateInPage(DEBUG_PORT, `(() => {
  window.__integrationEvents = [];
  window.addEventListener('velmora:desktop', (e) => window.__integrationEvents.push(e.detail));
  return true; })()`);
const recordedEvents = async () =>
  JSON.parse((await driver.evaluateInPage(DEBUG_PORT, 'JSON.stringify(window.__integrationEvents)')).value);
const eventMark = async () => (await recordedEvents()).length;
const desktopEvents = async (kind, mark) =>
  (await recordedEvents()).slice(mark).filter((e) => e.kind === kind).map((e) => e.data);
const waitForEvent = (kind, want, mark) => until(`the "${kind}" event ${JSON.stringify(want)}`, async () =>
  (await desktopEvents(kind, mark)).some((d) => JSON.stringify(d) === JSON.stringify(want)), STEP_MS);

async function hideToTray() {
  assert.deepStrictEqual(await invoke('set_minimize_to_tray', { on: true }), { ok: true, value: null });
  assert.strictEqual((await invoke('window_control', { action: 'close' })).ok, true);
  await until('the window hidden', () => !clientWindow(), STEP_MS);
}

// A plain X client that takes the focus and prints the keys and buttons it receives.
async function startKeyWindow() {
  const child = track(spawn(KEY_WINDOW, [], { stdio: ['pipe', 'pipe', 'inherit'] }));
  child.out = '';
  child.stdout.on('data', (c) => { child.out += c; });
  const ready = await until('the key window focused', () => /ready (\d+)/.exec(child.out), STEP_MS);
  child.id = ready[1];
  return child;
}
function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  return child.ended;
}

const tests = [];
const test = (name, fn, where = 'plain') => tests.push({ name, fn, where });

// --- before any server or download ---------------------------------------------------------

test('with no notification server on the bus show_notification answers false', async () => {
  assert.deepStrictEqual(await invoke('show_notification', { title: 't', body: 'b', href: '/x' }),
    { ok: true, value: false });
});

test('reveal_download before any download rejects with "no_download"', async () => {
  assert.deepStrictEqual(await invoke('reveal_download', {}), { ok: false, error: 'no_download' });
});

// --- push-to-talk --------------------------------------------------------------------------

const V = '55';  // the X keycode of the V key (evdev 47 + 8), as the key window reports it

test('push-to-talk: the bound key reaches the page while the window has the focus', async () => {
  assert.deepStrictEqual(await invoke('set_push_to_talk', { code: 'KeyV' }), { ok: true, value: null });
  x('xdotool', 'windowactivate', '--sync', await until('the window', clientWindow, STEP_MS));
  const from = await eventMark();
  // Held: several presses without a release, as auto-repeat sends them, then one release.
  x('xdotool', 'keydown', 'v', 'keydown', 'v', 'keydown', 'v', 'keyup', 'v');
  await waitForEvent('ptt', { code: 'KeyV', down: false }, from);
  // The unbound B key then the bound key once more: by the time its press is back, any
  // repeat of the held key would have been sent before it by the one event thread.
  const mark = await eventMark();
  x('xdotool', 'key', 'b', 'keydown', 'v');
  await waitForEvent('ptt', { code: 'KeyV', down: true }, mark);
  x('xdotool', 'keyup', 'v');
  await waitForEvent('ptt', { code: 'KeyV', down: false }, mark);
  const events = await desktopEvents('ptt', from);
  assert.deepStrictEqual(events, [
    { code: 'KeyV', down: true }, { code: 'KeyV', down: false },
    { code: 'KeyV', down: true }, { code: 'KeyV', down: false }]);
  // Members in the order the event names them.
  assert.deepStrictEqual(Object.keys(events[0]), ['code', 'down']);
});

test('push-to-talk: behind another window, the other window still gets every key', async () => {
  const other = await startKeyWindow();
  try {
    const from = await eventMark();
    x('xdotool', 'keydown', 'v');
    await waitForEvent('ptt', { code: 'KeyV', down: true }, from);
    x('xdotool', 'keyup', 'v');
    await waitForEvent('ptt', { code: 'KeyV', down: false }, from);
    await until('the key window got V', () => other.out.includes(`key press ${V}`) &&
      other.out.includes(`key release ${V}`), STEP_MS);
  } finally {
    await stopChild(other);
  }
});

test('push-to-talk: hidden to the tray, keys and side buttons still reach the page', async () => {
  await hideToTray();
  const other = await startKeyWindow();
  try {
    let from = await eventMark();
    x('xdotool', 'keydown', 'v');
    await waitForEvent('ptt', { code: 'KeyV', down: true }, from);
    x('xdotool', 'keyup', 'v');
    await waitForEvent('ptt', { code: 'KeyV', down: false }, from);

    // The second side button (X button 9); the first (8) does nothing.
    assert.deepStrictEqual(await invoke('set_push_to_talk', { code: 'Mouse4' }), { ok: true, value: null });
    from = await eventMark();
    x('xdotool', 'mousemove', '--window', other.id, '50', '50', 'mousedown', '8', 'mouseup', '8',
      'mousedown', '9');
    await waitForEvent('ptt', { code: 'Mouse4', down: true }, from);
    x('xdotool', 'mouseup', '9');
    await waitForEvent('ptt', { code: 'Mouse4', down: false }, from);
    assert.deepStrictEqual(await desktopEvents('ptt', from),
      [{ code: 'Mouse4', down: true }, { code: 'Mouse4', down: false }]);
    await until('the key window got both buttons', () => ['8', '9'].every((b) =>
      other.out.includes(`button press ${b}`) && other.out.includes(`button release ${b}`)), STEP_MS);
  } finally {
    await stopChild(other);
  }
  assert.strictEqual(clientWindow(), null, 'the window stayed hidden');
});

test('push-to-talk: "unsupported_key" keeps the binding; unbinding stops the events; rebinding releases',
  async () => {
  assert.deepStrictEqual(await invoke('set_push_to_talk', { code: 'KeyV' }), { ok: true, value: null });
  for (const code of ['F25', 'Keyv', 'Key-A', 'A'.repeat(33)]) {
    assert.deepStrictEqual(await invoke('set_push_to_talk', { code }), { ok: false, error: 'unsupported_key' }, code);
  }
  let from = await eventMark();
  x('xdotool', 'key', 'v');
  await waitForEvent('ptt', { code: 'KeyV', down: false }, from);

  assert.deepStrictEqual(await invoke('set_push_to_talk', { code: null }), { ok: true, value: null });
  from = await eventMark();
  x('xdotool', 'key', 'v');
  // A later binding's event marks the point by which a wrong one for V would have come.
  assert.deepStrictEqual(await invoke('set_push_to_talk', { code: 'KeyB' }), { ok: true, value: null });
  x('xdotool', 'key', 'b');
  await waitForEvent('ptt', { code: 'KeyB', down: false }, from);
  assert.deepStrictEqual(await desktopEvents('ptt', from),
    [{ code: 'KeyB', down: true }, { code: 'KeyB', down: false }]);

  // Rebinding while the bound key is held: the page first learns the old key is up (sent by the
  // command itself), then only the new key counts.
  from = await eventMark();
  x('xdotool', 'keydown', 'b');
  await waitForEvent('ptt', { code: 'KeyB', down: true }, from);
  assert.deepStrictEqual(await invoke('set_push_to_talk', { code: 'KeyV' }), { ok: true, value: null });
  await waitForEvent('ptt', { code: 'KeyB', down: false }, from);
  x('xdotool', 'keyup', 'b', 'key', 'v');
  await waitForEvent('ptt', { code: 'KeyV', down: false }, from);
  assert.deepStrictEqual(await desktopEvents('ptt', from), [
    { code: 'KeyB', down: true }, { code: 'KeyB', down: false },
    { code: 'KeyV', down: true }, { code: 'KeyV', down: false }]);
  assert.deepStrictEqual(await invoke('set_push_to_talk', {}), { ok: true, value: null });
});

// --- notifications -------------------------------------------------------------------------

let dunst;
const dunstctl = (...args) => x('dunstctl', ...args);
async function startDunst() {
  const config = path.join(process.env.HOME, 'dunstrc');
  // Kept up until clicked; listed in the order they came; away from the tray in the corner.
  fs.writeFileSync(config, '[global]\nmarkup = full\nsort = no\nnotification_limit = 0\norigin = bottom-left\n' +
    'offset = 40x40\nmouse_left_click = do_action, close_current\n[urgency_normal]\ntimeout = 0\n');
  dunst = track(spawn('dunst', ['-config', config], { stdio: 'ignore' }));
  await until('dunst on the bus', () => {
    try {
      execFileSync('dunstctl', ['count'], { stdio: 'ignore' });
      return true;
    } catch (e) {
      return false;  // not on the bus yet
    }
  }, STEP_MS);
}
// A real pointer click on the top or the bottom notification in dunst's window.
function clickNotification(bottom) {
  const id = x('xdotool', 'search', '--class', 'dunst').split('\n')[0];
  const g = geometry(id);
  x('xdotool', 'mousemove', '--window', id, '20', String(bottom ? g.HEIGHT - 5 : 5), 'click', '1');
}
const displayed = () => Number(dunstctl('count', 'displayed'));

test('notifications: dunst shows them; a click shows the hidden window and sends its href', async () => {
  await startDunst();
  assert.deepStrictEqual(await invoke('show_notification',
    { title: 'First <b>&', body: 'one & <i>two</i>', href: '/channels/first' }), { ok: true, value: true });
  assert.deepStrictEqual(await invoke('show_notification',
    { title: 'Second', body: 'x'.repeat(301), href: '/channels/second' }), { ok: true, value: true });
  await until('both shown', () => displayed() === 2, STEP_MS);
  assert.strictEqual(clientWindow(), null, 'the window is still hidden to the tray');

  // The later one first (listed below the other), then the earlier one: each sends its own href.
  let from = await eventMark();
  clickNotification(true);
  await waitForEvent('notification-click', { href: '/channels/second' }, from);
  await until('the window shown', () => clientWindow(), STEP_MS);
  // Shown and given the focus, as the user asked for it with the click.
  await until('the window focused', async () =>
    (await invoke('window_control', { action: 'state' })).value.focused, STEP_MS);
  await hideToTray();
  from = await eventMark();
  clickNotification(false);
  await waitForEvent('notification-click', { href: '/channels/first' }, from);
  await until('the window shown again', () => clientWindow(), STEP_MS);
  assert.deepStrictEqual(await desktopEvents('notification-click', from), [{ href: '/channels/first' }]);

  // What dunst showed: under the program's name, the texts literally, the body shortened.
  await until('none shown', () => displayed() === 0, STEP_MS);
  const history = JSON.parse(dunstctl('history')).data[0];
  const shown = Object.fromEntries(history.map((n) => [n.summary.data, n]));
  assert.deepStrictEqual(Object.keys(shown).sort(), ['First <b>&', 'Second']);
  for (const n of history) assert.strictEqual(n.appname.data, 'Palvorn');
  const text = (markup) => markup.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&');
  assert.strictEqual(text(shown['First <b>&'].message.data), 'First <b>&\none & <i>two</i>');
  assert.strictEqual(text(shown.Second.message.data), `Second\n${'x'.repeat(300)}...`);
});

// --- downloads -----------------------------------------------------------------------------

const downloadFolder = () => path.join(process.env.HOME, 'Fetched files');
// A link of the page, clicked by the page, as the web app offers a file.
async function clickDownloadLink(href) {
  await driver.evaluateInPage(DEBUG_PORT, `(() => { const a = document.createElement('a'); a.href = ${
    JSON.stringify(href)}; document.body.appendChild(a); a.click(); a.remove(); return true; })()`);
}
async function download(href) {
  const from = await eventMark();
  await clickDownloadLink(href);
  return (await until('the "download" event', async () => (await desktopEvents('download', from))[0], STEP_MS));
}

let fileManager;
const shownItems = () => {
  try {
    return fs.readFileSync(path.join(process.env.HOME, 'shown-items'), 'utf8').split('\n').filter(Boolean)
      .map((line) => decodeURIComponent(new URL(line.split('\t')[0]).pathname));
  } catch (e) {
    return [];
  }
};

test('downloads: a link lands in the download folder without a dialog and never overwrites', async () => {
  const kept = path.join(downloadFolder(), 'report.pdf');
  fs.writeFileSync(kept, 'the user\'s own file\n');
  const first = await download('/files/report.pdf');
  assert.deepStrictEqual(first, { name: 'report (2).pdf', ok: true });
  assert.deepStrictEqual(Object.keys(first), ['name', 'ok']);
  assert.deepStrictEqual(await download('/files/report.pdf'), { name: 'report (3).pdf', ok: true });
  assert.deepStrictEqual(await download('/files/archive.tar.gz'), { name: 'archive.tar.gz', ok: true });
  assert.deepStrictEqual(await download('/files/archive.tar.gz'), { name: 'archive.tar (2).gz', ok: true });
  assert.strictEqual(fs.readFileSync(kept, 'utf8'), 'the user\'s own file\n');
  assert.strictEqual(fs.readFileSync(path.join(downloadFolder(), 'report (3).pdf'), 'utf8'), 'content of report.pdf\n');
  assert.deepStrictEqual(fs.readdirSync(downloadFolder()).sort(),
    ['archive.tar (2).gz', 'archive.tar.gz', 'report (2).pdf', 'report (3).pdf', 'report.pdf']);
  assert.ok(clientWindow(), 'no dialog took the window\'s place');
});

test('downloads: reveal_download reaches the file manager; a broken download keeps the last', async () => {
  const record = path.join(process.env.HOME, 'shown-items');
  fileManager = track(spawn(FILE_MANAGER, [record], { stdio: 'ignore' }));
  // The stand-in owns its name once the bus answers for it.
  await until('the file manager on the bus', () => {
    try { return /FileManager1/.test(x('dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames')); } catch (e) { return false; }
  }, STEP_MS);
  assert.deepStrictEqual(await invoke('reveal_download', {}), { ok: true, value: null });
  await until('the item shown', () => shownItems().length === 1, STEP_MS);
  assert.deepStrictEqual(shownItems(), [path.join(downloadFolder(), 'archive.tar (2).gz')]);
  // A file URI, percent-encoded.
  assert.match(fs.readFileSync(record, 'utf8'), /^file:\/\/\/\S*\/Fetched%20files\/archive\.tar%20/);

  assert.deepStrictEqual(await download('/broken'), { name: 'broken.bin', ok: false });
  assert.deepStrictEqual(await invoke('reveal_download', {}), { ok: true, value: null });
  await until('the item shown again', () => shownItems().length === 2, STEP_MS);
  assert.strictEqual(shownItems()[1], path.join(downloadFolder(), 'archive.tar (2).gz'));

  fs.rmSync(path.join(downloadFolder(), 'archive.tar (2).gz'));
  assert.deepStrictEqual(await invoke('reveal_download', {}), { ok: false, error: 'path doesn\'t exist' });
  assert.deepStrictEqual(await download('/files/report.pdf'), { name: 'report (4).pdf', ok: true });
});

test('downloads: with no file manager on the bus reveal_download rejects with the bus\'s error', async () => {
  await stopChild(fileManager);
  // The bus lets go of the name once it has seen the connection close, in its own time.
  await until('the file manager off the bus', () => {
    try { return !/FileManager1/.test(x('dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames')); } catch (e) { return false; }
  }, STEP_MS);
  const answer = await invoke('reveal_download', {});
  assert.strictEqual(answer.ok, false);
  // The bus's own words for a name nobody owns.
  assert.match(answer.error, /org\.freedesktop\.FileManager1/);
  assert.strictEqual(shownItems().length, 2);
});

// --- the share picker's listing ------------------------------------------------------------

async function listingHasTheTestWindow(wantAudio) {
  const windows = track(spawn(TEST_WINDOW, [], { stdio: ['pipe', 'pipe', 'inherit'] }));
  let out = '';
  windows.stdout.on('data', (c) => { out += c; });
  try {
    windows.stdin.write('new 320 240 3366cc palvorn-share-test 3366cc 1 Integration window\n');
    const id = (await until('the test window', () => /^(\d+)$/m.exec(out), STEP_MS))[1];
    await until('the test window shown', () => x('xwininfo', '-id', id).includes('IsViewable'), STEP_MS);
    const answer = await invoke('share_sources', { thumbWidth: 160 });
    assert.strictEqual(answer.ok, true, JSON.stringify(answer));
    const { value } = answer;
    assert.deepStrictEqual(Object.keys(value), ['audio', 'sources']);
    assert.strictEqual(value.audio, wantAudio);
    const screens = value.sources.filter((s) => s.kind === 'screen');
    assert.deepStrictEqual(screens.map((s) => [s.id, s.name, s.app, s.width, s.height, s.icon]), [
      ['screen:0', 'Screen 1', '1280 x 800', 1280, 800, null],
      ['screen:1', 'Screen 2', '1280 x 800', 1280, 800, null]]);
    const mine = value.sources.filter((s) => s.name === 'Integration window');
    assert.strictEqual(mine.length, 1, JSON.stringify(value.sources.map((s) => s.name)));
    const w = mine[0];
    assert.deepStrictEqual(Object.keys(w), ['app', 'height', 'icon', 'id', 'kind', 'name', 'thumbnail', 'width']);
    assert.strictEqual(w.kind, 'window');
    assert.match(w.id, /^window:-?\d+$/);
    assert.strictEqual(w.app, path.basename(TEST_WINDOW));
    assert.ok(w.width >= 320 && w.height >= 240, `${w.width} x ${w.height}`);
    assert.match(w.thumbnail, /^data:image\/jpeg;base64,/);
    assert.match(w.icon, /^data:image\/png;base64,/);
    // The client's own window is never offered.
    assert.ok(!value.sources.some((s) => s.kind === 'window' && s.app && s.app.startsWith('palvorn_integrations')),
      JSON.stringify(value.sources.map((s) => s.app)));
  } finally {
    windows.stdin.end();
    await windows.ended;
  }
}

test('share_sources lists both screens and the test window; "audio" false with no sound server',
  () => listingHasTheTestWindow(false));
test('share_sources under a private PipeWire session answers "audio" true',
  () => listingHasTheTestWindow(true), 'sound');

// --- a Wayland session ---------------------------------------------------------------------

test('under Wayland push-to-talk answers "hook_failed" and binds nothing; nothing is offered to share',
  async () => {
    assert.deepStrictEqual(await invoke('set_push_to_talk', { code: 'KeyV' }), { ok: false, error: 'hook_failed' });
    // Other programs' input never reaches an X client there: the X hook is not even tried, so
    // the key is not watched, and what would be listed is only the few programs of XWayland.
    // The listing's round trip after the key gives a wrong event time to come back first.
    const from = await eventMark();
    x('xdotool', 'key', 'v');
    assert.deepStrictEqual(await invoke('share_sources', { thumbWidth: 0 }),
      { ok: true, value: { audio: false, sources: [] } });
    assert.deepStrictEqual(await desktopEvents('ptt', from), []);
    assert.deepStrictEqual(await invoke('set_push_to_talk', { code: null }), { ok: true, value: null });
  }, 'wayland');

async function main() {
  log = fs.createWriteStream(path.join(process.env.HOME, 'client.log'));
  fs.mkdirSync(downloadFolder(), { recursive: true });
  // The session's download folder as xdg-user-dirs writes it: not ~/Downloads.
  fs.mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(process.env.XDG_CONFIG_HOME, 'user-dirs.dirs'),
    'XDG_DOWNLOAD_DIR="$HOME/Fetched files"\n');
  site = await startSite(SITE_PORT);
  // A notification area for the tray icon the hidden window goes to.
  track(spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32',
    '--SetDockType', 'true', '--expand', 'false'], { stdio: 'ignore' }));

  let failed = 0;
  try {
    const from = site.beacons.length;
    client = launchClient();
    await site.waitForBeacon((b) => b.kind === 'load' && b.href === START, START_MS, from);
    await recordEvents();
  } catch (e) {
    failed++;
    console.log(`not ok - the client starts and loads the site\n  ${e}`);
  }
  for (const t of failed ? [] : tests.filter((t) => t.where === MODE_NAME)) {
    try {
      await t.fn();
      console.log(`ok - ${t.name}`);
    } catch (e) {
      failed++;
      console.log(`not ok - ${t.name}\n  ${(e.stack || String(e)).split('\n').join('\n  ')}`);
    }
  }
  if (failed) {
    try { console.log(fs.readFileSync(path.join(process.env.HOME, 'client.log'), 'utf8').slice(-4000)); } catch (e) {}
  }
  for (const child of children.reverse()) await stopChild(child);
  await site.close();
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
