// Turning form input into the JSON bodies the controller takes. Optional
// keys are left out when their field is empty, since the controller tells
// an absent key from an empty or zero one.

export class FormError extends Error {}

function text(values, name) {
  const v = values[name];
  return typeof v === 'string' ? v.trim() : '';
}

function wholeNumber(values, name, { min = 0, max = Number.MAX_SAFE_INTEGER } = {}) {
  const v = text(values, name);
  if (v === '') return undefined;
  if (!/^-?\d+$/.test(v)) throw new FormError(`${name}: not a whole number: ${v}`);
  const n = Number(v);
  if (n < min || n > max) throw new FormError(`${name}: must be between ${min} and ${max}`);
  return n;
}

// Instance metadata maps keys to texts, numbers and booleans. The form edits
// it as entries {key, value, type}: value is the text shown, type one of
// METADATA_TYPES. Keys and texts are taken exactly as typed ("=" and line
// breaks included), and a text stays a text however it reads.
export const METADATA_TYPES = ['text', 'number', 'boolean'];

function metadataType(value) {
  if (typeof value === 'number') return 'number';
  if (typeof value === 'boolean') return 'boolean';
  return 'text';
}

// A stored value as the form shows it.
export function metadataText(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return JSON.stringify(value);
}

// The entries of stored metadata, in key order.
export function metadataEntries(metadata) {
  return Object.keys(metadata || {}).sort().map((key) => ({
    key, value: metadataText(metadata[key]), type: metadataType(metadata[key]),
  }));
}

const JSON_NUMBER = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/;

// The value an entry stands for. The controller removes a key whose value
// is the empty text, so an empty text cannot be kept.
function metadataValue({ key, value, type }) {
  if (type === 'number') {
    const typed = value.trim();
    if (!JSON_NUMBER.test(typed)) throw new FormError(`metadata ${JSON.stringify(key)}: not a number: ${value}`);
    const n = Number(typed);
    // JSON would carry such a number as null, or rounded to another one.
    if (!Number.isFinite(n)) {
      throw new FormError(`metadata ${JSON.stringify(key)}: ${typed} is too large for a number; keep it as text`);
    }
    if (Number.isInteger(n) && !Number.isSafeInteger(n)) {
      throw new FormError(`metadata ${JSON.stringify(key)}: ${typed} is a whole number of 2^53 or more, which a `
        + 'number cannot keep exactly; keep it as text');
    }
    return n;
  }
  if (type === 'boolean') {
    if (value.trim() !== 'true' && value.trim() !== 'false') {
      throw new FormError(`metadata ${JSON.stringify(key)}: true or false, not ${value}`);
    }
    return value.trim() === 'true';
  }
  if (value === '') throw new FormError(`metadata ${JSON.stringify(key)}: the value is empty (remove the entry instead)`);
  return value;
}

// The entries that say something (an entry with neither key nor value is
// left out), checked: every one has a key, no key twice.
function filledEntries(entries) {
  const filled = entries.filter((e) => e.key !== '' || e.value !== '');
  const seen = new Set();
  for (const e of filled) {
    if (e.key.trim() === '') throw new FormError(`metadata: the value ${JSON.stringify(e.value)} has no key`);
    if (seen.has(e.key)) throw new FormError(`metadata: the key ${JSON.stringify(e.key)} is given twice`);
    seen.add(e.key);
  }
  return filled;
}

// The metadata of a new instance.
export function metadataFromEntries(entries) {
  const metadata = {};
  for (const e of filledEntries(entries)) metadata[e.key] = metadataValue(e);
  return metadata;
}

// What an update must send to turn the entries the form drew (or last
// saved) into the entries it holds now: the controller merges what it is
// sent into what it keeps, and removes a key sent with the empty text. Only
// what the operator changed is sent, so that values other clients stored
// meanwhile, and untouched values in their exact form, are kept; a key
// the operator took out is removed.
export function metadataChanges(before, entries) {
  const was = new Map((before || []).filter((e) => e.key !== '' || e.value !== '').map((e) => [e.key, e]));
  const changes = {};
  const kept = new Set();
  for (const e of filledEntries(entries)) {
    kept.add(e.key);
    const old = was.get(e.key);
    if (old && old.value === e.value && old.type === e.type) continue;
    changes[e.key] = metadataValue(e);
  }
  for (const key of was.keys()) {
    if (!kept.has(key)) changes[key] = '';
  }
  return changes;
}

// The body of PUT api/v1/vm: the name and external id when they changed
// since before ({name, external_id, entries}: what the form drew or last
// saved), and the metadata changes when there are any. Empty when nothing
// changed.
export function buildInstanceUpdate(before, values, entries) {
  const body = {};
  for (const key of ['name', 'external_id']) {
    if ((values[key] || '') !== (before[key] || '')) body[key] = values[key] || '';
  }
  const metadata = metadataChanges(before.entries, entries);
  if (Object.keys(metadata).length > 0) body.metadata = metadata;
  return body;
}

