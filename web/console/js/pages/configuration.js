// The controller's runtime settings.
import { h, fill } from '../dom.js';
import { table, pageHeader, card, button, field, input, formValues, Notice, act } from '../ui.js';

const HINTS = {
  LocalRegistryAddress: 'the registry address the controller itself calls',
  RemoteRegistryAddress: 'the registry address handed to nodes',
  EventLogUrl: 'where event records are posted',
};

// The settings that changed: a value emptied is sent empty, which restores
// the start-up value.
export function changedSettings(names, values, stored) {
  const body = {};
  for (const name of names) {
    const value = (values[name] || '').trim();
    if (value !== (stored[name] || '')) body[name] = value;
  }
  return body;
}

export function render(ctx) {
  const { api, access } = ctx;
  const notice = new Notice();
  const body = h('div', {}, h('p', { class: 'muted' }, 'Loading…'));
  const names = access.settings();

  async function refresh() {
    let stored;
    try {
      stored = (await api.get('api/v1/config')) || {};
    } catch (error) {
      fill(body, h('p', { class: 'error' }, error.message));
      return;
    }
    const form = h('form', { class: 'inline-form settings', id: 'settings-form' },
      names.map((n) => field(n, input(n, { value: stored[n] || '', placeholder: 'start-up value' }), HINTS[n])),
      h('div', { class: 'form-actions' }, button('Save', null, { kind: 'primary', type: 'submit' })));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const changes = changedSettings(names, formValues(form), stored);
      if (Object.keys(changes).length === 0) {
        notice.ok('Nothing changed.');
        return;
      }
      await act(notice, () => api.post('api/v1/config', changes), 'Settings saved.');
      refresh();
    });
    const others = Object.entries(stored).filter(([n]) => !names.includes(n));
    fill(body,
      names.length && access.can('change_config') ? card('Settings', form) : null,
      card('Stored settings', table([
        { title: 'Name', class: 'mono', cell: (e) => e[0] },
        { title: 'Value', class: 'mono', cell: (e) => String(e[1]) },
      ], names.length && access.can('change_config') ? others : Object.entries(stored),
      { empty: 'No settings changed through the API.' })));
  }

  refresh();
  return { el: h('div', {}, pageHeader('Configuration'), notice.el, body) };
}
