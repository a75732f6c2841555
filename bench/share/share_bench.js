// CPU of the client while it shares a 1920x1080 window of moving content at 30 fps into the
// stand-in room server, against a bare pipeline (MIT-SHM grab of the same window, libyuv,
// libvpx VP8 real-time at the same bitrate) in the same run. Rounds alternate the two; the
// figures are medians. Beside each CPU figure: the frame rate the stand-in decoded (client) or
// the encoder produced (bare), the bytes sent or encoded, and CPU per frame.
//   node share_bench.js <client> <test window program> <bare_share> <stand-in server.js>
// Settings from the environment: SHARE_BENCH_SECONDS (10), SHARE_BENCH_ROUNDS (3),
// SHARE_BENCH_BITRATE (4000000), SHARE_BENCH_CONTENT_FPS (60), SHARE_BENCH_CPU_USED (-6),
// SHARE_BENCH_THREADS (3), SHARE_BENCH_CONTENT (scroll; plain), SHARE_BENCH_MOTION (0; 1 asks
// for smooth motion), SHARE_BENCH_VIDEO_KBPS (the bitrate in kbit/s: the bandwidth the stand-in
// offers the client's video from the start; 0 leaves it to the bandwidth estimate),
// SHARE_BENCH_PERF (a file: perf record -g of the client during the first round's measured
// seconds).
// Run inside tests/support/private-net.sh and tests/support/desktop-session.sh.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { startSite } = require('../../tests/fixtures/site/server.js');
const { startStandIn } = require('../../tests/fixtures/livekit/stand_in.js');
const { sleep, childTracker } = require('../../tests/fixtures/site/driver.js');

const [clientExe, testWindowExe, bareExe, standInJs] = process.argv.slice(2);
const env = (name, dflt) => (process.env[name] !== undefined ? Number(process.env[name]) : dflt);
const SECONDS = env('SHARE_BENCH_SECONDS', 10);
const ROUNDS = env('SHARE_BENCH_ROUNDS', 3);
const BITRATE = env('SHARE_BENCH_BITRATE', 4000000);
// Twice the share's rate: every picture the share takes at 30 fps is a new one.
const CONTENT_FPS = env('SHARE_BENCH_CONTENT_FPS', 60);
// "plain": only a block moving on a flat colour, cheap to encode (for telling a frame rate cap
// from a bit rate cap); otherwise a detailed pattern scrolling under it.
const CONTENT = process.env.SHARE_BENCH_CONTENT === 'plain' ? 'plain' : 'scroll';
// libwebrtc's VP8 speed on desktop machines, and the encoder threads it takes for 1080p with
// six to eight cores.
const CPU_USED = env('SHARE_BENCH_CPU_USED', -6);
const THREADS = env('SHARE_BENCH_THREADS', 3);
const PERF = process.env.SHARE_BENCH_PERF || '';
// Like for like: the bare encoder gets its bitrate outright, so the stand-in offers the client
// the same from the start instead of leaving it to climb the bandwidth estimate.
const VIDEO_KBPS = env('SHARE_BENCH_VIDEO_KBPS', Math.round(BITRATE / 1000));
// The page's choice between smooth motion and sharp detail when the link or machine is short.
const MOTION = process.env.SHARE_BENCH_MOTION === '1';
const FPS = 30;
const W = 1920;
const H = 1080;
// Negotiation, the bandwidth estimate's climb to the bitrate and the encoder's first key frames
// come before the measured seconds.
const WARMUP_MS = 6000;

const SITE_PORT = 28010;
const ROOM_PORT = 28011;
const SITE = `http://127.0.0.1:${SITE_PORT}`;
const START = `${SITE}/channels/@me`;
const ROOM_URL = `ws://127.0.0.1:${ROOM_PORT}`;

const log = fs.createWriteStream(path.join(process.env.HOME, 'share-bench.log'));
const { children, track } = childTracker();
const fail = (what) => { throw new Error(what); };

