// The dashboard draws the fleet: nodes by state, capacity used and free per
// node group (or of the whole fleet without groups), instances by state.
import { h, fill } from '../dom.js';
import { drawDonut, drawCapacity } from '../charts.js';
import { nodesByState, instancesByState, groupCapacity, fleetCapacity } from '../fleet.js';
import { card, pageHeader } from '../ui.js';

export function render(ctx) {
  const { api, access } = ctx;
  const charts = h('div', { class: 'dashboard', id: 'dashboard' }, h('p', { class: 'muted' }, 'Loading…'));
  const el = h('div', {}, pageHeader('Dashboard'), charts);

  let loading = null;
  async function load() {
    const started = performance.now();
    const showNodes = access.can('list_nodes');
    const showInstances = access.can('list_vms');
    const showGroups = access.groups() && access.can('get_groups');
    const [nodes, instances, groups] = await Promise.all([
      showNodes ? api.get('api/v1/node') : [],
      showInstances ? api.get('api/v1/vm') : [],
      showGroups ? api.get('api/v1/group') : [],
    ]);
    const nodeList = nodes || [];
    const instanceList = instances || [];
    const fleet = fleetCapacity(nodeList);
    const sections = [];
    if (showNodes) {
      sections.push(card(`Nodes (${nodeList.length})`, drawDonut('Nodes by state', nodesByState(nodeList))));
    }
    if (showGroups) {
      sections.push(card('Capacity per node group',
        drawCapacity('Capacity per node group', groupCapacity(groups || [], nodeList, instanceList))));
    } else if (showNodes) {
      sections.push(card('Fleet capacity',
        drawCapacity('Fleet capacity', [{ name: 'active nodes', ...fleet }])));
    }
    if (showInstances) {
      sections.push(card(`Instances (${instanceList.length})`,
        drawDonut('Instances by state', instancesByState(instanceList))));
    }
    fill(charts, sections.length ? sections : h('p', { class: 'muted' }, 'Nothing to show with your permissions.'));
    // For the console benchmark: when the charts were drawn, since the page
    // was opened, and how long this load took.
    charts.setAttribute('data-drawn-at', String(Math.round(performance.now())));
    charts.setAttribute('data-load-ms', String(Math.round(performance.now() - started)));
    charts.setAttribute('data-nodes', String(nodeList.length));
    charts.setAttribute('data-instances', String(instanceList.length));
  }

  function refresh() {
    if (loading) return;
    loading = load()
      .catch((error) => fill(charts, h('p', { class: 'error' }, error.message)))
      .finally(() => { loading = null; });
  }

  refresh();
  return { el, refresh };
}
