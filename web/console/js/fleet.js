// Summaries of the fleet for the dashboard, computed from the answers of
// api/v1/node, api/v1/group and api/v1/vm.

export const NODE_STATES = ['Active', 'Drain Mode', 'Updating', 'Unhealthy', 'Offline'];
export const INSTANCE_STATES = [
  'Scheduling', 'Pulling', 'Started', 'Pushing', 'Restarting', 'Terminating', 'Terminated', 'Error',
];

// Counts by state, in the order of known, then the other states met in
// order of first appearance; states without members are left out.
export function countBy(items, stateOf, known) {
  const counts = new Map(known.map((state) => [state, 0]));
  for (const item of items) {
    const state = stateOf(item) || 'Unknown';
    counts.set(state, (counts.get(state) || 0) + 1);
  }
  return [...counts].filter(([, count]) => count > 0).map(([state, count]) => ({ state, count }));
}

export function nodesByState(nodes) {
  return countBy(nodes, (node) => node.state, NODE_STATES);
}

// Instances: the list elements of api/v1/vm ({"vm": Instance, ...}).
export function instancesByState(elements) {
  return countBy(elements, (element) => element.vm && element.vm.instance_state, INSTANCE_STATES);
}

// The VM limits ("capacity") of active nodes and the VMs they run
// ("vm_count"), as the node list shows them: what the controller places
// instances by.
function addNode(row, node) {
  row.capacity += Number(node.capacity) || 0;
  row.used += Number(node.vm_count) || 0;
}

function withFree(row) {
  return { ...row, free: Math.max(row.capacity - row.used, 0) };
}

const NO_GROUP = 'no group';

function emptyRow(id, name) {
  return { id, name, capacity: 0, used: 0 };
}

// Capacity per node group: each active node counts in every group it
// reports, and the active nodes in no group in a row of their own (id ""),
// shown when there are any. Returns [{id, name, capacity, used, free}]: the
// groups in their order, then groups only nodes name, then the nodes in no
// group.
export function groupCapacity(groups, nodes) {
  const rows = new Map(groups.map((g) => [g.id, emptyRow(g.id, g.name || g.id)]));
  const ungrouped = [];
  for (const node of nodes) {
    if (node.state !== 'Active') continue;
    const memberOf = node.groups || [];
    if (memberOf.length === 0) {
      if (ungrouped.length === 0) ungrouped.push(emptyRow('', NO_GROUP));
      addNode(ungrouped[0], node);
    }
    for (const group of memberOf) {
      if (!rows.has(group.id)) rows.set(group.id, emptyRow(group.id, group.name || group.id));
      addNode(rows.get(group.id), node);
    }
  }
  return [...rows.values(), ...ungrouped].map(withFree);
}

// The fleet as a whole: capacity of active nodes and the VMs they run.
export function fleetCapacity(nodes) {
  const whole = { capacity: 0, used: 0 };
  for (const node of nodes) {
    if (node.state === 'Active') addNode(whole, node);
  }
  return withFree(whole);
}

// A node as the new-instance form offers it: its name, and why it may not
// take an instance now (not active, or running as many VMs as it may).
export function nodeChoiceLabel(node) {
  const name = node.node_name || node.node_id;
  const marks = [];
  if (node.state && node.state !== 'Active') marks.push(node.state);
  const capacity = Number(node.capacity);
  if (Number.isFinite(capacity) && capacity > 0 && Number(node.vm_count) >= capacity) {
    marks.push(`full, ${node.vm_count} of ${capacity} VMs`);
  }
  return marks.length ? `${name} (${marks.join('; ')})` : name;
}

// How a group's fallback reads: the group's name, or its id marked when no
// group has it (deleted since, or never there).
export function fallbackLabel(groups, fallbackId) {
  const fallback = groups.find((g) => g.id === fallbackId);
  return fallback ? fallback.name || fallback.id : `${fallbackId} (no such group)`;
}

// The choices of a group's fallback: none, or another group. A fallback
// that names no group stays a choice, shown as such, so that an edit of the
// group keeps it unless the operator picks another.
export function fallbackChoices(groups, group) {
  const choices = [{ value: '', label: 'none' },
    ...groups.filter((g) => g.id !== group.id).map((g) => ({ value: g.id, label: g.name || g.id }))];
  const current = group.fallback_group_id;
  if (current && !choices.some((c) => c.value === current)) {
    choices.push({ value: current, label: fallbackLabel(groups, current) });
  }
  return choices;
}