// --- CPU time from /proc ------------------------------------------------------------------
const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
function statOf(file) {
  const text = fs.readFileSync(file, 'utf8');
  const close = text.lastIndexOf(')');
  const fields = text.slice(close + 2).split(' ');
  // Fields from "state" on: ppid is the 2nd, utime the 12th, stime the 13th.
  return { comm: text.slice(text.indexOf('(') + 1, close), ppid: Number(fields[1]),
    cpu: (Number(fields[11]) + Number(fields[12])) / TICK };
}
function tryStat(file) { try { return statOf(file); } catch (e) { return null; } }
// The X server the bench runs on: the Xvfb the desktop session started beside this process.
let xServer = 0;
function xServerPid() {
  if (xServer) return xServer;
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const s = tryStat(`/proc/${d}/stat`);
    if (s && s.comm === 'Xvfb' && s.ppid === process.ppid) return (xServer = Number(d));
  }
  throw new Error('no X server beside the bench (run it inside tests/support/desktop-session.sh)');
}

// A process (all its threads, living and ended), its threads by name, and its descendants.
function sample(pid) {
  const self = statOf(`/proc/${pid}/stat`);
  const threads = {};
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    const t = tryStat(`/proc/${pid}/task/${tid}/stat`);
    if (t) threads[`${t.comm}#${tid}`] = t.cpu;
  }
  const all = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map((d) => [Number(d), tryStat(`/proc/${d}/stat`)])
    .filter(([, s]) => s);
  const parent = new Map(all.map(([p, s]) => [p, s.ppid]));
  const descends = (p) => { for (let q = parent.get(p); q; q = parent.get(q)) if (q === pid) return true; return false; };
  let kids = 0;
  for (const [p, s] of all) {
    if (descends(p)) kids += s.cpu;
  }
  const xserver = statOf(`/proc/${xServerPid()}/stat`).cpu;
  return { cpu: self.cpu, threads, kids, xserver, at: Date.now(), sent: loopbackBytes(), udp: udpDrops() };
}
// Datagrams the namespace's receivers dropped for want of buffer room: the stand-in losing
// packets would make the client resend and send key frames, which is no fault of the client.
function udpDrops() {
  const lines = fs.readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  const names = lines[0].split(/\s+/);
  const values = lines[1].split(/\s+/);
  return Number(values[names.indexOf('RcvbufErrors')]);
}
// Everything the namespace sends goes through its loopback: the media to the stand-in included.
// (/proc/net/dev is this namespace's; /sys/class/net would be the host's.)
function loopbackBytes() {
  const line = fs.readFileSync('/proc/net/dev', 'utf8').split('\n').find((l) => l.trim().startsWith('lo:'));
  return Number(line.split(':')[1].trim().split(/\s+/)[8]);
}
function delta(a, b) {
  const secs = (b.at - a.at) / 1000;
  const threads = {};
  for (const [k, v] of Object.entries(b.threads)) {
    const name = k.split('#')[0];
    threads[name] = (threads[name] || 0) + (v - (a.threads[k] || 0)) / secs;
  }
  return { secs, cpu: (b.cpu - a.cpu) / secs, kids: (b.kids - a.kids) / secs, xserver: (b.xserver - a.xserver) / secs,
    sentKbps: ((b.sent - a.sent) * 8) / secs / 1000, udpDrops: b.udp - a.udp, threads };
}

// --- the stand-in room server ---------------------------------------------------------------
let room;
async function startRoom() {
  const args = [`--port=${ROOM_PORT}`, ...(VIDEO_KBPS > 0 ? [`--video-kbps=${VIDEO_KBPS}`] : [])];
  room = await startStandIn({ serverJs: standInJs, args, log, track });
  return room.listening;
}

async function waitFor(what, fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) fail(`no ${what} within ${ms} ms`);
    await sleep(50);
  }
}

// --- a child answering one line per stdin line ---------------------------------------------
function lineChild(exe, args) {
  const child = track(spawn(exe, args, { stdio: ['pipe', 'pipe', 'pipe'] }));
  child.stderr.pipe(log, { end: false });
  const answers = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => answers.push(l));
  child.ask = async (text) => {
    const n = answers.length;
    if (text !== null) child.stdin.write(text + '\n');
    return waitFor(`an answer to ${text} from ${path.basename(exe)}`, () => answers[n], 20000);
  };
  return child;
}

// --- the client and its page ---------------------------------------------------------------
let site;
async function invoke(command, args) {
  const from = site.beacons.length;
  site.steps.push({ invoke: [command, args] });
  const beacon = await site.waitForBeacon((b) => b.kind === 'answer', 30000, from);
  return beacon.data.answer;
}