// What of an update the instance read back does not hold: a list of texts
// naming the fields, empty when the controller kept everything asked.
export function updateNotKept(asked, instance) {
  const missed = [];
  for (const key of ['name', 'external_id']) {
    if (key in asked && (instance[key] || '') !== asked[key]) missed.push(key);
  }
  const metadata = instance.metadata || {};
  for (const [key, value] of Object.entries(asked.metadata || {})) {
    const has = Object.prototype.hasOwnProperty.call(metadata, key);
    if (value === '' ? has : !has || metadata[key] !== value) missed.push(`metadata ${JSON.stringify(key)}`);
  }
  return missed;
}

// "a, b,,c" -> ["a", "b", "c"]
export function splitList(value) {
  return String(value || '')
    .split(',')
    .map((v) => v.trim())
    .filter(Boolean);
}

// The body of POST api/v1/vm from the new-instance form, whose metadata
// comes as entries. base64 encodes the startup script's text (the
// controller takes it in standard Base64).
export function buildStartRequest(values, base64) {
  const body = {};
  const vmid = text(values, 'vmid');
  if (!vmid) throw new FormError('a template is required');
  body.vmid = vmid;
  for (const key of ['tag', 'name', 'external_id', 'group', 'group_id', 'node_id', 'usb_device', 'vlan_tag',
    'mac_address']) {
    const v = text(values, key);
    if (v !== '') body[key] = v;
  }
  const numbers = {
    version: { min: 0 },
    count: { min: 0, max: 1000 },
    priority: { min: 1, max: 9999 },
    vcpu: { min: 1 },
    vram: { min: 1 },
    script_timeout: { min: 0 },
  };
  for (const [key, range] of Object.entries(numbers)) {
    const n = wholeNumber(values, key, range);
    if (n !== undefined) body[key] = n;
  }
  const metadata = metadataFromEntries(values.metadata || []);
  if (Object.keys(metadata).length > 0) body.metadata = metadata;
  const script = typeof values.startup_script === 'string' ? values.startup_script : '';
  if (script.trim() !== '') body.startup_script = base64(script);
  return body;
}

// A node's groups from the boxes ticked for it (group ids): the ticked
// groups it is not in yet, and the groups it is in that are no longer ticked.
export function membershipChange(current, ticked) {
  return {
    attach: ticked.filter((id) => !current.includes(id)),
    detach: current.filter((id) => !ticked.includes(id)),
  };
}

// The body of POST api/v1/node/config: only the fields that were filled.
export function buildNodeConfig(nodeId, values) {
  const body = { node_id: nodeId };
  for (const key of ['name', 'host', 'capacity_mode']) {
    const v = text(values, key);
    if (v !== '') body[key] = v;
  }
  for (const key of ['max_vm_count', 'vcpu_override', 'ram_override']) {
    const n = wholeNumber(values, key);
    if (n !== undefined) body[key] = n;
  }
  for (const key of ['drain_mode', 'disable_central_logging']) {
    if (values[key] === 'true' || values[key] === 'false') body[key] = values[key] === 'true';
  }
  return body;
}

// The body of POST api/v1/registry/vm/distribute.
export function buildDistribution(values) {
  const templateId = text(values, 'template_id');
  if (!templateId) throw new FormError('a template is required');
  const body = { template_id: templateId };
  for (const key of ['tag', 'group', 'group_id']) {
    const v = text(values, key);
    if (v !== '') body[key] = v;
  }
  const version = wholeNumber(values, 'version');
  if (version !== undefined) body.version = version;
  const nodes = splitList(values.node_ids);
  if (nodes.length > 0) body.node_ids = nodes;
  return body;
}

// API keys, the controller's and the registry's alike: {id, ttl, groups}
// and, when creating, an optional public key.
export function buildApiKey(values, { creating }) {
  const id = text(values, 'id');
  if (!/^[a-zA-Z0-9-]+$/.test(id)) throw new FormError('key id: letters, digits and "-" only');
  const ttl = wholeNumber(values, 'ttl', { min: 1 });
  if (ttl === undefined) throw new FormError('a lifetime in seconds is required');
  const body = { id, ttl, groups: splitList(values.groups) };
  const publicKey = text(values, 'publicKey');
  if (creating && publicKey !== '') body.publicKey = publicKey.replace(/-----[^-]+-----|\s+/g, '');
  return body;
}

// The private key a new controller key comes with, shown once: the
// controller answers it as the Base64 text of its PKCS #1 DER form (a
// SEQUENCE with a two-byte length: "MII..."). The registry answers the key's
// id, and a key made from a given public key has no answer; neither is a
// private key. Returns the key or null.
export function createdPrivateKey(kind, answer) {
  if (kind !== 'controller' || typeof answer !== 'string') return null;
  return /^MII[A-Za-z0-9+/]+={0,2}$/.test(answer) ? answer : null;
}
