// Shared pieces of the pages: tables, buttons, forms and notices.
import { h, fill } from './dom.js';
import { icon } from './icons.js';
import { stateClass } from './format.js';
import { METADATA_TYPES } from './forms.js';

export function button(label, onclick, { kind = '', iconName, type = 'button', title } = {}) {
  return h('button', { type, class: `btn ${kind}`.trim(), onclick, title },
    iconName ? icon(iconName, 16) : null, label);
}

export function stateBadge(state) {
  return h('span', { class: `badge ${stateClass(state)}` }, state || 'Unknown');
}

// columns: [{title, cell: (row) => node or text, class}]
export function table(columns, rows, { empty = 'Nothing to show.', rowClass } = {}) {
  if (rows.length === 0) return h('p', { class: 'muted empty' }, empty);
  return h('div', { class: 'table-wrap' }, h('table', { class: 'grid' },
    h('thead', {}, h('tr', {}, columns.map((c) => h('th', { class: c.class }, c.title)))),
    h('tbody', {}, rows.map((row) =>
      h('tr', { class: rowClass ? rowClass(row) : null },
        columns.map((c) => h('td', { class: c.class }, c.cell(row))))))));
}

export function card(title, ...children) {
  return h('section', { class: 'card' }, title ? h('h2', {}, title) : null, ...children);
}

export function pageHeader(title, ...actions) {
  return h('header', { class: 'page-header' }, h('h1', {}, title), h('div', { class: 'actions' }, actions));
}

// A labelled form field; input is any element with a name.
export function field(label, input, hint) {
  return h('label', { class: 'field' }, h('span', { class: 'label' }, label), input,
    hint ? h('span', { class: 'hint' }, hint) : null);
}

export function input(name, attrs = {}) {
  return h('input', { name, type: 'text', ...attrs });
}

export function select(name, options, { value, ...attrs } = {}) {
  const el = h('select', { name, ...attrs }, options.map((o) =>
    typeof o === 'string' ? h('option', { value: o }, o) : h('option', { value: o.value }, o.label)));
  if (value !== undefined) el.value = value;
  return el;
}

// The named fields of a form as texts (check boxes as "true"/"false").
export function formValues(form) {
  const values = {};
  for (const el of form.elements) {
    if (!el.name) continue;
    values[el.name] = el.type === 'checkbox' ? String(el.checked) : el.value;
  }
  return values;
}

// A place for the outcome of an action: errors in red, success in green,
// what the controller said (or what is under way) in plain ink. A notice may
// belong to its page's PageNotices: an action that starts then clears every
// notice of the page, so that no earlier outcome stays beside the new one.
export class Notice {
  constructor(attrs = {}, page = null) {
    this.el = h('div', { class: 'notice', role: 'status', ...attrs });
    this.page = page;
    if (page) page.add(this);
  }

  // An action starts: earlier outcomes go.
  begin() {
    if (this.page) this.page.clear();
    else this.clear();
  }

  error(error) {
    fill(this.el, h('div', { class: 'error' }, error && error.message ? error.message : String(error)));
  }

  ok(message) {
    fill(this.el, h('div', { class: 'ok' }, message));
  }

  info(message) {
    fill(this.el, h('div', { class: 'info' }, message));
  }

  clear() {
    fill(this.el);
  }
}

// The notices of one page, and whatever else shows an action's outcome (a
// private key shown once): anything with an element el and a clear(). The
// notices of forms since closed are let go.
export class PageNotices {
  constructor() {
    this.members = new Set();
  }

  notice(attrs) {
    return new Notice(attrs, this);
  }

  add(member) {
    this.members.add(member);
  }

  clear() {
    for (const member of this.members) {
      if (member.el.isConnected) member.clear();
      else this.members.delete(member);
    }
  }
}

// Runs an action, showing its error (or its success message) in notice.
export async function act(notice, action, success) {
  notice.begin();
  try {
    const result = await action();
    if (success) notice.ok(success);
    else notice.clear();
    return result;
  } catch (error) {
    notice.error(error);
    return undefined;
  }
}

// The same for an action whose answer ({body, message} of api.exchange) may
// tell the outcome in its message: that message is shown as the controller
// wrote it, and success(answer) only when there is none.
export async function actTold(notice, exchange, success) {
  const answer = await act(notice, exchange);
  if (answer === undefined) return;
  if (answer.message) notice.info(answer.message);
  else notice.ok(success(answer));
}

