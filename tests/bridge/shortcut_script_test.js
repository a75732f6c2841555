// Drives the shortcut script with key events in a scripted window and checks which command
// each key calls, which keys it consumes, and that the page's own listeners never see those.
'use strict';
const assert = require('assert');
const scripts = require(process.argv[2]);

function makeWindow(invokeImpl) {
  const listeners = [];
  const calls = [];
  const window = {
    addEventListener(type, fn, capture) { listeners.push({ type, fn, capture }); },
    __VELMORA_INVOKE__: invokeImpl || ((command, args) => { calls.push([command, args]); return Promise.resolve(null); }),
  };
  return { window, listeners, calls };
}

function run(source, invokeImpl) {
  const env = makeWindow(invokeImpl);
  new Function('window', source)(env.window);
  return env;
}

// Dispatches one keydown the way a browser does: the script's capture listener first, then a
// page listener unless propagation was stopped.
function press(env, init) {
  const ev = Object.assign({ key: '', code: '', ctrlKey: false, metaKey: false, altKey: false, shiftKey: false,
    repeat: false }, init);
  ev.defaultPrevented = false;
  ev.stopped = false;
  ev.preventDefault = () => { ev.defaultPrevented = true; };
  ev.stopImmediatePropagation = () => { ev.stopped = true; };
  let pageSaw = false;
  for (const l of env.listeners) {
    if (l.type !== 'keydown') continue;
    l.fn(ev);
    if (ev.stopped) break;
  }
  if (!ev.stopped) pageSaw = true;
  return { consumed: ev.defaultPrevented && ev.stopped, pageSaw };
}

const reload = [['app_reload', {}]];
const zoomIn = [['app_zoom', { step: 1 }]];
const zoomOut = [['app_zoom', { step: -1 }]];
const zoomReset = [['app_zoom', { step: 0 }]];
const none = [];

const cases = [
  // [description, event, expected calls, consumed]
  ['F5', { key: 'F5' }, reload, true],
  ['Shift+F5', { key: 'F5', shiftKey: true }, reload, true],
  ['Ctrl+Alt+F5', { key: 'F5', ctrlKey: true, altKey: true }, reload, true],
  ['Ctrl+r', { key: 'r', ctrlKey: true }, reload, true],
  ['Ctrl+Shift+R', { key: 'R', ctrlKey: true, shiftKey: true }, reload, true],
  ['Meta+r', { key: 'r', metaKey: true }, reload, true],
  ['held Ctrl+r (repeat)', { key: 'r', ctrlKey: true, repeat: true }, none, true],
  ['held F5 (repeat)', { key: 'F5', repeat: true }, none, true],
  ['AltGr+r', { key: 'r', ctrlKey: true, altKey: true }, none, false],
  ['r alone', { key: 'r' }, none, false],
  ['Ctrl+=', { key: '=', ctrlKey: true }, zoomIn, true],
  ['Ctrl++', { key: '+', ctrlKey: true, shiftKey: true }, zoomIn, true],
  ['Ctrl+NumpadAdd', { key: 'Add', code: 'NumpadAdd', ctrlKey: true }, zoomIn, true],
  ['held Ctrl+= (repeat)', { key: '=', ctrlKey: true, repeat: true }, zoomIn, true],
  ['Ctrl+-', { key: '-', ctrlKey: true }, zoomOut, true],
  ['Ctrl+_', { key: '_', ctrlKey: true, shiftKey: true }, zoomOut, true],
  ['Ctrl+NumpadSubtract', { key: 'Subtract', code: 'NumpadSubtract', ctrlKey: true }, zoomOut, true],
  ['Ctrl+0', { key: '0', ctrlKey: true }, zoomReset, true],
  ['Ctrl+Numpad0', { key: 'Insert', code: 'Numpad0', ctrlKey: true }, zoomReset, true],
  ['Ctrl+Shift+0', { key: ')', code: 'Digit0', ctrlKey: true, shiftKey: true }, none, false],
  ['Ctrl+Alt+=', { key: '=', ctrlKey: true, altKey: true }, none, false],
  ['Ctrl+Shift+I without developer tools', { key: 'I', ctrlKey: true, shiftKey: true }, none, false],
  ['Ctrl+a', { key: 'a', ctrlKey: true }, none, false],
];

for (const [name, ev, calls, consumed] of cases) {
  const env = run(scripts.plain);
  assert.strictEqual(env.listeners.length, 1, 'one listener');
  assert.strictEqual(env.listeners[0].capture, true, 'capture phase');
  const result = press(env, ev);
  assert.deepStrictEqual(env.calls, calls, name);
  assert.strictEqual(result.consumed, consumed, name + ': consumed');
  assert.strictEqual(result.pageSaw, !consumed, name + ': page listener');
}

// The developer-tools variant opens them on Ctrl/Meta+Shift+I.
for (const key of ['I', 'i']) {
  const env = run(scripts.devtools);
  assert.ok(press(env, { key, ctrlKey: true, shiftKey: true }).consumed);
  assert.deepStrictEqual(env.calls, [['open_devtools', {}]]);
}

// A missing or failing invoke function is swallowed; the key is still consumed.
{
  const env = run(scripts.plain, () => { throw new Error('refused'); });
  assert.ok(press(env, { key: 'F5' }).consumed);
}
{
  let rejected = 0;
  const env = run(scripts.plain, () => { rejected++; return Promise.reject('command app_zoom not allowed'); });
  assert.ok(press(env, { key: '=', ctrlKey: true }).consumed);
  assert.strictEqual(rejected, 1);
}
process.on('unhandledRejection', (e) => { console.error('unhandled rejection', e); process.exit(1); });
console.log('shortcut script: ok');
