import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LineSplitter, HeldLines, openLiveStream, closeLiveStream, liveStreamOpen } from '../console/js/logstream.js';

test('streamed text is cut into whole lines', () => {
  const s = new LineSplitter();
  assert.deepEqual(s.push('a\r\nb'), ['a']);
  assert.deepEqual(s.push('c\n\nd'), ['bc', '']);
  assert.deepEqual(s.end(), ['d']);
  assert.deepEqual(s.end(), []);
});

// A stream that sends its chunks and then stays open until aborted.
function endlessApi(chunks, log) {
  return {
    stream: async (path, query, signal) => {
      log.push({ opened: query.service, signal });
      const body = new ReadableStream({
        start(controller) {
          for (const c of chunks) controller.enqueue(new TextEncoder().encode(c));
          signal.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
        },
      });
      return new Response(body);
    },
  };
}

test('a tab holds one live stream: opening another or leaving closes it', async () => {
  const log = [];
  const lines = [];
  const ends = [];
  const api = endlessApi(['one\ntw', 'o\n'], log);
  const first = openLiveStream(api, 'api/v1/registry/log/streamer', { service: 'a' },
    { onLines: (l) => lines.push(...l), onEnd: (e) => ends.push(['a', e]) });
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(lines, ['one', 'two']);
  assert.equal(liveStreamOpen(), true);

  const second = openLiveStream(api, 'api/v1/registry/log/streamer', { service: 'b' },
    { onLines: () => {}, onEnd: (e) => ends.push(['b', e]) });
  await first;
  assert.equal(log[0].signal.aborted, true, 'opening a second stream aborts the first');
  assert.equal(log.length, 2);
  assert.equal(liveStreamOpen(), true);

  closeLiveStream();
  await second;
  assert.equal(log[1].signal.aborted, true);
  assert.equal(liveStreamOpen(), false);
  assert.deepEqual(ends, [['a', null], ['b', null]], 'streams we closed end without an error');
});

test('a stream the server ends reports it; a failed open reports its error', async () => {
  const ends = [];
  const finite = { stream: async () => new Response('x\ny') };
  const lines = [];
  await openLiveStream(finite, 'p', {}, { onLines: (l) => lines.push(...l), onEnd: (e) => ends.push(e) });
  assert.deepEqual(lines, ['x', 'y']);
  const failing = { stream: async () => { throw new Error('403 Forbidden'); } };
  await openLiveStream(failing, 'p', {}, { onLines: () => {}, onEnd: (e) => ends.push(e && e.message) });
  assert.deepEqual(ends, [null, '403 Forbidden']);
  assert.equal(liveStreamOpen(), false);
});

test('lines held while paused come back in order; what the hold cannot keep is counted', () => {
  const held = new HeldLines(3);
  held.hold(['1', '2']);
  assert.deepEqual(held.release(), { lines: ['1', '2'], dropped: 0 });
  assert.deepEqual(held.release(), { lines: [], dropped: 0 }, 'a release empties the hold');
  held.hold(['1', '2']);
  held.hold(['3', '4', '5']);
  held.hold(['6']);
  assert.deepEqual(held.release(), { lines: ['5', '6'], dropped: 4 }, 'the gap\'s mark takes a line\'s place');
  held.hold(['1', '2', '3']);
  assert.deepEqual(held.release(), { lines: ['1', '2', '3'], dropped: 0 }, 'a full hold without a gap is kept whole');
});
