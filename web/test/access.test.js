import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Access, switchOn, PAGES } from '../console/js/access.js';

test('a switch follows its own entry, else "*"', () => {
  const cases = [
    [{ '*': true }, 'groups', true],
    [{ '*': true, groups: false }, 'groups', false],
    [{ '*': false, groups: true }, 'groups', true],
    [{ '*': false }, 'eventLogging', false],
    [{}, 'groups', false],
    [null, 'groups', false],
  ];
  for (const [features, name, on] of cases) assert.equal(switchOn(features, name), on, JSON.stringify(features));
});

function pages(options) {
  return new Access(options).visiblePages().map((p) => p.id);
}

test('"groups" off hides the node groups page, group fields and capacity chart', () => {
  const on = new Access({ features: { '*': true } });
  const off = new Access({ features: { '*': true, groups: false } });
  assert.ok(on.visiblePages().some((p) => p.id === 'node-groups'));
  assert.ok(!off.visiblePages().some((p) => p.id === 'node-groups'));
  assert.equal(off.groups(), false);
});

test('without authentication every page but permission groups is offered', () => {
  const all = PAGES.map((p) => p.id).filter((id) => id !== 'permission-groups');
  assert.deepEqual(pages({ features: { '*': true } }), all);
  assert.ok(pages({ authConfig: { superuser: { enabled: true } }, features: { '*': true } })
    .includes('permission-groups'));
});

test('permissions limit what is offered only under route authorization for non-root callers', () => {
  const authz = { superuser: { enabled: true }, authorization: { enabled: true } };
  const member = new Access({ authConfig: authz, features: { '*': true }, permissions: ['list_vms', 'start_vm'] });
  assert.equal(member.can('start_vm'), true);
  assert.equal(member.can('terminate_vm'), false);
  assert.deepEqual(member.visiblePages().map((p) => p.id), ['dashboard', 'instances']);

  const root = new Access({ authConfig: authz, features: { '*': true }, permissions: [], superUser: true });
  assert.equal(root.can('terminate_vm'), true);

  // Authentication without route authorization: userinfo says nothing useful.
  const plain = new Access({ authConfig: { superuser: { enabled: true } }, features: { '*': true }, permissions: [] });
  assert.equal(plain.can('delete_node'), true);
});

test('API keys, permission groups and settings follow their switches and the published auth map', () => {
  const a = new Access({ authConfig: { api_keys: { enabled: true }, resource_management: { enabled: true } },
    features: { '*': true, apiKeyAuth: false, eventLogging: false } });
  assert.equal(a.controllerApiKeys(), true);
  assert.equal(a.needsPermissionGroup(), true);
  assert.ok(!a.visiblePages().some((p) => p.id === 'api-keys'));
  assert.deepEqual(a.settings(), ['LocalRegistryAddress', 'RemoteRegistryAddress']);
  const b = new Access({ features: { '*': true, 'registry-dynamic-config': false } });
  assert.deepEqual(b.settings(), ['EventLogUrl']);
  assert.equal(b.controllerApiKeys(), false);
});
