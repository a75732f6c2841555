// Start-up and settled memory: the client against a bare web engine window, both loading the
// same local page, in alternated runs inside one private desktop.
//   node startup_bench.js <client built for http://127.0.0.1:27980> <bare_webengine_window>
// The bare window runs twice: as the toolkit starts it, and with the software scene the client
// picks where OpenGL is a software rasterizer (as under Xvfb), so the client's own cost shows
// like for like beside the toolkit's default.
// For each program: time from spawning the process to the page's load event (as the page
// reports it to the site), and the PSS of the process tree 5 s after that load. For the client
// also the site's view of its path there: the loading page's probe, the start of the site
// navigation. Prints medians and spreads and the ratios; it never fails on a figure.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');

const SITE_PORT = 27980;
const SITE = `http://127.0.0.1:${SITE_PORT}`;
const START = `${SITE}/channels/@me`;
const RUNS = Number(process.env.STARTUP_RUNS || 5);
const SETTLE_MS = 5000;
const [clientPath, barePath] = process.argv.slice(2);
if (!clientPath || !barePath) {
  console.error('usage: node startup_bench.js CLIENT BARE_WINDOW');
  process.exit(2);
}

const now = () => Number(process.hrtime.bigint()) / 1e6;  // ms, monotonic

// The page: the same dark background as the windows; its load event is posted back.
const page = Buffer.from(`<!doctype html><html><head><meta charset="utf-8"><title>Start</title></head>
<body style="margin:0;background:#101315;color:#ddd;font:14px sans-serif"><p>Loaded.</p>
<script>addEventListener('load', () => fetch('/loaded', { method: 'POST', body: location.pathname }));</script>
</body></html>`);

// What the site saw of the current run, in ms since its process was spawned.
let run = null;
const server = http.createServer((req, res) => {
  const url = new URL(req.url, SITE);
  const t = now();
  if (req.method === 'POST' && url.pathname === '/loaded') {
    req.resume();
    req.on('end', () => {
      if (run && run.loaded === undefined) {
        run.loaded = t - run.spawned;
        run.onLoaded();
      }
      res.writeHead(204).end();
    });
    return;
  }
  if (run) {
    if (url.pathname === '/' && run.probe === undefined) run.probe = t - run.spawned;
    if (url.pathname !== '/' && run.navigation === undefined) run.navigation = t - run.spawned;
  }
  res.writeHead(200, { 'content-type': 'text/html', 'cache-control': 'no-store' }).end(page);
});

// Every live descendant of `pid`, from the process table.
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch (e) {
      // gone meanwhile
    }
  }
  const out = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    for (const c of children.get(p) || []) {
      out.push(c);
      queue.push(c);
    }
  }
  return out;
}

function rollupKiB(pid, field) {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch (e) {
    return 0;
  }
}
const pssKiB = (pid) => rollupKiB(pid, 'Pss');
// Private memory alone: unlike PSS it does not move with whatever else on the machine maps the
// same libraries (other engine processes running meanwhile).
const privateKiB = (pid) => rollupKiB(pid, 'Private_Clean') + rollupKiB(pid, 'Private_Dirty');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return false;
  }
};

