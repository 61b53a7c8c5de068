import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildStartRequest, buildNodeConfig, buildDistribution, buildApiKey, splitList, FormError, membershipChange,
  createdPrivateKey, metadataEntries, metadataFromEntries, metadataChanges, buildInstanceUpdate, updateNotKept,
} from '../console/js/forms.js';

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

const entry = (key, value, type = 'text') => ({ key, value, type });

test('a start request holds only what was filled, numbers as numbers', () => {
  assert.deepEqual(buildStartRequest({ vmid: ' t1 ', tag: '', count: '', priority: '', node_id: '',
    metadata: [entry('', '')] }, b64), { vmid: 't1' });
  assert.deepEqual(buildStartRequest({
    vmid: 't1', tag: 'latest', count: '3', priority: '50', group_id: 'g1', node_id: 'n1', name: 'ci-runner',
    metadata: [entry('owner', 'ci'), entry('build', '42', 'number'), entry('fast', 'true', 'boolean'), entry('v', '1.10')],
    startup_script: 'echo hi\n', script_timeout: '0',
  }, b64), {
    vmid: 't1', tag: 'latest', name: 'ci-runner', group_id: 'g1', node_id: 'n1', count: 3, priority: 50,
    script_timeout: 0, metadata: { owner: 'ci', build: 42, fast: true, v: '1.10' }, startup_script: 'ZWNobyBoaQo=',
  });
});

test('a start request refuses what the controller would', () => {
  const cases = [
    [{}, /template is required/],
    [{ vmid: 't', count: '2.5' }, /count: not a whole number/],
    [{ vmid: 't', priority: '0' }, /priority: must be between 1 and 9999/],
    [{ vmid: 't', priority: '10000' }, /priority/],
    [{ vmid: 't', metadata: [entry('', 'orphan')] }, /metadata: the value "orphan" has no key/],
    [{ vmid: 't', metadata: [entry('a', '1'), entry('a', '2')] }, /metadata: the key "a" is given twice/],
    [{ vmid: 't', metadata: [entry('n', '1.2.3', 'number')] }, /metadata "n": not a number: 1.2.3/],
    [{ vmid: 't', metadata: [entry('b', 'yes', 'boolean')] }, /metadata "b": true or false, not yes/],
    [{ vmid: 't', metadata: [entry('e', '')] }, /metadata "e": the value is empty/],
    [{ vmid: 't', metadata: [entry('big', '1e400', 'number')] }, /metadata "big": 1e400 is too large for a number/],
    [{ vmid: 't', metadata: [entry('n', '-1e309', 'number')] }, /metadata "n": -1e309 is too large for a number/],
    [{ vmid: 't', metadata: [entry('id', '12345678901234567890', 'number')] },
      /metadata "id": 12345678901234567890 is a whole number of 2\^53 or more, which a number cannot keep exactly; keep/],
    [{ vmid: 't', metadata: [entry('id', '9007199254740993', 'number')] }, /2\^53 or more/],
    [{ vmid: 't', metadata: [entry('id', '-9007199254740992', 'number')] }, /2\^53 or more/],
    [{ vmid: 't', metadata: [entry('id', '1e300', 'number')] }, /2\^53 or more/],
  ];
  for (const [values, message] of cases) {
    assert.throws(() => buildStartRequest(values, b64), (e) => e instanceof FormError && message.test(e.message));
  }
  assert.deepEqual(buildStartRequest({ vmid: 't', metadata: [entry('a', '9007199254740991', 'number'),
    entry('b', '-9007199254740991', 'number'), entry('c', '1.5e-300', 'number'), entry('d', '1e3', 'number')] },
  b64).metadata, { a: 2 ** 53 - 1, b: 1 - 2 ** 53, c: 1.5e-300, d: 1000 }, 'numbers JSON carries exactly pass');
});

// Metadata an operator edits: texts that read like numbers, a key and a
// value holding "=" and line breaks.
const stored = { version: '1.10', ci: 'true', ticket: '42', 'k=v': 'x', owner: 'qa', count: 7, fast: true,
  'two\nlines': 'a\nb=c' };

test('stored metadata is shown as it is, each value with its type', () => {
  assert.deepEqual(metadataEntries(stored), [
    entry('ci', 'true'), entry('count', '7', 'number'), entry('fast', 'true', 'boolean'), entry('k=v', 'x'),
    entry('owner', 'qa'), entry('ticket', '42'), entry('two\nlines', 'a\nb=c'), entry('version', '1.10'),
  ]);
  assert.deepEqual(metadataFromEntries(metadataEntries(stored)), stored, 'the entries stand for the same metadata');
});

