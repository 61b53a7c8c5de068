import { test } from 'node:test';
import assert from 'node:assert/strict';
import { donutSegments, capacityBars, ringPath } from '../console/js/charts.js';

test('ring segments share the full turn in order, the large-arc flag past half', () => {
  const segs = donutSegments([{ state: 'Active', count: 3 }, { state: 'Offline', count: 1 }, { state: 'X', count: 0 }]);
  assert.deepEqual(segs.map((s) => [s.state, s.share]), [['Active', 0.75], ['Offline', 0.25]]);
  assert.match(segs[0].d, /^M60 6 A54 54 0 1 1 /, 'three quarters: large arc from twelve o\'clock');
  assert.match(segs[1].d, /A54 54 0 0 1 60 6 /, 'the last segment ends back at twelve o\'clock');
  assert.deepEqual(donutSegments([]), []);
  assert.deepEqual(donutSegments([{ state: 'A', count: 0 }]), []);
});

test('a single state is drawn as two halves, since one arc cannot close a circle', () => {
  const [seg] = donutSegments([{ state: 'Started', count: 10000 }]);
  assert.equal(seg.share, 1);
  assert.equal((seg.d.match(/M/g) || []).length, 2);
  assert.ok(!seg.d.includes('NaN'));
  assert.equal(ringPath(0, 0, 1, 2, 0, Math.PI / 2), 'M0 -2 A2 2 0 0 1 2 0 L1 0 A1 1 0 0 0 0 -1 Z');
});

test('capacity bars are shares of the largest row and never go negative', () => {
  const bars = capacityBars([
    { name: 'a', capacity: 10, used: 5 },
    { name: 'b', capacity: 4, used: 6 },
    { name: 'c', capacity: 0, used: 0 },
    { name: 'd', capacity: 3, used: 1 },
  ]);
  assert.deepEqual(bars.map((b) => [b.name, b.usedShare, b.freeShare]),
    [['a', 50, 50], ['b', 60, 0], ['c', 0, 0], ['d', 10, 20]]);
  assert.deepEqual(capacityBars([{ name: 'e', capacity: 0, used: 0 }]).map((b) => [b.usedShare, b.freeShare]), [[0, 0]]);
});
