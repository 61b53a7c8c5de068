import { test } from 'node:test';
import assert from 'node:assert/strict';
import { nodesByState, instancesByState, groupCapacity, fleetCapacity } from '../console/js/fleet.js';

const g1 = { id: 'g1', name: 'ci' };
const g2 = { id: 'g2', name: 'build' };
const nodes = [
  { node_id: 'a', state: 'Active', capacity: 4, vm_count: 3, groups: [g1] },
  { node_id: 'b', state: 'Active', capacity: 2, vm_count: 0, groups: [g1, g2] },
  { node_id: 'c', state: 'Offline', capacity: 8, vm_count: 0, groups: [g1] },
  { node_id: 'd', state: 'Drain Mode', capacity: 2, vm_count: 1, groups: [g2] },
  { node_id: 'e', state: 'Active', capacity: 2, vm_count: 1, groups: [{ id: 'gone' }] },
];
const vm = (state, group) => ({ vm: { instance_state: state, group_id: group } });

test('nodes by state in the known order, empty states left out, odd ones last', () => {
  assert.deepEqual(nodesByState([...nodes, { state: 'Weird' }, {}]), [
    { state: 'Active', count: 3 }, { state: 'Drain Mode', count: 1 }, { state: 'Offline', count: 1 },
    { state: 'Weird', count: 1 }, { state: 'Unknown', count: 1 },
  ]);
  assert.deepEqual(instancesByState([vm('Error'), vm('Started'), vm('Started')]),
    [{ state: 'Started', count: 2 }, { state: 'Error', count: 1 }]);
});

test('group capacity counts active members and live instances, as the controller does', () => {
  const instances = [vm('Started', 'g1'), vm('Scheduling', 'g1'), vm('Terminated', 'g1'), vm('Started', 'g2'),
    vm('Started', 'nope'), { vm: null }];
  assert.deepEqual(groupCapacity([g1, g2], nodes, instances), [
    { id: 'g1', name: 'ci', capacity: 6, used: 2, free: 4 },
    // d is draining: it adds no capacity, so the one instance overfills.
    { id: 'g2', name: 'build', capacity: 2, used: 1, free: 1 },
  ]);
  assert.deepEqual(groupCapacity([{ id: 'g3' }], nodes, [vm('Started', 'g3')]),
    [{ id: 'g3', name: 'g3', capacity: 0, used: 1, free: 0 }]);
});

test('fleet capacity of the active nodes', () => {
  assert.deepEqual(fleetCapacity(nodes), { capacity: 8, used: 4, free: 4 });
  assert.deepEqual(fleetCapacity([]), { capacity: 0, used: 0, free: 0 });
});
