// Instances: the list, one instance with its actions, and the form that
// starts new ones.
import { h, fill } from '../dom.js';
import { formatAge, formatPercent, formatTime, formatValue } from '../format.js';
import { buildStartRequest, buildInstanceUpdate, metadataEntries, updateNotKept } from '../forms.js';
import { base64Utf8 } from '../session.js';
import { link } from '../router.js';
import { INSTANCE_STATES, nodeChoiceLabel } from '../fleet.js';
import {
  table, pageHeader, card, button, stateBadge, field, input, select, formValues, Notice, PageNotices, act, confirmed,
  definitionList, loaded, filteredList, anyHolds, onSubmit, formActions, actTold, metadataEditor,
} from '../ui.js';

// The controller answers an unknown id with success and says so in the
// message: the notice shows what it said.
function terminate(ctx, notice, id) {
  if (!confirmed(`Terminate instance ${id}?`)) return Promise.resolve();
  return actTold(notice, () => ctx.api.exchange('DELETE', 'api/v1/vm', { body: { id } }), () => 'Termination requested.');
}

function restart(ctx, notice, id) {
  if (!confirmed(`Restart instance ${id}?`)) return Promise.resolve();
  return act(notice, () => ctx.api.post('api/v1/rpc/vm/restart', { instance_id: id }), 'Restart requested.');
}

export function renderList(ctx) {
  const { api, access } = ctx;
  const notice = new Notice();
  const listing = filteredList({
    id: 'instance-list',
    noun: 'instances',
    placeholder: 'Filter by name, id, template or node',
    states: INSTANCE_STATES,
    load: async () => ((await api.get('api/v1/vm')) || []).filter((e) => e && e.vm)
      .sort((a, b) => String(b.vm.cr_time || '').localeCompare(String(a.vm.cr_time || ''))),
    matches: (e, needle, state) => (!state || e.vm.instance_state === state)
      && anyHolds([e.name, e.instance_id, e.external_id, e.vm.vmid, e.vm.node_id], needle),
    columns: (refresh) => [
      { title: 'Instance', class: 'wrap', cell: (e) => h('a', { href: link('instances', e.instance_id) }, e.name || e.instance_id) },
      { title: 'State', cell: (e) => stateBadge(e.vm.instance_state) },
      { title: 'Template', cell: (e) => [e.vm.vmid || '-', e.vm.tag ? `:${e.vm.tag}` : ''] },
      { title: 'Node', class: 'mono', cell: (e) => e.vm.node_id || '-' },
      { title: 'Progress', class: 'num', cell: (e) => (e.vm.instance_state === 'Pulling' ? formatPercent(e.vm.progress / 100) : '') },
      { title: 'Changed', cell: (e) => formatAge(e.vm.ts) },
      { title: '', class: 'row-actions', cell: (e) => [
        access.can('restart_vm') ? button('Restart', () => restart(ctx, notice, e.instance_id).then(refresh)) : null,
        access.can('terminate_vm') ? button('Terminate', () => terminate(ctx, notice, e.instance_id).then(refresh),
          { kind: 'danger' }) : null,
      ] },
    ],
  });
  const el = h('div', {},
    pageHeader('Instances',
      access.can('start_vm') ? h('a', { class: 'btn primary', href: '#/instances/new', id: 'new-instance' }, 'New instance') : null,
      button('Refresh', listing.refresh, { iconName: 'refresh' })),
    notice.el, listing.toolbar, listing.list);
  return { el, refresh: listing.refresh };
}

// The edit form sends only what the operator changed since it was drawn
// (or last saved), so that what other clients store meanwhile is kept, and
// says "Saved." only when the instance read back holds all of it.
function editForm(ctx, id, vm, notices, saved) {
  const drawn = metadataEntries(vm.metadata);
  let before = { name: vm.name || '', external_id: vm.external_id || '', entries: drawn };
  const formNotice = notices.notice();
  const metadata = metadataEditor(drawn);
  const form = h('form', { class: 'inline-form', id: 'instance-form' },
    field('Name', input('name', { value: before.name })),
    field('External id', input('external_id', { value: before.external_id })),
    h('fieldset', { class: 'metadata' }, h('legend', {}, 'Metadata'), metadata.el),
    formActions(formNotice, button('Save', null, { kind: 'primary', type: 'submit' })));
  onSubmit(form, formNotice, async () => {
    const values = formValues(form);
    const entries = metadata.entries();
    const body = buildInstanceUpdate(before, values, entries);
    if (Object.keys(body).length === 0) return 'Nothing changed.';
    await ctx.api.put('api/v1/vm', body, { id });
    before = { name: values.name || '', external_id: values.external_id || '', entries };
    const stored = await ctx.api.get('api/v1/vm', { id });
    saved();
    const missed = updateNotKept(body, stored);
    if (missed.length > 0) throw new Error(`The controller did not keep: ${missed.join(', ')}`);
    return 'Saved.';
  });
  return form;
}

// The instance as the list shows it: the list marks a started instance that
// stopped reporting as failed, which the stored record alone does not.
async function listedInstance(api, id) {
  const entry = ((await api.get('api/v1/vm')) || []).find((e) => e && e.instance_id === id && e.vm);
  if (!entry) throw new Error(`instance ${JSON.stringify(id)} not found`);
  return entry.vm;
}

