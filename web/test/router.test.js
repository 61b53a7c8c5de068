import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseHash, matchRoute, link } from '../console/js/router.js';

const routes = [
  { path: 'instances/new', page: 'new' },
  { path: 'instances/:id', page: 'one' },
  { path: 'instances', page: 'list' },
];

test('fragments name pages, with parameters and a query', () => {
  const cases = [
    ['', ['dashboard'], ''],
    ['#/', ['dashboard'], ''],
    ['#/nodes', ['nodes'], ''],
    ['#/logs?service=registry&x=1', ['logs'], 'service=registry&x=1'],
    ['#/instances/a%2Fb', ['instances', 'a/b'], ''],
    ['#/instances/%E0%A4%A', ['instances', '%E0%A4%A'], ''],
  ];
  for (const [hash, parts, query] of cases) {
    const parsed = parseHash(hash);
    assert.deepEqual(parsed.parts, parts, hash);
    assert.equal(parsed.query.toString(), query, hash);
  }
});

test('the first matching route wins', () => {
  assert.equal(matchRoute(routes, ['instances', 'new']).route.page, 'new');
  assert.deepEqual(matchRoute(routes, ['instances', 'x1']).params, { id: 'x1' });
  assert.equal(matchRoute(routes, ['instances', 'x1', 'more']), null);
  assert.equal(link('instances', 'a/b c'), '#/instances/a%2Fb%20c');
  assert.deepEqual(parseHash(link('instances', 'a/b c')).parts, ['instances', 'a/b c']);
});