// Decoded frames of track `sid` between two times, from the stand-in's reports (each carries
// the running count and its time since the track began): the reports nearest inside the window.
function decoded(sid, from, to) {
  const frames = room.reports.filter((r) => r.event === 'video_frame' && r.sid === sid && r.at >= from && r.at <= to);
  // Reports come every 15 frames: below about 3 fps there may be fewer than two in the window.
  if (frames.length < 2) return null;
  const first = frames[0];
  const last = frames[frames.length - 1];
  const sizes = new Set(frames.map((r) => `${r.width}x${r.height}`));
  return { fps: ((last.count - first.count) * 1000) / (last.ms - first.ms), sizes: [...sizes] };
}

// What the stand-in's receiver counted on the wire for track `sid` between two times (its
// once-a-second inbound reports): mean bit rate and decoded frame rate, and each second's rate.
function inbound(sid, from, to) {
  const rs = room.reports.filter((r) => r.event === 'inbound' && r.sid === sid && r.at > from && r.at <= to);
  if (!rs.length) return { kbps: NaN, fps: NaN, perSecond: [], qp: [], plis: 0, keyFrames: 0 };
  const mean = (k) => rs.reduce((t, r) => t + r[k], 0) / rs.length;
  const coded = rs.filter((r) => r.qp !== null);
  const qpMean = coded.reduce((t, r) => t + r.qp * r.fps, 0) / coded.reduce((t, r) => t + r.fps, 0);
  return { kbps: mean('kbps'), fps: mean('fps'), qpMean, perSecond: rs.map((r) => r.fps), qp: rs.map((r) => r.qp), plis: rs[rs.length - 1].plis,
    keyFrames: rs[rs.length - 1].key_frames };
}

