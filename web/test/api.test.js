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

// A controller whose status route answers statusCode (or cannot be reached:
// 'down'), and whose other routes answer 401 with message; what was asked
// is listed.
function refusingController(statusCode, message) {
  const asked = [];
  return {
    asked,
    fetchFn: async (url) => {
      asked.push(url);
      if (url === '/api/v1/status' && statusCode === 'down') throw new TypeError('Failed to fetch');
      if (url === '/api/v1/status' && statusCode !== 401) return answer(statusCode, '{"status":"OK","message":""}');
      return answer(401, JSON.stringify({ status: 'FAIL', message }));
    },
  };
}

test('a 401 ends the login only when the controller refuses it, not when the registry does', async () => {
  const cases = [
    ['the controller refuses its status', 'api/v1/status', 401, 1, ['/api/v1/status']],
    ['the controller refuses a route and its status', 'api/v1/node', 401, 1, ['/api/v1/node', '/api/v1/status']],
    ['the registry refuses a file', 'api/v1/registry/files/central-logs/a.log', 200, 0,
      ['/api/v1/registry/files/central-logs/a.log', '/api/v1/status']],
    ['the controller cannot be asked', 'api/v1/registry/vm', 'down', 0, ['/api/v1/registry/vm', '/api/v1/status']],
  ];
  for (const [name, path, statusCode, ends, asked] of cases) {
    let told = 0;
    const controller = refusingController(statusCode, 'refused here');
    const api = new Api({ cookies: () => '', fetchFn: controller.fetchFn, onUnauthorized: () => { told += 1; } });
    await assert.rejects(api.get(path), (e) => e instanceof ApiError && e.status === 401 && e.message === 'refused here',
      name);
    assert.equal(told, ends, name);
    assert.deepEqual(controller.asked, asked, name);
  }
});

test('401s at once share one check of the login; a refused stream is checked too', async () => {
  let told = 0;
  const controller = refusingController(401, 'Authentication Required');
  const api = new Api({ cookies: () => '', fetchFn: controller.fetchFn, onUnauthorized: () => { told += 1; } });
  await Promise.allSettled([api.get('api/v1/node'), api.get('api/v1/vm'), api.get('api/v1/group')]);
  assert.equal(controller.asked.filter((url) => url === '/api/v1/status').length, 1);
  assert.equal(told, 3);
  await assert.rejects(api.stream('api/v1/registry/log/streamer', { service: 'registry' }), /Authentication Required/);
  assert.equal(told, 4);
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
