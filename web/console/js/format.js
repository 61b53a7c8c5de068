// Turning the controller's values into short texts for tables and charts.

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

// 1536 -> "1.5 KiB"; invalid or negative sizes -> "-".
export function formatBytes(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '-';
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

// A node's "ram" is reported in GiB (its "vram", the VMs' share, in MiB).
export function formatGibibytes(gib) {
  const n = Number(gib);
  return Number.isFinite(n) && n >= 0 ? formatBytes(n * 1024 * 1024 * 1024) : '-';
}

// 0.256 -> "26%"; values are clamped to 0..100 %.
export function formatPercent(fraction) {
  const n = Number(fraction);
  if (!Number.isFinite(n)) return '-';
  return `${Math.round(Math.min(Math.max(n, 0), 1) * 100)}%`;
}

// Seconds as "42s", "5m 3s", "2h 10m", "3d 4h".
export function formatDuration(seconds) {
  let n = Math.floor(Number(seconds));
  if (!Number.isFinite(n) || n < 0) return '-';
  const parts = [
    ['d', 86400],
    ['h', 3600],
    ['m', 60],
    ['s', 1],
  ];
  const out = [];
  for (const [unit, size] of parts) {
    if (n >= size || (unit === 's' && out.length === 0)) {
      out.push(`${Math.floor(n / size)}${unit}`);
      n %= size;
    }
    if (out.length === 2) break;
  }
  return out.join(' ');
}

// How long ago a time was: "12s ago"; a time in the future counts as now.
// when: Unix seconds (number) or an RFC 3339 text.
export function formatAge(when, nowMs = Date.now()) {
  const ms = typeof when === 'number' ? when * 1000 : Date.parse(when);
  if (!Number.isFinite(ms) || ms <= 0) return '-';
  return `${formatDuration(Math.max(0, (nowMs - ms) / 1000))} ago`;
}

// Unix seconds or RFC 3339 text as "2024-05-01 12:30:05" (UTC).
export function formatTime(when) {
  const ms = typeof when === 'number' ? when * 1000 : Date.parse(when);
  if (!Number.isFinite(ms) || ms <= 0) return '-';
  return new Date(ms).toISOString().replace('T', ' ').replace(/\.\d+Z$/, '').replace(/Z$/, '');
}

// A state word as a CSS class: "Drain Mode" -> "state-drain-mode".
export function stateClass(state) {
  const word = String(state || 'unknown')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-|-$/g, '');
  return `state-${word || 'unknown'}`;
}

// A node's product version record {"product","version","build"} as text.
export function formatVersion(version) {
  if (!version || typeof version !== 'object') return '-';
  const text = [version.version, version.build].filter(Boolean).join('-');
  return text || '-';
}

// Metadata values are texts, numbers or booleans; anything else shows as JSON.
export function formatValue(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return JSON.stringify(value);
}