async function measureClient(client, windowId, token, round) {
  const mark = room.mark();
  const answer = await invoke('share_start', { args: { sourceId: windowId, url: ROOM_URL, token, maxWidth: W,
    maxHeight: H, fps: FPS, motion: MOTION, audio: false, bitrate: BITRATE } });
  if (!answer.ok) fail(`share_start: ${JSON.stringify(answer)}`);
  if (answer.value.width !== W || answer.value.height !== H) fail(`the share is ${answer.value.width}x${answer.value.height}`);
  const first = await waitFor('a decoded frame', () => room.reports.slice(mark).find((r) => r.event === 'video_frame'), 30000);
  await sleep(WARMUP_MS);
  let perf = null;
  if (PERF && round === 0) {
    perf = spawn('perf', ['record', '-g', '-o', PERF, '-p', String(client.pid), '--', 'sleep', String(SECONDS)],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    perf.stderr.pipe(log, { end: false });
  }
  const a = sample(client.pid);
  const ra = sample(room.child.pid);
  await sleep(SECONDS * 1000);
  const b = sample(client.pid);
  const rb = sample(room.child.pid);
  if (perf) await new Promise((r) => perf.once('exit', r));
  const d = delta(a, b);
  const wire = inbound(first.sid, a.at, b.at);
  // Too few frame reports: the receiver's own once-a-second count instead.
  const frames = decoded(first.sid, a.at, b.at) || { fps: wire.fps, sizes: ['?'] };
  if (Number.isNaN(frames.fps)) fail(`the stand-in reported no frames of ${first.sid} in the measured seconds`);
  const stop = await invoke('share_stop', {});
  if (!stop.ok) fail(`share_stop: ${JSON.stringify(stop)}`);
  const addTrack = room.reports.slice(mark).find((r) => r.event === 'add_track');
  // How the decoded rate developed from the first frame on, per second.
  const timeline = [];
  const reports = room.reports.filter((r) => r.event === 'video_frame' && r.sid === first.sid);
  for (let t = 1; t * 1000 <= reports[reports.length - 1].ms; ++t) {
    const upTo = reports.filter((r) => r.ms <= t * 1000);
    timeline.push(upTo.length ? upTo[upTo.length - 1].count : 0);
  }
  const perSecond = timeline.map((n, i) => n - (i ? timeline[i - 1] : 0));
  const stand = delta(ra, rb);
  return { ...d, fps: frames.fps, sizes: frames.sizes, wire, layers: addTrack ? addTrack.layers : '?', perSecond,
    standIn: stand.cpu, standInThreads: stand.threads };
}

async function measureBare(windowHandle) {
  const bare = lineChild(bareExe, [String(windowHandle), String(FPS), String(BITRATE), String(CPU_USED), String(THREADS)]);
  await bare.ask(null);  // "ready": the first frame is encoded
  await sleep(2000);
  const a = sample(bare.pid);
  const [fa, ba, qa] = (await bare.ask('count')).split(' ').map(Number);
  await sleep(SECONDS * 1000);
  const b = sample(bare.pid);
  const [fb, bb, qb] = (await bare.ask('count')).split(' ').map(Number);
  bare.stdin.end();
  const ended = await Promise.race([bare.ended, sleep(10000).then(() => null)]);
  if (!ended || ended.code !== 0) fail(`bare_share ended ${JSON.stringify(ended)}`);
  const d = delta(a, b);
  return { ...d, fps: (fb - fa) / d.secs, encodedKbps: ((bb - ba) * 8) / d.secs / 1000, qp: (qb - qa) / (fb - fa) };
}

const median = (xs) => { const s = [...xs].sort((p, q) => p - q); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const f3 = (v) => v.toFixed(3);
const f1 = (v) => v.toFixed(1);

function threadTable(runs) {
  const names = new Set(runs.flatMap((r) => Object.keys(r.threads)));
  return [...names].map((n) => [n, median(runs.map((r) => r.threads[n] || 0))]).filter(([, v]) => v >= 0.005)
    .sort((p, q) => q[1] - p[1]);
}

async function main() {
  site = await startSite(SITE_PORT);
  const listening = await startRoom();
  const windows = lineChild(testWindowExe, []);
  // Undecorated, so the shared picture is exactly the window: no scaling on either side.
  const handle = Number(await windows.ask(`new ${W} ${H} 303030 sharebench none 0 Share Bench Window`));
  if (!(handle > 0)) fail('the test window did not open');
  await windows.ask(`move ${handle} 0 0`);
  await windows.ask(`animate ${handle} ${CONTENT_FPS}${CONTENT === 'plain' ? ' plain' : ''}`);

  const client = track(spawn(clientExe, [], { stdio: ['ignore', 'pipe', 'pipe'] }));
  client.stdout.pipe(log, { end: false });
  client.stderr.pipe(log, { end: false });
  const load = await site.waitForBeacon((b) => b.kind === 'load' && b.href === START, 60000);
  if (!load.data.init.value.share) fail('the client offers no native share');
  await sleep(3000);
  // The client with its page open and nothing shared: what the share adds to.
  const i0 = sample(client.pid);
  await sleep(SECONDS * 1000);
  const idle = delta(i0, sample(client.pid));

  const runs = { client: [], bare: [] };
  for (let round = 0; round < ROUNDS; ++round) {
    const c = await measureClient(client, `window:${handle}`, listening.token, round);
    runs.client.push(c);
    console.log(`round ${round + 1} client: ${f3(c.cpu)} CPU s/s, decoded ${f1(c.fps)} fps (${c.sizes.join(',')}), ` +
      `sent ${Math.round(c.sentKbps)} kbit/s, ${c.layers} layers; web engine processes ${f3(c.kids)}; X server ${f3(c.xserver)}`);
    console.log(`  datagrams dropped for want of receive buffer: ${c.udpDrops}`);
    console.log(`  stand-in server ${f3(c.standIn)} CPU s/s: ${Object.entries(c.standInThreads).filter(([, v]) => v >= 0.02)
      .sort((p, q) => q[1] - p[1]).map(([n, v]) => `${n} ${f3(v)}`).join(', ')}`);
    console.log(`  the stand-in's receiver in the measured seconds: ${Math.round(c.wire.kbps)} kbit/s, ${f1(c.wire.fps)} fps ` +
      `decoded (per second: ${c.wire.perSecond.join(' ')}; mean QP ${c.wire.qp.join(' ')}); key frames ${c.wire.keyFrames}, PLIs ${c.wire.plis} so far`);
    console.log(`  decoded frames per second from the first one (about, reports come every 15 frames): ${c.perSecond.join(' ')}`);
    await sleep(2000);
    const b = await measureBare(handle);
    runs.bare.push(b);
    console.log(`round ${round + 1} bare:   ${f3(b.cpu)} CPU s/s, encoded ${f1(b.fps)} fps, ` +
      `${Math.round(b.encodedKbps)} kbit/s, mean QP ${Math.round(b.qp)}; X server ${f3(b.xserver)}`);
    await sleep(2000);
  }

  const m = (side, key) => median(runs[side].map((r) => r[key]));
  const cm = { cpu: m('client', 'cpu'), fps: m('client', 'fps'), kids: m('client', 'kids'), x: m('client', 'xserver'),
    kbps: m('client', 'sentKbps'), wireKbps: median(runs.client.map((r) => r.wire.kbps)),
    qp: median(runs.client.map((r) => r.wire.qpMean)) };
  const bm = { cpu: m('bare', 'cpu'), fps: m('bare', 'fps'), x: m('bare', 'xserver'), kbps: m('bare', 'encodedKbps'),
    qp: m('bare', 'qp') };
  const spread = (side) => { const v = runs[side].map((r) => r.cpu); return (Math.max(...v) - Math.min(...v)) / median(v); };
  console.log(`\nshare of a ${W}x${H} window of moving content (${CONTENT}, ${CONTENT_FPS} fps) at ${FPS} fps, ` +
    `VP8 ${BITRATE} bit/s, motion ${MOTION}, ${VIDEO_KBPS > 0 ? `stand-in offering ${VIDEO_KBPS} kbit/s` : 'bandwidth left to the estimate'}; medians of ${ROUNDS} alternating rounds of ${SECONDS} s`);
  console.log(`  client process:     ${f3(cm.cpu)} CPU s per s  (idle before sharing ${f3(idle.cpu)}), ` +
    `decoded ${f1(cm.fps)} fps, ${f1((cm.cpu / cm.fps) * 1000)} CPU ms per frame, sent ${Math.round(cm.kbps)} kbit/s ` +
    `(video received ${Math.round(cm.wireKbps)}), mean QP ${Math.round(cm.qp)} of 127`);
  console.log(`  bare pipeline:      ${f3(bm.cpu)} CPU s per s, encoded ${f1(bm.fps)} fps, ` +
    `${f1((bm.cpu / bm.fps) * 1000)} CPU ms per frame, ${Math.round(bm.kbps)} kbit/s, mean QP ${Math.round(bm.qp)}  ` +
    `(xcb MIT-SHM, libyuv ARGBToI420, libvpx VP8 CBR cpu-used ${CPU_USED}, ${THREADS} threads)`);
  const range = (side, key) => { const v = runs[side].map((r) => r[key]); return `${f1(Math.min(...v))}-${f1(Math.max(...v))}`; };
  console.log(`  frame rate:         client decoded ${f1(cm.fps)} fps (rounds ${range('client', 'fps')}), bare encoded ` +
    `${f1(bm.fps)} (rounds ${range('bare', 'fps')}): ${((cm.fps / bm.fps) * 100).toFixed(0)}% of the bare pipeline's` +
    `${MOTION ? '   goal >= 80%' : ''}`);
  console.log(`  ratio (CPU s/s):    ${(cm.cpu / bm.cpu).toFixed(2)}   goal <= 1.3`);
  console.log(`  ratio (per frame):  ${((cm.cpu / cm.fps) / (bm.cpu / bm.fps)).toFixed(2)}`);
  console.log(`  not counted above:  the web engine's processes ${f3(cm.kids)} CPU s/s while sharing ` +
    `(idle ${f3(idle.kids)}); the X server ${f3(cm.x)} (client) vs ${f3(bm.x)} (bare)`);
  console.log(`  spread (max-min)/median: client ${(spread('client') * 100).toFixed(0)}%, bare ${(spread('bare') * 100).toFixed(0)}%`);
  console.log('  client threads while sharing (median CPU s/s):');
  for (const [n, v] of threadTable(runs.client)) console.log(`    ${n.padEnd(18)} ${f3(v)}`);
  console.log('  bare threads (median CPU s/s):');
  for (const [n, v] of threadTable(runs.bare)) console.log(`    ${n.padEnd(18)} ${f3(v)}`);
  return 0;
}

main().then(async (code) => {
  for (const c of children) { try { c.kill('SIGTERM'); } catch (e) { /* gone */ } }
  await Promise.race([Promise.all(children.map((c) => c.ended)), sleep(5000)]);
  if (site) await site.close();
  process.exit(code);
}, async (e) => {
  console.log(`share_bench: ${e.stack || e}`);
  for (const c of children) { try { c.kill('SIGTERM'); } catch (err) { /* gone */ } }
  log.end();
  await sleep(200);
  process.stdout.write(fs.readFileSync(path.join(process.env.HOME, 'share-bench.log'), 'utf8').slice(-6000));
  process.exit(1);
});
