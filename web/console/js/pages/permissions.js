// Permission groups of the controller and of the registry: each group's
// route permissions, and the resources (nodes, templates) it may use.
import { h, fill } from '../dom.js';
import { splitList } from '../forms.js';
import {
  table, pageHeader, card, button, field, input, formValues, PageNotices, act, confirmed, onSubmit, formActions, formAction,
} from '../ui.js';

const SIDES = {
  controller: { title: 'Controller', base: 'admin/v1/api/permission' },
  registry: { title: 'Registry', base: 'api/v1/registry/permission' },
};

function resourcesPath(side, name) {
  return `${SIDES[side].base}/group/${encodeURIComponent(name)}/resources`;
}

// The resource editor's rows as the list the controller stores: rows without
// any permission are left out.
export function resourcesFromRows(rows) {
  return rows
    .filter((r) => r.id && r.permissions.length > 0)
    .map((r) => ({ id: r.id, id_type: 'id', type: r.type, permissions: r.permissions }));
}

export function render(ctx, params, query) {
  const { api, access } = ctx;
  const notices = new PageNotices();
  const notice = notices.notice();
  const sides = [access.authEnabled() ? 'controller' : null, 'registry'].filter(Boolean);
  const side = sides.includes(query.get('side')) ? query.get('side') : sides[0];
  const list = h('div', {}, h('p', { class: 'muted' }, 'Loading…'));
  const editor = h('div', {});
  const base = SIDES[side].base;
  // The controller keeps resource lists only with resource management on;
  // the registry always does.
  const resourcesKept = side === 'registry' || access.resourceManagement();

  function groupForm(group, catalogue) {
    const granted = new Set(group ? group.permissions || [] : []);
    const names = [...new Set([...catalogue.map((p) => p.name), ...granted])].sort();
    const formNotice = notices.notice();
    const form = h('form', { class: 'inline-form' },
      field('Name', input('name', { value: group ? group.name : '', readonly: Boolean(group), required: true })),
      h('fieldset', { class: 'checks columns' }, h('legend', {}, 'Permissions'),
        names.map((n) => h('label', { class: 'check' },
          h('input', { type: 'checkbox', name: `perm:${n}`, checked: granted.has(n) }), h('span', {}, n)))),
      formActions(formNotice, button('Save', null, { kind: 'primary', type: 'submit' }),
        button('Cancel', () => fill(editor))));
    onSubmit(form, formNotice, async () => {
      const v = formValues(form);
      const permissions = Object.keys(v).filter((k) => k.startsWith('perm:') && v[k] === 'true').map((k) => k.slice(5));
      await api.post(`${base}/group`, { name: v.name.trim(), permissions });
      fill(editor);
      notice.ok('Group saved.');
      refresh();
    });
    return form;
  }

  async function resourceEditor(group) {
    const [available, current] = await Promise.all([
      api.get(`${base}/resources/permissions`),
      api.get(resourcesPath(side, group.name)),
    ]);
    const types = available || [];
    const rows = (current || []).map((r) => ({ id: r.id, type: r.type, permissions: r.permissions || [] }));
    const box = h('div', {});
    const formNotice = notices.notice();
    const save = formAction(box, formNotice, async () => {
      await api.post(resourcesPath(side, group.name), resourcesFromRows(rows));
      return 'Resources saved.';
    });
    const draw = () => fill(box, types.map((t) => {
      const perms = Object.keys(t.permissions || {}).sort();
      const ofType = rows.filter((r) => r.type === t.resource_type);
      const idInput = input('id', { placeholder: `${t.resource_type} id` });
      return h('div', { class: 'resource-type' }, h('h3', {}, t.resource_type),
        table([
          { title: 'Id', class: 'mono wrap', cell: (r) => r.id },
          ...perms.map((p) => ({
            title: p,
            cell: (r) => h('input', {
              type: 'checkbox', checked: r.permissions.includes(p), title: (t.permissions[p] || {}).description,
              onchange: (e) => {
                r.permissions = e.target.checked ? [...r.permissions, p] : r.permissions.filter((x) => x !== p);
              },
            }),
          })),
        ], ofType, { empty: 'None.' }),
        h('div', { class: 'toolbar' }, idInput, button('Add', () => {
          for (const id of splitList(idInput.value)) rows.push({ id, type: t.resource_type, permissions: [] });
          draw();
        })));
    }), formActions(formNotice, button('Save resources', save, { kind: 'primary' }), button('Close', () => fill(editor))));
    draw();
    return box;
  }

  async function refresh() {
    let groups;
    let catalogue;
    try {
      [groups, catalogue] = await Promise.all([api.get(`${base}/group`), api.get(base).catch(() => [])]);
    } catch (error) {
      fill(list, h('p', { class: 'error' }, error.message));
      return;
    }
    catalogue = catalogue || [];
    fill(list, table([
      { title: 'Group', cell: (g) => g.name },
      { title: 'Permissions', class: 'wrap', cell: (g) => (g.permissions || []).join(', ') || '-' },
      { title: '', class: 'row-actions', cell: (g) => [
        access.can('update_permission_groups') ? button('Edit', () => fill(editor, card(`Edit ${g.name}`, groupForm(g, catalogue)))) : null,
        resourcesKept && access.can('view_permission_group_resources') ? button('Resources', async () => {
          fill(editor, card(`Resources of ${g.name}`, await resourceEditor(g).catch((e) => h('p', { class: 'error' }, e.message))));
        }) : null,
        access.can('delete_permission_groups') ? button('Delete', async () => {
          if (!confirmed(`Delete permission group ${g.name}?`)) return;
          await act(notice, () => api.delete(`${base}/group`, undefined, { id: g.name }), 'Group deleted.');
          refresh();
        }, { kind: 'danger' }) : null,
      ] },
    ], groups || [], { empty: 'No permission groups.' }));
    newButton.onclick = () => fill(editor, card('New permission group', groupForm(null, catalogue)));
  }

  const newButton = access.can('update_permission_groups') ? button('New group', null, { kind: 'primary', iconName: 'plus' }) : h('span');
  refresh();
  return {
    el: h('div', {},
      pageHeader('Permission groups', newButton),
      h('nav', { class: 'tabs' }, sides.map((s) =>
        h('a', { href: `#/permission-groups?side=${s}`, class: s === side ? 'active' : '' }, SIDES[s].title))),
      notice.el, editor, card(`${SIDES[side].title} groups`, list)),
  };
}
