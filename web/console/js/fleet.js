// Summaries of the fleet for the dashboard, computed from the answers of
// api/v1/node and api/v1/vm.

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

function live(instance) {
  return instance && instance.instance_state !== 'Terminated';
}

// Capacity per node group as the controller counts it: the capacity of the
// group's "Active" members, and its instances that are not terminated.
// Returns [{id, name, capacity, used, free}] in the order of groups.
export function groupCapacity(groups, nodes, elements) {
  const rows = new Map(groups.map((g) => [g.id, { id: g.id, name: g.name || g.id, capacity: 0, used: 0 }]));
  for (const node of nodes) {
    if (node.state !== 'Active') continue;
    for (const group of node.groups || []) {
      const row = rows.get(group.id);
      if (row) row.capacity += Number(node.capacity) || 0;
    }
  }
  for (const element of elements) {
    const row = rows.get(element.vm && element.vm.group_id);
    if (row && live(element.vm)) row.used += 1;
  }
  return [...rows.values()].map((row) => ({ ...row, free: Math.max(row.capacity - row.used, 0) }));
}

// The fleet as a whole: capacity of active nodes and the VMs they run.
export function fleetCapacity(nodes) {
  let capacity = 0;
  let used = 0;
  for (const node of nodes) {
    if (node.state !== 'Active') continue;
    capacity += Number(node.capacity) || 0;
    used += Number(node.vm_count) || 0;
  }
  return { capacity, used, free: Math.max(capacity - used, 0) };
}
