// Drives the real client while session services own their names and never answer (a hung
// notification server and file manager): the commands that call them answer by their deadlines,
// and the event loop that repaints the window is never held meanwhile.
//   node services_test.js CLIENT SILENT_SERVICE
'use strict';
const assert = require('assert');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { startSite } = require('../desktop_integrations/site.js');
const { until, evaluateInPage, runTests, childTracker } = require('../fixtures/site/driver.js');

const [CLIENT, SILENT_SERVICE] = process.argv.slice(2);
const SITE_PORT = 27990;
const DEBUG_PORT = 27991;
const START = `http://127.0.0.1:${SITE_PORT}/channels/@me`;
// Local steps (a command's round trip, a small download over loopback) take well under a second
// on a loaded 2-core machine; these bound a broken run, they are not timing claims. The first
// page load also starts the web engine's processes.
const STEP_MS = 30000;
const START_MS = 120000;
// The commands' own deadlines, and what a loaded machine may add to an answer beyond the slowest
// round trip it showed meanwhile.
const NOTIFY_DEADLINE_MS = 3000;
const REVEAL_DEADLINE_MS = 5000;
const SLACK_MS = 1500;
// An event loop held while a call waits for its deadline holds every round trip in flight for
// most of that deadline; a busy machine's slow round trips stay well below half of it.
const GAP_MS = NOTIFY_DEADLINE_MS / 2;

const { children, track } = childTracker();
let site, log;

const page = async (expression) => (await evaluateInPage(DEBUG_PORT, expression)).value;

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('with hung services the commands answer by their deadlines and the event loop is never held',
  async () => {
    // Something to reveal: a download from a link of the page.
    await page(`(() => { window.__events = [];
      window.addEventListener('velmora:desktop', (e) => window.__events.push(e.detail));
      const a = document.createElement('a'); a.href = '/files/kept.txt'; document.body.appendChild(a); a.click();
      a.remove(); return true; })()`);
    await until('the download', async () => JSON.parse(await page('JSON.stringify(window.__events)'))
      .some((e) => e.kind === 'download' && e.data.ok), STEP_MS);

    // The event loop that handles the window's events and repaints it, probed from the page all
    // the while the commands wait: a cheap command after another, each round trip timed. (The
    // page's own animation frames are no measure: the engine draws them in its own processes and
    // they kept coming while the window was frozen.)
    await page(`(() => { const probe = window.__probe = { longest: 0, count: 0, stop: false };
      (async () => { while (!probe.stop) {
        const t = performance.now();
        await window.__VELMORA_INVOKE__('window_control', { action: 'state' });
        probe.longest = Math.max(probe.longest, performance.now() - t); probe.count++;
        await new Promise((r) => setTimeout(r, 20)); } })();
      return true; })()`);

    // Three notifications and a reveal at once, none waiting for another.
    await page(`(() => { window.__answers = []; const t0 = performance.now();
      const calls = [['show_notification', { title: 'a', body: 'b', href: '/1' }],
        ['show_notification', { title: 'a', body: 'b', href: '/2' }],
        ['show_notification', { title: 'a', body: 'b', href: '/3' }], ['reveal_download', {}]];
      calls.forEach(([c, a], i) => window.__VELMORA_INVOKE__(c, a)
        .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))
        .then((r) => { window.__answers[i] = { ...r, ms: Math.round(performance.now() - t0) }; }));
      return true; })()`);
    const answers = await until('every answer', async () => {
      const a = JSON.parse(await page('JSON.stringify(window.__answers)'));
      return a.length === 4 && a.every(Boolean) ? a : null;
    }, REVEAL_DEADLINE_MS + STEP_MS);
    const probe = JSON.parse(await page('(() => { window.__probe.stop = true; return JSON.stringify(window.__probe); })()'));
    console.log(`  answers after ${answers.map((a) => a.ms).join(', ')} ms; longest round trip ${
      Math.round(probe.longest)} ms over ${probe.count}`);
    // The probe kept going: over the 5 s the reveal waits, with no gap as long as GAP_MS.
    assert.ok(probe.count >= 3, JSON.stringify(probe));
    assert.ok(probe.longest < GAP_MS, `the event loop was held for ${Math.round(probe.longest)} ms`);
    // A deadline missed shows as the bus's own 25 s or no answer at all; a busy machine only adds
    // to an answer what it adds to every round trip.
    const late = SLACK_MS + probe.longest;
    for (const a of answers.slice(0, 3)) {
      assert.deepStrictEqual({ ok: a.ok, value: a.value }, { ok: true, value: false });
      assert.ok(a.ms >= NOTIFY_DEADLINE_MS - 100 && a.ms < NOTIFY_DEADLINE_MS + late, JSON.stringify(a));
    }
    assert.deepStrictEqual({ ok: answers[3].ok, error: answers[3].error },
      { ok: false, error: 'no answer from org.freedesktop.FileManager1 in 5 s' });
    assert.ok(answers[3].ms >= REVEAL_DEADLINE_MS - 100 && answers[3].ms < REVEAL_DEADLINE_MS + late,
      JSON.stringify(answers[3]));
  });

async function main() {
  log = fs.createWriteStream(path.join(process.env.HOME, 'client.log'));
  fs.mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(process.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  fs.mkdirSync(path.join(process.env.HOME, 'Downloads'), { recursive: true });
  site = await startSite(SITE_PORT);

  let failed = 0;
  try {
    const silent = track(spawn(SILENT_SERVICE, ['org.freedesktop.Notifications', 'org.freedesktop.FileManager1'],
      { stdio: ['ignore', 'pipe', 'inherit'] }));
    let out = '';
    silent.stdout.on('data', (c) => { out += c; });
    await until('the silent service on the bus', () => out.includes('ready'), STEP_MS);

    const from = site.beacons.length;
    const env = { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${DEBUG_PORT}` };
    const client = track(spawn(CLIENT, [], { stdio: ['ignore', 'pipe', 'pipe'], env }));
    client.stdout.pipe(log, { end: false });
    client.stderr.pipe(log, { end: false });
    await site.waitForBeacon((b) => b.kind === 'load' && b.href === START, START_MS, from);
    failed = await runTests(tests);
  } catch (e) {
    failed++;
    console.log(`not ok - the client starts and loads the site\n  ${e}`);
  }
  if (failed) {
    try { console.log(fs.readFileSync(path.join(process.env.HOME, 'client.log'), 'utf8').slice(-4000)); } catch (e) {}
  }
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await child.ended;
  }
  await site.close();
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
