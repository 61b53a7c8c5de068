import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatBytes, formatGibibytes, formatPercent, formatDuration, formatAge, formatTime, stateClass, formatVersion,
  formatValue,
} from '../console/js/format.js';

test('sizes', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1536, '1.5 KiB'], [200 * 1024 ** 3, '200 GiB'],
    [1024 ** 6, '1024 PiB'], [-1, '-'], ['x', '-'], [undefined, '-']];
  for (const [n, text] of cases) assert.equal(formatBytes(n), text, String(n));
  assert.equal(formatGibibytes(64), '64.0 GiB', 'a node of 64 GiB');
  assert.equal(formatGibibytes(1536), '1.5 TiB');
});

test('percentages are clamped', () => {
  const cases = [[0.256, '26%'], [1.3, '100%'], [-0.1, '0%'], [NaN, '-'], [undefined, '-']];
  for (const [n, text] of cases) assert.equal(formatPercent(n), text, String(n));
});

test('durations and ages', () => {
  const cases = [[0, '0s'], [42, '42s'], [303, '5m 3s'], [7800, '2h 10m'], [273600, '3d 4h'], [3600, '1h'], [-5, '-']];
  for (const [n, text] of cases) assert.equal(formatDuration(n), text, String(n));
  const now = Date.parse('2024-05-01T12:00:00Z');
  assert.equal(formatAge('2024-05-01T11:59:18.123456789Z', now), '41s ago');
  assert.equal(formatAge(now / 1000 + 60, now), '0s ago');
  assert.equal(formatAge('0001-01-01T00:00:00Z', now), '-');
  assert.equal(formatAge(0, now), '-');
});

test('times from Unix seconds and RFC 3339 with nanoseconds', () => {
  assert.equal(formatTime(1714564805), '2024-05-01 12:00:05');
  assert.equal(formatTime('2024-05-01T12:00:05.123456789+02:00'), '2024-05-01 10:00:05');
  assert.equal(formatTime('garbage'), '-');
});

test('state classes, versions and metadata values', () => {
  assert.equal(stateClass('Drain Mode'), 'state-drain-mode');
  assert.equal(stateClass('<img src=x>'), 'state-img-src-x');
  assert.equal(stateClass(''), 'state-unknown');
  assert.equal(formatVersion({ product: 'agent', version: '1.2.3', build: '45' }), '1.2.3-45');
  assert.equal(formatVersion(null), '-');
  assert.deepEqual([formatValue('a'), formatValue(2.5), formatValue(false), formatValue(null), formatValue({ a: 1 })],
    ['a', '2.5', 'false', '', '{"a":1}']);
});
