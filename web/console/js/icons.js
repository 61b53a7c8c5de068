// Inline SVG icons (24x24, stroked), drawn as DOM elements.
import { s } from './dom.js';

const PATHS = {
  dashboard: ['M3 13h8V3H3z', 'M13 21h8V11h-8z', 'M3 21h8v-6H3z', 'M13 3v6h8V3z'],
  nodes: ['M4 4h16v6H4z', 'M4 14h16v6H4z', 'M8 7h.01', 'M8 17h.01'],
  instances: ['M3 5h18v12H3z', 'M8 21h8', 'M12 17v4'],
  templates: ['M12 3l9 5-9 5-9-5z', 'M3 13l9 5 9-5', 'M3 18l9 5 9-5'],
  distribution: ['M12 3v12', 'M7 10l5 5 5-5', 'M4 21h16'],
  groups: ['M3 3h7v7H3z', 'M14 3h7v7h-7z', 'M3 14h7v7H3z', 'M14 14h7v7h-7z'],
  keys: ['M15 7a4 4 0 1 1-3.9 5H3v3h3v3h3v-3h2.1', 'M16 8h.01'],
  shield: ['M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z'],
  settings: ['M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8z', 'M12 2v3', 'M12 19v3', 'M2 12h3', 'M19 12h3',
    'M4.9 4.9l2.1 2.1', 'M17 17l2.1 2.1', 'M4.9 19.1L7 17', 'M17 7l2.1-2.1'],
  logs: ['M5 3h11l3 3v15H5z', 'M8 9h8', 'M8 13h8', 'M8 17h5'],
  central: ['M4 6h16', 'M4 12h16', 'M4 18h16', 'M2 6h.01', 'M2 12h.01', 'M2 18h.01'],
  logout: ['M15 4h4v16h-4', 'M10 8l-4 4 4 4', 'M6 12h11'],
  refresh: ['M20 11a8 8 0 1 0-2.3 5.7', 'M20 4v7h-7'],
  plus: ['M12 5v14', 'M5 12h14'],
};

export function icon(name, size = 18) {
  return s(
    'svg',
    { class: 'icon', viewBox: '0 0 24 24', width: size, height: size, 'aria-hidden': 'true' },
    (PATHS[name] || []).map((d) => s('path', { d })),
  );
}
