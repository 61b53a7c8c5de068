// The nodes: their state, load and capacity; configuration and removal.
import { h, fill } from '../dom.js';
import { formatPercent, formatGibibytes, formatAge, formatVersion } from '../format.js';
import { buildNodeConfig } from '../forms.js';
import { NODE_STATES } from '../fleet.js';
import {
  pageHeader, card, button, stateBadge, field, input, select, formValues, PageNotices, act, confirmed, filteredList,
  anyHolds, onSubmit, formActions,
} from '../ui.js';

function configForm(ctx, node, notices, notice, done) {
  const formNotice = notices.notice();
  const form = h('form', { class: 'inline-form node-config' },
    field('Name', input('name', { placeholder: node.node_name })),
    field('Max VMs', input('max_vm_count', { placeholder: String(node.capacity), inputmode: 'numeric' })),
    field('Drain mode', select('drain_mode', [
      { value: '', label: 'unchanged' }, { value: 'true', label: 'on' }, { value: 'false', label: 'off' }])),
    formActions(formNotice, button('Save', null, { kind: 'primary', type: 'submit' }),
      button('Cancel', () => done(false))));
  onSubmit(form, formNotice, async () => {
    await ctx.api.post('api/v1/node/config', buildNodeConfig(node.node_id, formValues(form)));
    notice.ok(`Configuration of ${node.node_name || node.node_id} sent.`);
    done(true);
  });
  return form;
}

export function render(ctx) {
  const { api, access } = ctx;
  const notices = new PageNotices();
  const notice = notices.notice();
  const editor = h('div', {});
  const listing = filteredList({
    id: 'node-list',
    noun: 'nodes',
    placeholder: 'Filter by name, id or address',
    states: NODE_STATES,
    load: async () => ((await api.get('api/v1/node')) || [])
      .sort((a, b) => String(a.node_name).localeCompare(String(b.node_name), undefined, { numeric: true })),
    matches: (n, needle, state) => (!state || n.state === state) && anyHolds([n.node_name, n.node_id, n.ip_address], needle),
    columns: (refresh) => [
      { title: 'Node', class: 'wrap', cell: (n) => [h('div', { class: 'node-name' }, n.node_name || '-'),
        h('div', { class: 'sub mono' }, n.node_id)] },
      { title: 'State', cell: (n) => stateBadge(n.state) },
      { title: 'Address', class: 'mono', cell: (n) => n.ip_address || '-' },
      { title: 'Arch', cell: (n) => n.host_arch || '-' },
      { title: 'CPU', class: 'num', cell: (n) => formatPercent(n.cpu_util) },
      { title: 'RAM', class: 'num', cell: (n) => `${formatPercent(n.ram_util)} of ${formatGibibytes(n.ram)}` },
      { title: 'VMs', class: 'num', cell: (n) => `${n.vm_count} / ${n.capacity}` },
      { title: 'Agent', cell: (n) => n.agent_version || formatVersion(n.kopa_version) },
      { title: 'Groups', class: 'wrap', cell: (n) => (n.groups || []).map((g) => g.name || g.id).join(', ') || '-' },
      { title: 'Last report', cell: (n) => formatAge(n.last_updated) },
      { title: '', class: 'row-actions', cell: (n) => [
        access.can('change_node_config') ? button('Configure', () => {
          fill(editor, card(`Configure ${n.node_name || n.node_id}`,
            configForm(ctx, n, notices, notice, (changed) => { fill(editor); if (changed) refresh(); })));
        }) : null,
        access.can('delete_node') ? button('Remove', async () => {
          if (!confirmed(`Remove node ${n.node_name || n.node_id} from the controller?`)) return;
          await act(notice, () => api.delete('api/v1/node', { node_id: n.node_id }), 'Node removed.');
          refresh();
        }, { kind: 'danger' }) : null,
      ] },
    ],
  });
  const el = h('div', {}, pageHeader('Nodes', button('Refresh', listing.refresh, { iconName: 'refresh' })),
    notice.el, editor, listing.toolbar, listing.list);
  return { el, refresh: listing.refresh };
}
