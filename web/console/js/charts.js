// Small charts for the dashboard: rings of counts by state in SVG, bars of
// capacity in HTML. The geometry is computed by pure functions; the draw
// functions turn it into elements.
import { h, s } from './dom.js';
import { stateClass } from './format.js';

function point(cx, cy, r, angle) {
  return [cx + r * Math.sin(angle), cy - r * Math.cos(angle)];
}

function round(n) {
  return Math.round(n * 100) / 100;
}

// The path of a ring segment from angle a0 to a1 (radians, clockwise from
// twelve o'clock) between radii inner and outer.
export function ringPath(cx, cy, inner, outer, a0, a1) {
  const large = a1 - a0 > Math.PI ? 1 : 0;
  const [x0, y0] = point(cx, cy, outer, a0);
  const [x1, y1] = point(cx, cy, outer, a1);
  const [x2, y2] = point(cx, cy, inner, a1);
  const [x3, y3] = point(cx, cy, inner, a0);
  return [
    `M${round(x0)} ${round(y0)}`,
    `A${outer} ${outer} 0 ${large} 1 ${round(x1)} ${round(y1)}`,
    `L${round(x2)} ${round(y2)}`,
    `A${inner} ${inner} 0 ${large} 0 ${round(x3)} ${round(y3)}`,
    'Z',
  ].join(' ');
}

// Ring segments for counts [{state, count}]: each gets its share of the full
// turn. A single non-empty segment is drawn as two halves, since an arc
// cannot start and end at the same point.
export function donutSegments(counts, { cx = 60, cy = 60, inner = 34, outer = 54 } = {}) {
  const total = counts.reduce((sum, c) => sum + c.count, 0);
  if (total === 0) return [];
  const segments = [];
  let angle = 0;
  for (const c of counts) {
    if (c.count <= 0) continue;
    const sweep = (c.count / total) * 2 * Math.PI;
    const end = angle + sweep;
    const d =
      sweep >= 2 * Math.PI - 1e-9
        ? ringPath(cx, cy, inner, outer, 0, Math.PI) + ' ' + ringPath(cx, cy, inner, outer, Math.PI, 2 * Math.PI)
        : ringPath(cx, cy, inner, outer, angle, end);
    segments.push({ state: c.state, count: c.count, share: c.count / total, d });
    angle = end;
  }
  return segments;
}

// Bars of used and free capacity, one per row, as percentages of the
// largest capacity (used may exceed capacity: the bar then shows used only,
// as long as its capacity would be).
export function capacityBars(rows) {
  const largest = Math.max(1, ...rows.map((r) => Math.max(r.capacity, r.used)));
  return rows.map((row) => ({
    ...row,
    usedShare: round((Math.max(row.used, 0) / largest) * 100),
    freeShare: round((Math.max(row.capacity - row.used, 0) / largest) * 100),
  }));
}

function legend(counts, total) {
  return h(
    'ul',
    { class: 'legend' },
    counts.map((c) =>
      h('li', { class: stateClass(c.state) }, h('span', { class: 'swatch' }), `${c.state}: ${c.count}`),
    ),
    total === 0 ? h('li', { class: 'muted' }, 'none') : null,
  );
}

// A ring chart of counts by state with its total in the middle and a legend.
export function drawDonut(title, counts) {
  const total = counts.reduce((sum, c) => sum + c.count, 0);
  const svg = s(
    'svg',
    { viewBox: '0 0 120 120', width: 120, height: 120, role: 'img', 'aria-label': title },
    s('circle', { cx: 60, cy: 60, r: 44, class: 'ring-empty' }),
    donutSegments(counts).map((seg) =>
      // Segments are parted by a line of the card's colour; a whole ring has
      // none to part from.
      s('path', { d: seg.d, class: `segment ${stateClass(seg.state)}${seg.share === 1 ? ' whole' : ''}` },
        s('title', {}, `${seg.state}: ${seg.count}`)),
    ),
    // Totals of four digits and more in a smaller type, to stay inside the ring.
    s('text', { x: 60, y: 60, class: String(total).length > 3 ? 'donut-total long' : 'donut-total',
      'text-anchor': 'middle', 'dominant-baseline': 'central' }, String(total)),
  );
  return h('div', { class: 'chart donut' }, svg, legend(counts, total));
}

// Bars of used and free capacity per row ({name, capacity, used, free}).
// The names are page text, whole and wrapping, so that rows named alike are
// told apart.
export function drawCapacity(title, rows) {
  const bars = capacityBars(rows).map((bar) => {
    const said = `${bar.name}: ${bar.used} used, ${bar.free} free of ${bar.capacity}`;
    return h('div', { class: 'bar-row', title: said },
      h('span', { class: 'bar-label' }, bar.name),
      h('span', { class: 'bar', role: 'img', 'aria-label': said },
        h('span', { class: 'bar-used', style: `width: ${bar.usedShare}%` }),
        h('span', { class: 'bar-free', style: `width: ${bar.freeShare}%` })),
      h('span', { class: 'bar-value' }, `${bar.used} / ${bar.capacity}`));
  });
  return h('div', { class: 'chart bars', role: 'group', 'aria-label': title },
    bars.length ? bars : h('p', { class: 'muted' }, 'no active nodes'),
    h('ul', { class: 'legend' },
      h('li', { class: 'used' }, h('span', { class: 'swatch' }), 'used'),
      h('li', { class: 'free' }, h('span', { class: 'swatch' }), 'free')));
}
