import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildStartRequest, buildNodeConfig, buildDistribution, buildApiKey, parseMetadata, splitList, FormError,
  membershipChange, createdPrivateKey,
} from '../console/js/forms.js';

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

test('a start request holds only what was filled, numbers as numbers', () => {
  assert.deepEqual(buildStartRequest({ vmid: ' t1 ', tag: '', count: '', priority: '', node_id: '', metadata: '' }, b64),
    { vmid: 't1' });
  assert.deepEqual(buildStartRequest({
    vmid: 't1', tag: 'latest', count: '3', priority: '50', group_id: 'g1', node_id: 'n1', name: 'ci-runner',
    metadata: 'owner=ci\nbuild=42\nfast=true', startup_script: 'echo hi\n', script_timeout: '0',
  }, b64), {
    vmid: 't1', tag: 'latest', name: 'ci-runner', group_id: 'g1', node_id: 'n1', count: 3, priority: 50,
    script_timeout: 0, metadata: { owner: 'ci', build: 42, fast: true }, startup_script: 'ZWNobyBoaQo=',
  });
});

test('a start request refuses what the controller would', () => {
  const cases = [
    [{}, /template is required/],
    [{ vmid: 't', count: '2.5' }, /count: not a whole number/],
    [{ vmid: 't', priority: '0' }, /priority: must be between 1 and 9999/],
    [{ vmid: 't', priority: '10000' }, /priority/],
    [{ vmid: 't', metadata: 'novalue' }, /metadata: expected key=value/],
  ];
  for (const [values, message] of cases) {
    assert.throws(() => buildStartRequest(values, b64), (e) => e instanceof FormError && message.test(e.message));
  }
});

test('metadata keeps texts that only look like other things as texts', () => {
  assert.deepEqual(parseMetadata(' a = 1.5e3 \nb=007\nc=True\nd=x=y\n\n'), { a: 1500, b: '007', c: 'True', d: 'x=y' });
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
