// The nodes: their state, load and capacity; configuration and removal.
import { h, fill } from '../dom.js';
import { formatPercent, formatMebibytes, formatAge, formatVersion } from '../format.js';
import { buildNodeConfig } from '../forms.js';
import {
  table, pageHeader, card, button, stateBadge, field, input, select, formValues, Notice, act, confirmed,
} from '../ui.js';

function matches(node, search, state) {
  if (state && node.state !== state) return false;
  if (!search) return true;
  const needle = search.toLowerCase();
  return [node.node_name, node.node_id, node.ip_address].some((v) => String(v || '').toLowerCase().includes(needle));
}

function configForm(ctx, node, notice, done) {
  const form = h('form', { class: 'inline-form node-config' },
    field('Name', input('name', { placeholder: node.node_name })),
    field('Max VMs', input('max_vm_count', { placeholder: String(node.capacity), inputmode: 'numeric' })),
    field('Drain mode', select('drain_mode', [
      { value: '', label: 'unchanged' }, { value: 'true', label: 'on' }, { value: 'false', label: 'off' }])),
    h('div', { class: 'form-actions' }, button('Save', null, { kind: 'primary', type: 'submit' }),
      button('Cancel', () => done(false))));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const ok = await act(notice, async () => {
      await ctx.api.post('api/v1/node/config', buildNodeConfig(node.node_id, formValues(form)));
      return true;
    }, `Configuration of ${node.node_name || node.node_id} sent.`);
    if (ok) done(true);
  });
  return form;
}

export function render(ctx) {
  const { api, access } = ctx;
  const notice = new Notice();
  const search = h('input', { type: 'search', placeholder: 'Filter by name, id or address', class: 'filter' });
  const stateFilter = select('state', ['', 'Active', 'Drain Mode', 'Updating', 'Unhealthy', 'Offline']
    .map((v) => ({ value: v, label: v || 'all states' })));
  const list = h('div', { id: 'node-list' }, h('p', { class: 'muted' }, 'Loading…'));
  const editor = h('div', {});
  let nodes = [];

  function draw() {
    const shown = nodes.filter((n) => matches(n, search.value.trim(), stateFilter.value));
    const columns = [
      { title: 'Name', cell: (n) => h('span', { class: 'node-name' }, n.node_name || '-') },
      { title: 'Node id', class: 'mono', cell: (n) => n.node_id },
      { title: 'State', cell: (n) => stateBadge(n.state) },
      { title: 'Address', class: 'mono', cell: (n) => n.ip_address || '-' },
      { title: 'Arch', cell: (n) => n.host_arch || '-' },
      { title: 'CPU', class: 'num', cell: (n) => formatPercent(n.cpu_util) },
      { title: 'RAM', class: 'num', cell: (n) => `${formatPercent(n.ram_util)} of ${formatMebibytes(n.ram)}` },
      { title: 'VMs', class: 'num', cell: (n) => `${n.vm_count} / ${n.capacity}` },
      { title: 'Agent', cell: (n) => n.agent_version || formatVersion(n.kopa_version) },
      { title: 'Groups', cell: (n) => (n.groups || []).map((g) => g.name || g.id).join(', ') || '-' },
      { title: 'Last report', cell: (n) => formatAge(n.last_updated) },
      { title: '', class: 'row-actions', cell: (n) => [
        access.can('change_node_config') ? button('Configure', () => {
          fill(editor, card(`Configure ${n.node_name || n.node_id}`,
            configForm(ctx, n, notice, (changed) => { fill(editor); if (changed) refresh(); })));
        }) : null,
        access.can('delete_node') ? button('Remove', async () => {
          if (!confirmed(`Remove node ${n.node_name || n.node_id} from the controller?`)) return;
          await act(notice, () => api.delete('api/v1/node', { node_id: n.node_id }), 'Node removed.');
          refresh();
        }, { kind: 'danger' }) : null,
      ] },
    ];
    fill(list, h('p', { class: 'muted count' }, `${shown.length} of ${nodes.length} nodes`),
      table(columns, shown, { empty: 'No nodes.' }));
  }

  async function refresh() {
    try {
      nodes = (await api.get('api/v1/node')) || [];
      nodes.sort((a, b) => String(a.node_name).localeCompare(String(b.node_name), undefined, { numeric: true }));
      draw();
    } catch (error) {
      fill(list, h('p', { class: 'error' }, error.message));
    }
  }

  search.addEventListener('input', draw);
  stateFilter.addEventListener('change', draw);
  refresh();
  const el = h('div', {}, pageHeader('Nodes', button('Refresh', refresh, { iconName: 'refresh' })),
    notice.el, editor, h('div', { class: 'toolbar' }, search, stateFilter), list);
  return { el, refresh };
}
