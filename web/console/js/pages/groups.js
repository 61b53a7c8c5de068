// Node groups: the list, a new group, and attaching nodes to groups.
import { h, fill } from '../dom.js';
import { link } from '../router.js';
import { FormError, membershipChange } from '../forms.js';
import { fallbackChoices, fallbackLabel } from '../fleet.js';
import {
  table, pageHeader, card, button, field, input, select, formValues, Notice, PageNotices, act, confirmed, loaded, onSubmit,
  formAction, formActions,
} from '../ui.js';

// A group's record from its form; the controller refuses a blank name.
function groupBody(values) {
  return { name: values.name.trim(), description: values.description, fallback_group_id: values.fallback_group_id || null };
}

export function renderList(ctx) {
  const { api, access } = ctx;
  const notices = new PageNotices();
  const notice = notices.notice();
  const list = h('div', { id: 'group-list' }, h('p', { class: 'muted' }, 'Loading…'));
  const editor = h('div', {});

  function editForm(group, groups) {
    const formNotice = notices.notice();
    const form = h('form', { class: 'inline-form' },
      field('Name', input('name', { value: group.name || '', required: true })),
      field('Description', input('description', { value: group.description || '' })),
      field('Fallback group', select('fallback_group_id', fallbackChoices(groups, group),
        { value: group.fallback_group_id || '' })),
      formActions(formNotice, button('Save', null, { kind: 'primary', type: 'submit' }),
        button('Cancel', () => fill(editor))));
    onSubmit(form, formNotice, async () => {
      await api.put('api/v1/group', groupBody(formValues(form)), { id: group.id });
      fill(editor);
      notice.ok('Group saved.');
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
    fill(list, table([
      { title: 'Name', class: 'wrap', cell: (g) => g.name || '-' },
      { title: 'Group id', class: 'mono wrap', cell: (g) => g.id },
      { title: 'Description', class: 'wrap', cell: (g) => g.description || '' },
      { title: 'Fallback', cell: (g) => (g.fallback_group_id ? fallbackLabel(groups, g.fallback_group_id) : '-') },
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
      field('Fallback group', select('fallback_group_id', fallbackChoices(groups, {}))),
      formActions(notice, button('Create', null, { kind: 'primary', type: 'submit' }),
        h('a', { class: 'btn', href: '#/node-groups' }, 'Cancel')));
    return form;
  }

  onSubmit(form, notice, async () => {
    await api.post('api/v1/group', groupBody(formValues(form)));
    ctx.navigate('#/node-groups');
  });
  return { el: h('div', {}, pageHeader('New node group'), card(null, loaded(build))) };
}

// A node's groups: the controller takes one node per request. The boxes
// show the groups the chosen node reports; ticking adds groups, unticking
// removes them.
export function renderAttach(ctx) {
  const { api, access } = ctx;
  const notice = new Notice();
  const form = h('form', { class: 'inline-form', id: 'attach-form' });
  let groups = [];
  let nodes = [];

  function chosenNode() {
    return nodes.find((n) => n.node_id === form.elements.node.value);
  }

  function tickCurrentGroups() {
    const node = chosenNode();
    const current = new Set(((node && node.groups) || []).map((g) => g.id));
    for (const box of form.querySelectorAll('input[type=checkbox]')) box.checked = current.has(box.value);
  }

  async function build() {
    const answers = await Promise.all([api.get('api/v1/group'), api.get('api/v1/node')]);
    [groups, nodes] = answers.map((list) => list || []);
    const groupBoxes = groups.map((g) =>
      h('label', { class: 'check' }, h('input', { type: 'checkbox', name: 'group', value: g.id }),
        h('span', {}, g.name || g.id)));
    const nodeField = select('node', nodes.map((n) => ({ value: n.node_id, label: n.node_name || n.node_id })),
      { required: true });
    nodeField.addEventListener('change', tickCurrentGroups);
    fill(form,
      field('Node', nodeField),
      h('fieldset', { class: 'checks' }, h('legend', {}, 'Groups'),
        groupBoxes.length ? groupBoxes : h('p', { class: 'muted' }, 'No node groups yet.')),
      formActions(notice,
        access.can('add_node_to_group') ? button('Attach', null, { kind: 'primary', type: 'submit' }) : null,
        access.can('remove_group_from_node') ? button('Detach', () => detach()) : null));
    tickCurrentGroups();
    return form;
  }

  // Sends the change to the chosen node's groups, and counts it in the
  // node's groups here until the node reports it.
  async function send(method, pick, refusal, done) {
    const node = chosenNode();
    if (!node) throw new FormError('choose a node');
    const ticked = [...form.querySelectorAll('input[type=checkbox]:checked')].map((box) => box.value);
    const groupIds = pick(membershipChange((node.groups || []).map((g) => g.id), ticked));
    if (groupIds.length === 0) throw new FormError(refusal);
    await api.request(method, 'api/v1/node/group', { body: { group_ids: groupIds, node_ids: [node.node_id] } });
    node.groups = method === 'POST'
      ? [...(node.groups || []), ...groups.filter((g) => groupIds.includes(g.id))]
      : (node.groups || []).filter((g) => !groupIds.includes(g.id));
    return done;
  }

  onSubmit(form, notice, () => send('POST', (change) => change.attach, 'tick a group the node is not in',
    'Groups attached; the node receives them with its next configuration.'));
  const detach = formAction(form, notice, () => send('DELETE', (change) => change.detach,
    'untick a group the node is in', 'Groups detached.'));
  return { el: h('div', {}, pageHeader('Attach nodes to groups'), card(null, loaded(build))) };
}
