// The dashboard draws the fleet: nodes by state, capacity used and free per
// node group (or of the whole fleet without groups), instances by state.
import { h, fill } from '../dom.js';
import { drawDonut, drawCapacity } from '../charts.js';
import { nodesByState, instancesByState, groupCapacity, fleetCapacity } from '../fleet.js';
import { card, pageHeader } from '../ui.js';

// A chart's card: the chart drawn from the lists of answers (results of
// Promise.allSettled), or the error of the first answer that failed.
function chartCard(title, answers, draw) {
  const failed = answers.find((answer) => answer.status === 'rejected');
  if (failed) return card(title, h('p', { class: 'error' }, failed.reason.message || String(failed.reason)));
  return card(title, draw(...answers.map((answer) => answer.value || [])));
}

function counted(title, answer) {
  return answer.status === 'fulfilled' ? `${title} (${(answer.value || []).length})` : title;
}

export function render(ctx) {
  const { api, access } = ctx;
  const charts = h('div', { class: 'dashboard', id: 'dashboard' }, h('p', { class: 'muted' }, 'Loading…'));
  const el = h('div', {}, pageHeader('Dashboard'), charts);

  let loading = null;
  // Each chart needs only its own answers: one list the controller cannot
  // give leaves the others drawn.
  async function load() {
    const started = performance.now();
    const showNodes = access.can('list_nodes');
    const showInstances = access.can('list_vms');
    // The capacity comes from the node list; the groups name its rows.
    const showGroups = showNodes && access.groups() && access.can('get_groups');
    const [nodes, instances, groups] = await Promise.allSettled([
      showNodes ? api.get('api/v1/node') : [],
      showInstances ? api.get('api/v1/vm') : [],
      showGroups ? api.get('api/v1/group') : [],
    ]);
    const sections = [];
    if (showNodes) {
      sections.push(chartCard(counted('Nodes', nodes), [nodes], (list) =>
        drawDonut('Nodes by state', nodesByState(list))));
    }
    if (showGroups) {
      sections.push(chartCard('Capacity per node group', [groups, nodes], (...lists) =>
        drawCapacity('Capacity per node group', groupCapacity(...lists))));
    } else if (showNodes) {
      sections.push(chartCard('Fleet capacity', [nodes], (list) =>
        drawCapacity('Fleet capacity', [{ name: 'active nodes', ...fleetCapacity(list) }])));
    }
    if (showInstances) {
      sections.push(chartCard(counted('Instances', instances), [instances], (list) =>
        drawDonut('Instances by state', instancesByState(list))));
    }
    fill(charts, sections.length ? sections : h('p', { class: 'muted' }, 'Nothing to show with your permissions.'));
    // For the console benchmark: when the charts were drawn, since the page
    // was opened, and how long this load took.
    charts.setAttribute('data-drawn-at', String(Math.round(performance.now())));
    charts.setAttribute('data-load-ms', String(Math.round(performance.now() - started)));
    charts.setAttribute('data-nodes', String((nodes.value || []).length));
    charts.setAttribute('data-instances', String((instances.value || []).length));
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