// One start of `program`; resolves with its figures once the tree is gone again.
async function once(name, program, args, env = {}) {
  const r = { name };
  const loaded = new Promise((resolve) => { r.onLoaded = resolve; });
  run = r;
  r.spawned = now();
  const child = spawn(program, args, { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, ...env } });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  // Generous: a start normally takes a second or two, even on a busy 2-core machine.
  const timeout = sleep(60000).then(() => 'timeout');
  const outcome = await Promise.race([loaded, exited.then(() => 'exited'), timeout]);
  if (outcome === 'exited' || outcome === 'timeout') {
    child.kill('SIGKILL');
    throw new Error(`${name}: no load event (${outcome})\n${stderr}`);
  }
  await sleep(SETTLE_MS);
  const tree = [child.pid, ...descendants(child.pid)];
  r.pssMiB = tree.reduce((sum, p) => sum + pssKiB(p), 0) / 1024;
  // Where it goes: by process kind (the browser process, or the engine's --type=... helpers).
  r.byKind = {};
  for (const p of tree) {
    let kind = 'main';
    try {
      const m = /--type=([a-z-]+)/.exec(fs.readFileSync(`/proc/${p}/cmdline`, 'utf8'));
      if (m) kind = m[1];
    } catch (e) {
      continue;
    }
    r.byKind[kind] = (r.byKind[kind] || 0) + pssKiB(p) / 1024;
  }
  r.privateMiB = tree.reduce((sum, p) => sum + privateKiB(p), 0) / 1024;
  r.processes = tree.length;
  child.kill('SIGTERM');
  const gone = await Promise.race([exited.then(() => true), sleep(10000).then(() => false)]);
  if (!gone) child.kill('SIGKILL');
  for (const p of tree) if (alive(p)) process.kill(p, 'SIGKILL');
  const deadline = now() + 10000;
  while (tree.some(alive) && now() < deadline) await sleep(50);
  run = null;
  return r;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (xs) => `${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)}`;

async function main() {
  await new Promise((resolve) => server.listen(SITE_PORT, '127.0.0.1', resolve));
  const programs = [
    { name: 'client', start: () => once('client', clientPath, []) },
    { name: 'bare', start: () => once('bare', barePath, [START]) },
    { name: 'bare-sw', start: () => once('bare-sw', barePath, [START], { QT_QUICK_BACKEND: 'software' }) },
  ];
  // One unmeasured start each: the data folders and the file cache are warm from then on.
  for (const p of programs) await p.start();
  const results = { client: [], bare: [], 'bare-sw': [] };
  for (let i = 0; i < RUNS; ++i) {
    // Alternated, and the order flipped every run, so drift hits both alike.
    const order = i % 2 ? [...programs].reverse() : programs;
    for (const p of order) results[p.name].push(await p.start());
  }
  const column = (name, key) => results[name].map((r) => r[key]).filter((v) => v !== undefined);
  const names = ['client', 'bare', 'bare-sw'];
  // The client against each bare run, for one figure.
  const ratios = (key) => ['bare', 'bare-sw']
    .map((b) => `client / ${b} ${(median(column('client', key)) / median(column(b, key))).toFixed(2)}`).join(', ');
  console.log(`start-up to the page's load event (${RUNS} alternated runs; median ms, spread)`);
  for (const name of names) {
    const xs = column(name, 'loaded');
    console.log(`  ${name.padEnd(7)} ${median(xs).toFixed(0).padStart(6)}  (${spread(xs)})`);
  }
  console.log(`  ratio ${ratios('loaded')}`);
  console.log('  client path (median ms since spawn): probe reached the site ' +
    `${median(column('client', 'probe')).toFixed(0)}, site navigation ${median(column('client', 'navigation')).toFixed(0)}, ` +
    `loaded ${median(column('client', 'loaded')).toFixed(0)}; bare navigation ` +
    `${median(column('bare', 'navigation')).toFixed(0)}, bare-sw navigation ${median(column('bare-sw', 'navigation')).toFixed(0)}`);
  console.log(`settled memory (PSS of the process tree ${SETTLE_MS / 1000} s after load; median MiB, spread)`);
  for (const name of names) {
    const xs = column(name, 'pssMiB');
    const kinds = [...new Set(results[name].flatMap((r) => Object.keys(r.byKind)))].sort();
    const parts = kinds.map((k) => `${k} ${median(results[name].map((r) => r.byKind[k] || 0)).toFixed(1)}`);
    console.log(`  ${name.padEnd(7)} ${median(xs).toFixed(1).padStart(6)}  (${spread(xs)}; ` +
      `${median(column(name, 'processes'))} processes: ${parts.join(', ')})`);
  }
  console.log(`  ratio ${ratios('pssMiB')}`);
  console.log('private memory of the process tree, same moment (median MiB, spread)');
  for (const name of names) {
    const xs = column(name, 'privateMiB');
    console.log(`  ${name.padEnd(7)} ${median(xs).toFixed(1).padStart(6)}  (${spread(xs)})`);
  }
  console.log(`  ratio ${ratios('privateMiB')}`);
  server.close();
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
