import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Api, ApiError, readAnswer, readEnvelope, requestHeaders, withQuery } from '../console/js/api.js';

function answer(status, text) {
  return new Response(text, { status });
}

test('the envelope gives its body; FAIL and error statuses give the controller\'s message', async () => {
  assert.deepEqual(await readAnswer(answer(200, '{"status":"OK","message":"","body":[1,2]}\n')), [1, 2]);
  assert.equal(await readAnswer(answer(200, '{"status":"OK","message":""}')), undefined);
  assert.deepEqual(await readAnswer(answer(200, '[{"name":"a"}]')), [{ name: 'a' }]);
  assert.equal(await readAnswer(answer(200, 'plain log text\n')), 'plain log text\n');
  const cases = [
    [400, '{"status":"FAIL","message":"node groups feature is not enabled"}', 'node groups feature is not enabled'],
    [200, '{"status":"FAIL","message":"odd"}', 'odd'],
    [404, '404 page not found\n', '404 page not found'],
    [500, '', '500 '],
  ];
  for (const [status, text, message] of cases) {
    await assert.rejects(readAnswer(answer(status, text)),
      (e) => e instanceof ApiError && e.status === status && e.message.startsWith(message.trim()));
  }
});

test('every request carries the login and JSON both ways', async () => {
  const seen = [];
  const api = new Api({
    cookies: () => 'basic=OjEyMzQ1Njc4OTA%3D; superUser=1',
    fetchFn: async (url, init) => {
      seen.push({ url, init });
      return answer(200, '{"status":"OK","message":"","body":["id1"]}');
    },
  });
  assert.deepEqual(await api.post('api/v1/vm', { vmid: 't' }), ['id1']);
  await api.delete('api/v1/vm', undefined, { id: 'a b', skip: undefined });
  assert.equal(seen[0].url, '/api/v1/vm');
  assert.equal(seen[0].init.method, 'POST');
  assert.equal(seen[0].init.body, '{"vmid":"t"}');
  assert.deepEqual(seen[0].init.headers, {
    'Content-Type': 'application/json', Accept: 'application/json', Authorization: 'Basic OjEyMzQ1Njc4OTA=',
  });
  assert.equal(seen[1].url, '/api/v1/vm?id=a+b');
  assert.equal(seen[1].init.body, undefined);
  assert.equal(requestHeaders('').Authorization, undefined);
  assert.equal(withQuery('x', {}), 'x');
});

test('a 401 tells the console that the login lapsed', async () => {
  let told = 0;
  const api = new Api({
    cookies: () => '',
    fetchFn: async () => answer(401, '{"status":"FAIL","message":"Authentication Required"}'),
    onUnauthorized: () => { told += 1; },
  });
  await assert.rejects(api.get('api/v1/node'), /Authentication Required/);
  assert.equal(told, 1);
});

test('an exchange gives the answer\'s message beside its body', async () => {
  const cases = [
    ['{"status":"OK","message":"Instance was not found"}', { body: undefined, message: 'Instance was not found' }],
    ['{"status":"OK","message":"","body":{"request_id":"r1"}}', { body: { request_id: 'r1' }, message: '' }],
    ['[1]', { body: [1], message: '' }],
  ];
  for (const [text, expected] of cases) assert.deepEqual(await readEnvelope(answer(200, text)), expected, text);
  const api = new Api({ cookies: () => '', fetchFn: async () => answer(200, cases[0][0]) });
  assert.deepEqual(await api.exchange('DELETE', 'api/v1/vm', { body: { id: 'x' } }), cases[0][1]);
});
