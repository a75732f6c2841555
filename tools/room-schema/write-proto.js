#!/usr/bin/env node
// Writes the room library's message schema as one proto2 file for protoc, read from the
// generated JavaScript modules that ship beside the library (same version). We keep no copy
// of the schema in the repository: it always matches the installed library.
//
// usage: write-proto.js <dir of the *_pb.js modules> <output .proto file>
'use strict';

const fs = require('fs');
const path = require('path');

const [protoDir, outFile] = process.argv.slice(2);
if (!protoDir || !outFile) {
  console.error('usage: write-proto.js <proto module dir> <output file>');
  process.exit(2);
}

const PACKAGE = 'livekit.proto';

// ScalarType numbers of the JavaScript runtime, which follow descriptor.proto's field types.
const SCALARS = {
  1: 'double', 2: 'float', 3: 'int64', 4: 'uint64', 5: 'int32', 6: 'fixed64', 7: 'fixed32',
  8: 'bool', 9: 'string', 12: 'bytes', 13: 'uint32', 15: 'sfixed32', 16: 'sfixed64',
  17: 'sint32', 18: 'sint64',
};

const messages = new Map();  // full name -> message type
const enums = new Map();     // full name -> enum type

for (const file of fs.readdirSync(protoDir).filter((f) => f.endsWith('_pb.js')).sort()) {
  const mod = require(path.resolve(protoDir, file));
  for (const value of Object.values(mod)) {
    if (!value || typeof value.typeName !== 'string') continue;
    if (value.fields && typeof value.fields.list === 'function') messages.set(value.typeName, value);
  }
}
// Enums are exported as plain lookup objects; their descriptions are reached through the
// fields that use them.
for (const m of messages.values()) {
  for (const f of m.fields.list()) {
    const e = f.kind === 'enum' ? f.T : f.kind === 'map' && f.V.kind === 'enum' ? f.V.T : null;
    if (e) enums.set(e.typeName, e);
  }
}
if (messages.size === 0) {
  console.error(`no message types found in ${protoDir}`);
  process.exit(1);
}

// Every type hangs under its parent message (nested) or the package (top level).
function parentOf(name) {
  const cut = name.lastIndexOf('.');
  const parent = name.slice(0, cut);
  return messages.has(parent) ? parent : null;
}
const children = new Map();  // parent full name (or '') -> [full names]
for (const name of [...messages.keys(), ...enums.keys()]) {
  if (!name.startsWith(PACKAGE + '.')) throw new Error(`type outside ${PACKAGE}: ${name}`);
  const key = parentOf(name) ?? '';
  if (!children.has(key)) children.set(key, []);
  children.get(key).push(name);
}

function typeRef(kind, T) {
  if (kind === 'scalar') {
    const s = SCALARS[T];
    if (!s) throw new Error(`unknown scalar type ${T}`);
    return s;
  }
  return '.' + T.typeName;
}

function defaultText(field) {
  const d = field.default;
  if (d === undefined) return null;
  if (field.kind === 'enum') {
    const v = field.T.values.find((e) => e.no === d);
    return v ? v.name : null;
  }
  if (field.T === 9) return JSON.stringify(String(d));
  if (field.T === 12) return null;  // byte defaults do not occur in this schema
  if (typeof d === 'bigint') return d.toString();
  if (typeof d === 'number' && !Number.isFinite(d)) return Number.isNaN(d) ? 'nan' : d > 0 ? 'inf' : '-inf';
  return String(d);
}

function fieldLine(field) {
  if (field.kind === 'map') {
    return `map<${typeRef('scalar', field.K)}, ${typeRef(field.V.kind, field.V.T)}> ${field.name} = ${field.no};`;
  }
  const opts = [];
  const def = defaultText(field);
  if (def !== null) opts.push(`default = ${def}`);
  if (field.packed && field.repeated) opts.push('packed = true');
  const label = field.oneof ? '' : field.repeated ? 'repeated ' : field.req ? 'required ' : 'optional ';
  const suffix = opts.length ? ` [${opts.join(', ')}]` : '';
  return `${label}${typeRef(field.kind, field.T)} ${field.name} = ${field.no}${suffix};`;
}

function shortName(full) {
  return full.slice(full.lastIndexOf('.') + 1);
}

function writeEnum(e, indent, out) {
  out.push(`${indent}enum ${shortName(e.typeName)} {`);
  for (const v of e.values) out.push(`${indent}  ${v.name} = ${v.no};`);
  out.push(`${indent}}`);
}

function writeMessage(m, indent, out) {
  out.push(`${indent}message ${shortName(m.typeName)} {`);
  for (const child of children.get(m.typeName) ?? []) writeType(child, indent + '  ', out);
  const fields = m.fields.list();
  const seenOneofs = new Set();
  for (const f of fields) {
    if (f.oneof) {
      const name = f.oneof.name;
      if (seenOneofs.has(name)) continue;
      seenOneofs.add(name);
      out.push(`${indent}  oneof ${name} {`);
      for (const g of fields.filter((x) => x.oneof && x.oneof.name === name)) {
        out.push(`${indent}    ${fieldLine(g)}`);
      }
      out.push(`${indent}  }`);
    } else {
      out.push(`${indent}  ${fieldLine(f)}`);
    }
  }
  out.push(`${indent}}`);
}

function writeType(name, indent, out) {
  if (messages.has(name)) writeMessage(messages.get(name), indent, out);
  else writeEnum(enums.get(name), indent, out);
}

const out = [
  '// Generated at build time from the installed room library package. Do not edit.',
  'syntax = "proto2";',
  `package ${PACKAGE};`,
  '',
];
for (const name of children.get('').sort()) writeType(name, '', out);
out.push('');

fs.mkdirSync(path.dirname(path.resolve(outFile)), { recursive: true });
const tmp = outFile + '.tmp';
fs.writeFileSync(tmp, out.join('\n'));
fs.renameSync(tmp, outFile);
