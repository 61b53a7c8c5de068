// API keys: the controller's own and the registry's, side by side.
import { h, fill } from '../dom.js';
import { formatTime } from '../format.js';
import { buildApiKey, createdPrivateKey } from '../forms.js';
import {
  table, pageHeader, card, button, field, input, select, formValues, PageNotices, act, confirmed, onSubmit, formActions,
} from '../ui.js';

// Where each kind of key lives, and how it is deleted: the controller takes
// the id in the body, the registry pass-through in the query.
const KINDS = {
  controller: { title: 'Controller keys', path: 'api/v1/apikey', remove: (api, id) => api.delete('api/v1/apikey', { id }) },
  registry: { title: 'Registry keys', path: 'api/v1/registry/apikey',
    remove: (api, id) => api.delete('api/v1/registry/apikey', undefined, { id }) },
};

export function render(ctx) {
  const { api, access } = ctx;
  const notices = new PageNotices();
  const notice = notices.notice();
  const kinds = [access.controllerApiKeys() ? 'controller' : null, 'registry'].filter(Boolean);
  const columns = new Map(kinds.map((k) => [k, h('div', { class: 'key-list', id: `keys-${k}` })]));
  // A new controller key's private key, shown until the next action.
  const secret = h('div', {});
  notices.add({ el: secret, clear: () => fill(secret) });

  function keyForm(kind, key) {
    const creating = !key;
    const formNotice = notices.notice();
    const form = h('form', { class: 'inline-form' },
      creating ? field('Kept by', select('kind', kinds.map((k) => ({ value: k, label: KINDS[k].title })))) : null,
      field('Key id', input('id', { value: key ? key.id : '', readonly: !creating, required: true })),
      field('Lifetime (s)', input('ttl', { inputmode: 'numeric', required: true })),
      field('Groups', input('groups', { value: key ? (key.groups || []).join(', ') : '' }), 'comma-separated'),
      creating ? field('Public key', h('textarea', { name: 'publicKey', rows: 3, class: 'mono' }),
        'optional: RSA public key (PEM or Base64 DER); without it the controller makes a key pair') : null,
      formActions(formNotice, button(creating ? 'Create' : 'Save', null, { kind: 'primary', type: 'submit' }),
        button('Cancel', () => fill(editor))));
    onSubmit(form, formNotice, async () => {
      const values = formValues(form);
      const keptBy = creating ? values.kind : kind;
      const target = KINDS[keptBy];
      const body = buildApiKey(values, { creating });
      const answer = await (creating ? api.post(target.path, body) : api.put(target.path, body));
      fill(editor);
      notice.ok(creating ? 'Key created.' : 'Key saved.');
      const privateKey = createdPrivateKey(keptBy, answer);
      fill(secret, privateKey ? card('Private key', h('p', {}, 'Shown this once: keep it now.'),
        h('textarea', { readonly: true, rows: 6, class: 'mono', value: privateKey })) : null);
      refresh();
    });
    return form;
  }

  const editor = h('div', {});

  async function load(kind) {
    const box = columns.get(kind);
    let keys;
    try {
      keys = (await api.get(KINDS[kind].path)) || [];
    } catch (error) {
      fill(box, h('p', { class: 'error' }, error.message));
      return;
    }
    fill(box, table([
      { title: 'Key id', class: 'mono wrap', cell: (k) => k.id },
      { title: 'Groups', class: 'wrap', cell: (k) => (k.groups || []).join(', ') || '-' },
      { title: 'Created', cell: (k) => formatTime(k.created) },
      { title: 'Expires', cell: (k) => formatTime(k.expiration) },
      { title: '', class: 'row-actions', cell: (k) => [
        access.can('update_api_key') ? button('Edit', () => fill(editor, card(`Edit ${k.id}`, keyForm(kind, k)))) : null,
        access.can('delete_api_key') ? button('Delete', async () => {
          if (!confirmed(`Delete API key ${k.id}?`)) return;
          await act(notice, () => KINDS[kind].remove(api, k.id), 'Key deleted.');
          refresh();
        }, { kind: 'danger' }) : null,
      ] },
    ], keys, { empty: 'No keys.' }));
  }

  function refresh() {
    for (const kind of kinds) load(kind);
  }

  refresh();
  return {
    el: h('div', {},
      pageHeader('API keys', access.can('create_api_key')
        ? button('New key', () => fill(editor, card('New API key', keyForm(null, null))), { kind: 'primary', iconName: 'plus' })
        : null),
      notice.el, secret, editor,
      h('div', { class: 'side-by-side' }, kinds.map((k) => card(KINDS[k].title, columns.get(k))))),
  };
}
