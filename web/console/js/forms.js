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

// "key=value" lines as instance metadata. A value that reads as a JSON
// number, true or false becomes one; anything else stays text.
export function parseMetadata(lines) {
  const metadata = {};
  for (const raw of String(lines || '').split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    const at = line.indexOf('=');
    if (at <= 0) throw new FormError(`metadata: expected key=value, got: ${line}`);
    const key = line.slice(0, at).trim();
    const value = line.slice(at + 1).trim();
    if (value === 'true' || value === 'false') metadata[key] = value === 'true';
    else if (/^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/.test(value)) metadata[key] = Number(value);
    else metadata[key] = value;
  }
  return metadata;
}

// "a, b,,c" -> ["a", "b", "c"]
export function splitList(value) {
  return String(value || '')
    .split(',')
    .map((v) => v.trim())
    .filter(Boolean);
}

// The body of POST api/v1/vm from the new-instance form. base64 encodes the
// startup script's text (the controller takes it in standard Base64).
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
  const metadata = parseMetadata(values.metadata);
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