// An action of a form that runs once at a time: while it runs the form's
// buttons are disabled (a double click sends one request) and notice says
// what is under way; then notice shows run's result (a success text, or
// nothing) or its error. The fields keep what was typed either way, so a
// refused request can be corrected and sent again.
export function formAction(form, notice, run, working = 'Working…') {
  let running = false;
  return async () => {
    if (running) return;
    running = true;
    const buttons = [...form.querySelectorAll('button')];
    for (const b of buttons) b.disabled = true;
    form.setAttribute('aria-busy', 'true');
    notice.begin();
    notice.info(h('span', { class: 'busy' }, working));
    try {
      const message = await run();
      if (message) notice.ok(message);
      else notice.clear();
    } catch (error) {
      notice.error(error);
    } finally {
      for (const b of buttons) b.disabled = false;
      form.removeAttribute('aria-busy');
      running = false;
    }
  };
}

// The form's submit runs run as a form action (see formAction).
export function onSubmit(form, notice, run, working) {
  const action = formAction(form, notice, run, working);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    action();
  });
}

// The buttons of a form with its notice beside them.
export function formActions(notice, ...buttons) {
  return h('div', { class: 'form-actions' }, ...buttons, notice.el);
}

export function confirmed(question) {
  return window.confirm(question);
}

// A section whose content is loaded: shows "Loading…", then what load
// returns, or the error.
export function loaded(load) {
  const box = h('div', { class: 'loaded' }, h('p', { class: 'muted' }, 'Loading…'));
  Promise.resolve()
    .then(load)
    .then((content) => fill(box, content))
    .catch((error) => fill(box, h('p', { class: 'error' }, error.message || String(error))));
  return box;
}

export function definitionList(entries) {
  return h('dl', { class: 'details' }, entries.map(([term, value]) => [h('dt', {}, term), h('dd', {}, value)]));
}

// A list loaded from the controller, with a text filter and a state filter.
// load() gives the rows; matches(row, needle, state) tells whether a row is
// shown (needle lower-cased, state "" for all); columns(refresh) gives the
// table's columns.
export function filteredList({ id, noun, placeholder, states, load, matches, columns }) {
  const search = h('input', { type: 'search', placeholder, class: 'filter' });
  const stateFilter = select('state', ['', ...states].map((v) => ({ value: v, label: v || 'all states' })));
  const list = h('div', { id }, h('p', { class: 'muted' }, 'Loading…'));
  let rows = [];

  function draw() {
    const shown = rows.filter((row) => matches(row, search.value.trim().toLowerCase(), stateFilter.value));
    fill(list, h('p', { class: 'muted count' }, `${shown.length} of ${rows.length} ${noun}`),
      table(columns(refresh), shown, { empty: `No ${noun}.` }));
  }

  async function refresh() {
    try {
      rows = await load();
      draw();
    } catch (error) {
      fill(list, h('p', { class: 'error' }, error.message));
    }
  }

  search.addEventListener('input', draw);
  stateFilter.addEventListener('change', draw);
  refresh();
  return { toolbar: h('div', { class: 'toolbar' }, search, stateFilter), list, refresh };
}

// Whether any of the texts holds needle (already lower-cased).
export function anyHolds(texts, needle) {
  return !needle || texts.some((v) => String(v || '').toLowerCase().includes(needle));
}

// Instance metadata as rows of key, value and type, each with its Remove
// button, and a button that adds a row. Keys and values are text areas, so
// that line breaks in them are kept. entries() gives what the rows hold.
export function metadataEditor(initial = []) {
  const rows = h('div', { class: 'metadata-rows' });

  function addRow({ key = '', value = '', type = 'text' } = {}) {
    const row = h('div', { class: 'metadata-row' },
      h('textarea', { class: 'meta-key', rows: 1, 'aria-label': 'Key', placeholder: 'key', value: key }),
      h('textarea', { class: 'meta-value', rows: 1, 'aria-label': 'Value', placeholder: 'value', value }),
      select('', METADATA_TYPES, { class: 'meta-type', 'aria-label': 'Type', value: type }),
      button('Remove', () => row.remove(), { kind: 'meta-remove' }));
    rows.appendChild(row);
    return row;
  }

  for (const entry of initial) addRow(entry);
  const el = h('div', { class: 'metadata-editor' }, rows,
    button('Add entry', () => addRow().querySelector('.meta-key').focus(), { kind: 'meta-add', iconName: 'plus' }));
  return {
    el,
    entries: () => [...rows.children].map((row) => ({
      key: row.querySelector('.meta-key').value,
      value: row.querySelector('.meta-value').value,
      type: row.querySelector('.meta-type').value,
    })),
  };
}
