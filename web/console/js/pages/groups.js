// Node groups: the list, a new group, and attaching nodes to groups.
import { h, fill } from '../dom.js';
import { link } from '../router.js';
import {
  table, pageHeader, card, button, field, input, select, formValues, Notice, act, confirmed, loaded,
} from '../ui.js';

function groupOptions(groups, emptyLabel) {
  return [{ value: '', label: emptyLabel }, ...groups.map((g) => ({ value: g.id, label: g.name || g.id }))];
}

export function renderList(ctx) {
  const { api, access } = ctx;
  const notice = new Notice();
  const list = h('div', { id: 'group-list' }, h('p', { class: 'muted' }, 'Loading…'));
  const editor = h('div', {});

  function editForm(group, groups) {
    const form = h('form', { class: 'inline-form' },
      field('Name', input('name', { value: group.name || '', required: true })),
      field('Description', input('description', { value: group.description || '' })),
      field('Fallback group', select('fallback_group_id',
        groupOptions(groups.filter((g) => g.id !== group.id), 'none'), { value: group.fallback_group_id || '' })),
      h('div', { class: 'form-actions' }, button('Save', null, { kind: 'primary', type: 'submit' }),
        button('Cancel', () => fill(editor))));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const v = formValues(form);
      await act(notice, () => api.put('api/v1/group', {
        name: v.name.trim(), description: v.description, fallback_group_id: v.fallback_group_id || null,
      }, { id: group.id }), 'Group saved.');
      fill(editor);
      refresh();
    });
    return form;
  }

  async function refresh() {
    let groups;
    try {
      groups = (await api.get('api/v1/group')) || [];
    } catch (error) {
      fill(list, h('p', { class: 'error' }, error.message));
      return;
    }
    const names = new Map(groups.map((g) => [g.id, g.name || g.id]));
    fill(list, table([
      { title: 'Name', class: 'wrap', cell: (g) => g.name || '-' },
      { title: 'Group id', class: 'mono', cell: (g) => g.id },
      { title: 'Description', class: 'wrap', cell: (g) => g.description || '' },
      { title: 'Fallback', cell: (g) => (g.fallback_group_id ? names.get(g.fallback_group_id) || g.fallback_group_id : '-') },
      { title: '', class: 'row-actions', cell: (g) => [
        access.can('update_group') ? button('Edit', () => fill(editor, card(`Edit ${g.name || g.id}`, editForm(g, groups)))) : null,
        access.can('delete_group') ? button('Delete', async () => {
          if (!confirmed(`Delete node group ${g.name || g.id}?`)) return;
          await act(notice, () => api.delete('api/v1/group', undefined, { id: g.id }), 'Group deleted.');
          refresh();
        }, { kind: 'danger' }) : null,
      ] },
    ], groups, { empty: 'No node groups.' }));
  }

  refresh();
  return {
    el: h('div', {},
      pageHeader('Node groups',
        access.can('create_group') ? h('a', { class: 'btn primary', href: link('node-groups', 'new') }, 'New group') : null,
        access.can('add_node_to_group') ? h('a', { class: 'btn', href: link('node-groups', 'attach') }, 'Attach nodes') : null),
      notice.el, editor, card(null, list)),
  };
}

export function renderNew(ctx) {
  const { api } = ctx;
  const notice = new Notice();
  const form = h('form', { class: 'inline-form', id: 'group-form' });

  async function build() {
    const groups = (await api.get('api/v1/group')) || [];
    fill(form,
      field('Name', input('name', { required: true })),
      field('Description', input('description')),
      field('Fallback group', select('fallback_group_id', groupOptions(groups, 'none'))),
      h('div', { class: 'form-actions' }, button('Create', null, { kind: 'primary', type: 'submit' }),
        h('a', { class: 'btn', href: '#/node-groups' }, 'Cancel')));
    return form;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const v = formValues(form);
    const created = await act(notice, () => api.post('api/v1/group', {
      name: v.name.trim(), description: v.description, fallback_group_id: v.fallback_group_id || null,
    }));
    if (created) ctx.navigate('#/node-groups');
  });
  return { el: h('div', {}, pageHeader('New node group'), notice.el, card(null, loaded(build))) };
}

// A node's groups: the controller takes one node per request.
export function renderAttach(ctx) {
  const { api, access } = ctx;
  const notice = new Notice();
  const form = h('form', { class: 'inline-form', id: 'attach-form' });

  async function build() {
    const [groups, nodes] = await Promise.all([api.get('api/v1/group'), api.get('api/v1/node')]);
    const groupBoxes = (groups || []).map((g) =>
      h('label', { class: 'check' }, h('input', { type: 'checkbox', name: `group:${g.id}` }), g.name || g.id));
    fill(form,
      field('Node', select('node', (nodes || []).map((n) => ({ value: n.node_id, label: n.node_name || n.node_id })),
        { required: true })),
      h('fieldset', { class: 'checks' }, h('legend', {}, 'Groups'),
        groupBoxes.length ? groupBoxes : h('p', { class: 'muted' }, 'No node groups yet.')),
      h('div', { class: 'form-actions' },
        access.can('add_node_to_group') ? button('Attach', null, { kind: 'primary', type: 'submit' }) : null,
        access.can('remove_group_from_node') ? button('Detach', () => send('DELETE')) : null));
    return form;
  }

  async function send(method) {
    const v = formValues(form);
    const groupIds = Object.keys(v).filter((k) => k.startsWith('group:') && v[k] === 'true').map((k) => k.slice(6));
    const body = { group_ids: groupIds, node_ids: [v.node] };
    const done = method === 'POST' ? 'Groups attached; the node receives them with its next configuration.' : 'Groups detached.';
    await act(notice, () => api.request(method, 'api/v1/node/group', { body }), done);
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    send('POST');
  });
  return { el: h('div', {}, pageHeader('Attach nodes to groups'), notice.el, card(null, loaded(build))) };
}