// One instance, refreshed with the console's poll while shown. The edit form
// is made once, from the first answer, so that a refresh never takes what
// the operator is typing.
export function renderOne(ctx, params) {
  const { api, access } = ctx;
  const id = params.id;
  const notices = new PageNotices();
  const notice = notices.notice();
  const details = h('div', {}, h('p', { class: 'muted' }, 'Loading…'));
  const edit = h('div', {});

  async function refresh() {
    let vm;
    try {
      vm = await listedInstance(api, id);
    } catch (error) {
      fill(details, h('p', { class: 'error' }, error.message));
      return;
    }
    const info = vm.vminfo || {};
    fill(details,
      card('Instance',
        definitionList([
          ['Instance id', h('span', { class: 'mono' }, vm.instance_id)],
          ['Name', vm.name || '-'],
          ['External id', vm.external_id || '-'],
          ['State', stateBadge(vm.instance_state)],
          ['Message', vm.message || '-'],
          ['Template', `${vm.vmid || '-'}${vm.tag ? ':' + vm.tag : ''}`],
          ['Node', vm.node_id || '-'],
          ['Node group', vm.group_id || '-'],
          ['Permission group', vm.group || '-'],
          ['Architecture', vm.arch || '-'],
          ['MAC address', vm.mac_address || '-'],
          ['VLAN', vm.vlan || '-'],
          ['Created', formatTime(vm.cr_time)],
          ['Last change', formatTime(vm.ts)],
          ['VM', info.uuid ? `${info.uuid} (${info.Status || info.status || '-'})` : '-'],
        ])),
      card('Metadata', table([
        { title: 'Key', class: 'wrap', cell: (e) => e[0] },
        { title: 'Value', class: 'wrap', cell: (e) => formatValue(e[1]) },
      ], Object.entries(vm.metadata || {}), { empty: 'No metadata.' })));
    if (access.can('update_vm') && !edit.firstChild) fill(edit, card('Edit', editForm(ctx, id, vm, notices, refresh)));
  }

  refresh();
  const el = h('div', {},
    pageHeader(`Instance ${id}`,
      access.can('restart_vm') ? button('Restart', () => restart(ctx, notice, id).then(refresh)) : null,
      access.can('terminate_vm') ? button('Terminate', () => terminate(ctx, notice, id).then(refresh), { kind: 'danger' }) : null,
      button('Refresh', refresh, { iconName: 'refresh' })),
    notice.el, details, edit);
  return { el, refresh };
}

function options(list, valueOf, labelOf, emptyLabel) {
  return [{ value: '', label: emptyLabel }, ...list.map((x) => ({ value: valueOf(x), label: labelOf(x) }))];
}

export function renderNew(ctx) {
  const { api, access } = ctx;
  const notice = new Notice();
  const form = h('form', { class: 'start-form', id: 'start-form' }, h('p', { class: 'muted' }, 'Loading…'));
  const metadata = metadataEditor();

  async function build() {
    const [templates, groups, nodes] = await Promise.all([
      access.can('registry_list') ? api.get('api/v1/registry/vm').catch(() => []) : [],
      access.groups() && access.can('get_groups') ? api.get('api/v1/group').catch(() => []) : [],
      access.can('list_nodes') ? api.get('api/v1/node').catch(() => []) : [],
    ]);
    const templateField = (templates || []).length
      ? select('vmid', options(templates, (t) => t.id, (t) => `${t.name || t.id} (${t.arch || '?'})`, 'choose a template'),
        { required: true })
      : input('vmid', { required: true, placeholder: 'template id' });
    fill(form,
      h('div', { class: 'form-grid' },
        field('Template', templateField),
        field('Tag', input('tag', { placeholder: 'latest' })),
        field('Version', input('version', { inputmode: 'numeric' })),
        field('Count', input('count', { inputmode: 'numeric', placeholder: '1' })),
        field('Priority', input('priority', { inputmode: 'numeric', placeholder: '1 to 9999' })),
        field('Name', input('name')),
        field('External id', input('external_id')),
        access.needsPermissionGroup() ? field('Permission group', input('group', { required: true })) : null,
        access.groups()
          ? field('Node group', select('group_id', options(groups || [], (g) => g.id, (g) => g.name || g.id, 'any')))
          : null,
        field('Node', select('node_id', options(nodes || [], (n) => n.node_id, nodeChoiceLabel, 'any'))),
        field('vCPUs', input('vcpu', { inputmode: 'numeric' })),
        field('RAM (MiB)', input('vram', { inputmode: 'numeric' })),
        field('USB device', input('usb_device')),
        field('VLAN', input('vlan_tag')),
        field('MAC address', input('mac_address')),
        field('Script timeout (s)', input('script_timeout', { inputmode: 'numeric' }))),
      h('fieldset', { class: 'metadata' }, h('legend', {}, 'Metadata'), metadata.el),
      field('Startup script', h('textarea', { name: 'startup_script', rows: 5, class: 'mono' })),
      formActions(notice, button('Start', null, { kind: 'primary', type: 'submit' }),
        h('a', { class: 'btn', href: '#/instances' }, 'Cancel')));
  }

  // A large batch takes a while (the controller starts them one after
  // another): the form says so until the answer lists them.
  onSubmit(form, notice, async () => {
    const values = { ...formValues(form), metadata: metadata.entries() };
    const ids = (await api.post('api/v1/vm', buildStartRequest(values, base64Utf8))) || [];
    if (ids.length === 1) {
      ctx.navigate(link('instances', ids[0]));
      return '';
    }
    return [`${ids.length} started. `, h('a', { href: '#/instances' }, 'Show instances')];
  }, 'Starting…');

  const el = h('div', {}, pageHeader('New instance'),
    card(null, loaded(async () => { await build(); return form; })));
  return { el };
}
