// Logs kept by the registry service, reached through the controller: the
// live log viewer of a service, the centralized logs listing and the
// central log viewer of one file.
import { h, fill } from '../dom.js';
import { formatBytes, formatTime } from '../format.js';
import { openLiveStream, closeLiveStream, HeldLines } from '../logstream.js';
import { requestHeaders } from '../api.js';
import { table, pageHeader, card, button, select, Notice, act, loaded } from '../ui.js';

// Lines kept on screen; older ones are dropped.
const MAX_LINES = 5000;

// A listing as the registry answers it: a list of names, or of entries
// {name, size, modified}, either bare or in an envelope's "body".
export function listingEntries(answer) {
  const list = Array.isArray(answer) ? answer : (answer && (answer.files || answer.services)) || [];
  return list
    .map((e) => (typeof e === 'string' ? { name: e } : e))
    .filter((e) => e && typeof e.name === 'string' && e.name !== '');
}

// Saves the answer of path as a file (the request carries the login).
async function download(path, name) {
  const response = await fetch('/' + path, { headers: requestHeaders(document.cookie) });
  if (!response.ok) throw new Error(`download failed: ${response.status}`);
  const url = URL.createObjectURL(await response.blob());
  const a = h('a', { href: url, download: name });
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export function renderLogViewer(ctx, params, query) {
  const { api } = ctx;
  const notice = new Notice();
  const output = h('pre', { class: 'log-output', id: 'log-output' });
  const state = h('span', { class: 'muted', id: 'stream-state' }, 'not streaming');
  const picker = h('div', { class: 'toolbar' });
  // While paused, lines are held and shown on resume; what the hold could
  // not keep is marked as a gap.
  let paused = false;
  const held = new HeldLines(MAX_LINES);
  // The service of the stream shown, and which of the streams started is it.
  let streaming = null;
  let run = 0;
  let count = 0;
  // The service list may come after the user has moved on: a page already
  // left opens no stream.
  let left = false;

  function showState() {
    if (paused) fill(state, streaming ? `paused (${streaming})` : 'paused');
    else fill(state, streaming ? `streaming ${streaming}` : 'not streaming');
  }

  // The oldest line goes; a gap's mark at the top stays while the lines
  // after it go, so that the gap stays marked (of two marks, the older goes).
  function dropOldestLine() {
    const first = output.firstChild;
    const next = first.nextSibling;
    const isGap = (e) => e.classList.contains('log-gap');
    (isGap(first) && next && !isGap(next) ? next : first).remove();
  }

  function appendLines(lines, dropped = 0) {
    if (paused) {
      held.hold(lines);
      return;
    }
    const follow = output.scrollTop + output.clientHeight >= output.scrollHeight - 4;
    const chunk = document.createDocumentFragment();
    if (dropped > 0) {
      chunk.appendChild(h('div', { class: 'log-line log-gap' }, `… ${dropped} lines not kept while paused …`));
      count += 1;
    }
    for (const line of lines) chunk.appendChild(h('div', { class: 'log-line' }, line));
    output.appendChild(chunk);
    count += lines.length;
    while (count > MAX_LINES) {
      dropOldestLine();
      count -= 1;
    }
    if (follow) output.scrollTop = output.scrollHeight;
  }

  function start(service) {
    fill(output);
    count = 0;
    held.release();
    streaming = service;
    run += 1;
    const thisRun = run;
    showState();
    openLiveStream(api, 'api/v1/registry/log/streamer', { service }, {
      onLines: (lines) => appendLines(lines),
      onEnd: (error) => {
        if (run !== thisRun) return;
        streaming = null;
        if (error) fill(state, `stream ended: ${error.message}`);
        else showState();
      },
    });
  }

  function togglePause(button) {
    paused = !paused;
    button.lastChild.textContent = paused ? 'Resume' : 'Pause';
    if (!paused) {
      const { lines, dropped } = held.release();
      if (lines.length || dropped) appendLines(lines, dropped);
    }
    showState();
  }

  async function build() {
    const services = listingEntries(await api.get('api/v1/registry/log/services'));
    const choice = select('service', services.map((s) => s.name), { value: query.get('service') || undefined });
    fill(picker, choice,
      button('Stream', () => start(choice.value), { kind: 'primary' }),
      button('Pause', (e) => togglePause(e.currentTarget)),
      button('Stop', () => closeLiveStream()),
      button('Clear', () => { fill(output); count = 0; held.release(); }),
      button('Download archive', () => act(notice, () =>
        download(`api/v1/registry/log/archive?service=${encodeURIComponent(choice.value)}`, `${choice.value}-logs`))),
      state);
    if (!left && query.get('service') && services.some((s) => s.name === query.get('service'))) {
      start(query.get('service'));
    }
    return picker;
  }

  async function files() {
    const entries = listingEntries(await api.get('api/v1/registry/files/logs'));
    return table([
      { title: 'File', cell: (f) => f.name },
      { title: 'Size', class: 'num', cell: (f) => (f.size === undefined ? '' : formatBytes(f.size)) },
      { title: 'Modified', cell: (f) => (f.modified === undefined ? '' : formatTime(f.modified)) },
      { title: '', class: 'row-actions', cell: (f) => button('Download', () => act(notice, () =>
        download('api/v1/registry/files/logs/' + f.name.split('/').map(encodeURIComponent).join('/'),
          f.name.split('/').pop()))) },
    ], entries, { empty: 'No log files.' });
  }

  return {
    el: h('div', {}, pageHeader('Log viewer'), notice.el, card('Live log', loaded(build), output),
      card('Log files', loaded(files))),
    leave: () => {
      left = true;
      closeLiveStream();
    },
  };
}

export function renderCentralLogs(ctx) {
  const { api } = ctx;
  async function build() {
    const files = listingEntries(await api.get('api/v1/registry/files/central-logs'));
    return table([
      { title: 'File', cell: (f) => h('a', { href: `#/central-logs/view?file=${encodeURIComponent(f.name)}` }, f.name) },
      { title: 'Size', class: 'num', cell: (f) => (f.size === undefined ? '' : formatBytes(f.size)) },
      { title: 'Modified', cell: (f) => (f.modified === undefined ? '' : formatTime(f.modified)) },
    ], files, { empty: 'No central logs.' });
  }
  return { el: h('div', {}, pageHeader('Centralized logs'), card(null, loaded(build))) };
}

export function renderCentralLogViewer(ctx, params, query) {
  const { api } = ctx;
  const file = query.get('file') || '';
  const path = 'api/v1/registry/files/central-logs/' + file.split('/').map(encodeURIComponent).join('/');
  async function build() {
    const text = await api.get(path);
    return h('pre', { class: 'log-output' }, typeof text === 'string' ? text : JSON.stringify(text, null, 2));
  }
  return {
    el: h('div', {}, pageHeader(`Central log: ${file}`, h('a', { class: 'btn', href: '#/central-logs' }, 'Back')),
      card(null, loaded(build))),
  };
}