test('an update sends only the metadata changed since the form was drawn, and removes what was taken out', () => {
  const shown = metadataEntries(stored);
  const without = (key) => shown.filter((e) => e.key !== key);
  const cases = [
    ['untouched', shown, {}],
    ['a removed entry', without('owner'), { owner: '' }],
    ['a changed text', shown.map((e) => (e.key === 'version' ? entry('version', '1.20') : e)), { version: '1.20' }],
    ['a text made a number', shown.map((e) => (e.key === 'ticket' ? entry('ticket', '42', 'number') : e)), { ticket: 42 }],
    ['a renamed key', shown.map((e) => (e.key === 'k=v' ? entry('k==v', 'x') : e)), { 'k=v': '', 'k==v': 'x' }],
    ['a new entry with a line break', [...shown, entry('note', 'one\ntwo')], { note: 'one\ntwo' }],
    ['blank rows', [...shown, entry('', '')], {}],
    ['everything removed', [], Object.fromEntries(Object.keys(stored).map((k) => [k, '']))],
  ];
  for (const [name, entries, changes] of cases) assert.deepEqual(metadataChanges(shown, entries), changes, name);
  assert.deepEqual(metadataChanges(undefined, [entry('a', 'b')]), { a: 'b' });
  assert.deepEqual(metadataChanges([entry('', '')], []), {}, 'a blank row drawn is no key');
});

test('after a save, the form compares with what it saved, not with what the instance holds now', () => {
  // Saved as typed: numbers in forms the controller gives back otherwise.
  const saved = [entry('n', '1e3', 'number'), entry('v', '1.10', 'number'), entry('uni', 'u1')];
  assert.deepEqual(metadataChanges(saved, saved), {}, 'a second save with no edit sends nothing');
  assert.deepEqual(metadataChanges(saved, [saved[0], saved[1], entry('uni', 'u2')]), { uni: 'u2' },
    'only the row edited again');
});

test('an update holds what changed of the name and external id', () => {
  const before = { name: 'old', external_id: '', entries: metadataEntries(stored) };
  const entries = metadataEntries(stored);
  assert.deepEqual(buildInstanceUpdate(before, { name: 'old', external_id: '' }, entries), {});
  assert.deepEqual(buildInstanceUpdate(before, { name: 'new', external_id: '' }, entries), { name: 'new' });
  assert.deepEqual(buildInstanceUpdate(before, { name: 'old', external_id: 'x-1' }, entries.slice(1)),
    { external_id: 'x-1', metadata: { ci: '' } });
});

test('what the instance read back did not keep of an update', () => {
  const asked = { name: 'new', metadata: { owner: '', ticket: 42, note: 'a\nb' } };
  const cases = [
    [{ name: 'new', metadata: { ticket: 42, note: 'a\nb' } }, []],
    [{ name: 'old', metadata: { owner: 'qa', ticket: '42', note: 'a\nb' } },
      ['name', 'metadata "owner"', 'metadata "ticket"']],
    [{ name: 'new' }, ['metadata "ticket"', 'metadata "note"']],
  ];
  for (const [instance, missed] of cases) assert.deepEqual(updateNotKept(asked, instance), missed);
});

test('node configuration, distribution and API key bodies', () => {
  assert.deepEqual(buildNodeConfig('n1', { name: '', max_vm_count: '2', drain_mode: 'true', capacity_mode: '' }),
    { node_id: 'n1', max_vm_count: 2, drain_mode: true });
  assert.deepEqual(buildNodeConfig('n1', { drain_mode: '' }), { node_id: 'n1' });
  assert.deepEqual(buildDistribution({ template_id: 't', node_ids: 'a, b,,', version: '3', group_id: '' }),
    { template_id: 't', version: 3, node_ids: ['a', 'b'] });
  assert.deepEqual(buildApiKey({ id: 'ci-1', ttl: '3600', groups: 'devs, ops', publicKey:
    '-----BEGIN PUBLIC KEY-----\nMIIB\nIjAN\n-----END PUBLIC KEY-----\n' }, { creating: true }),
  { id: 'ci-1', ttl: 3600, groups: ['devs', 'ops'], publicKey: 'MIIBIjAN' });
  assert.deepEqual(buildApiKey({ id: 'ci-1', ttl: '60', groups: '', publicKey: 'x' }, { creating: false }),
    { id: 'ci-1', ttl: 60, groups: [] });
  assert.throws(() => buildApiKey({ id: 'ci_1', ttl: '60' }, { creating: true }), /letters, digits/);
  assert.throws(() => buildApiKey({ id: 'ci', ttl: '' }, { creating: true }), /lifetime/);
  assert.deepEqual(splitList(' a ,b, '), ['a', 'b']);
});

test('ticks against a node\'s groups: what to attach and what to detach', () => {
  const cases = [
    [['a', 'b'], ['a', 'b'], { attach: [], detach: [] }],
    [['a'], ['a', 'c'], { attach: ['c'], detach: [] }],
    [['a', 'b'], ['b'], { attach: [], detach: ['a'] }],
    [[], [], { attach: [], detach: [] }],
    [['a'], ['c'], { attach: ['c'], detach: ['a'] }],
  ];
  for (const [current, ticked, change] of cases) {
    assert.deepEqual(membershipChange(current, ticked), change, `${current} ticked ${ticked}`);
  }
});

test('only a new controller key\'s answer is shown as a private key', () => {
  const key = 'MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun+/Z8ds==';
  const cases = [
    ['controller', key, key],
    ['registry', key, null],
    ['registry', 'ci-key', null],
    ['controller', 'ci-key', null],
    ['controller', undefined, null],
    ['controller', true, null],
    ['controller', `${key}\n<script>`, null],
  ];
  for (const [kind, answer, shown] of cases) assert.equal(createdPrivateKey(kind, answer), shown, `${kind} ${answer}`);
});
