// The controller's runtime settings.
import { h, fill } from '../dom.js';
import { table, pageHeader, card, button, field, input, formValues, Notice, onSubmit, formActions } from '../ui.js';

const HINTS = {
  LocalRegistryAddress: 'the registry address the controller itself calls',
  RemoteRegistryAddress: 'the registry address handed to nodes',
  EventLogUrl: 'where event records are posted',
};

// The settings the operator changed since before (what the form drew, or
// last saved): a value emptied is sent empty, which restores the start-up
// value. A setting not touched is not sent, so that what another client set
// meanwhile stays.
export function changedSettings(names, values, before) {
  const body = {};
  for (const name of names) {
    const value = (values[name] || '').trim();
    if (value !== (before[name] || '')) body[name] = value;
  }
  return body;
}

// The settings form is drawn once, from the first answer; a save (or its
// refusal) leaves what was typed in place, and the table below shows every
// setting stored through the API as the controller now answers it.
export function render(ctx) {
  const { api, access } = ctx;
  const body = h('div', {}, h('p', { class: 'muted' }, 'Loading…'));
  const storedList = h('div', {});
  const names = access.settings();
  let stored = {};

  function drawStored() {
    fill(storedList, table([
      { title: 'Name', class: 'mono wrap', cell: (e) => e[0] },
      { title: 'Value', class: 'mono wrap', cell: (e) => String(e[1]) },
    ], Object.entries(stored), { empty: 'No settings changed through the API.' }));
  }

  function settingsForm() {
    let before = { ...stored };
    const formNotice = new Notice();
    const form = h('form', { class: 'inline-form settings', id: 'settings-form' },
      names.map((n) => field(n, input(n, { value: stored[n] || '', placeholder: 'start-up value' }), HINTS[n])),
      formActions(formNotice, button('Save', null, { kind: 'primary', type: 'submit' })));
    onSubmit(form, formNotice, async () => {
      const changes = changedSettings(names, formValues(form), before);
      if (Object.keys(changes).length === 0) return 'Nothing changed.';
      await api.post('api/v1/config', changes);
      before = { ...before, ...changes };
      stored = (await api.get('api/v1/config')) || {};
      drawStored();
      return 'Settings saved.';
    });
    return form;
  }

  async function load() {
    try {
      stored = (await api.get('api/v1/config')) || {};
    } catch (error) {
      fill(body, h('p', { class: 'error' }, error.message));
      return;
    }
    drawStored();
    fill(body,
      names.length && access.can('change_config') ? card('Settings', settingsForm()) : null,
      card('Stored settings', storedList));
  }

  load();
  return { el: h('div', {}, pageHeader('Configuration'), body) };
}
