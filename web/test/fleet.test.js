import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  nodesByState, instancesByState, groupCapacity, fleetCapacity, nodeChoiceLabel, fallbackChoices, fallbackLabel,
} from '../console/js/fleet.js';

const g1 = { id: 'g1', name: 'ci' };
const g2 = { id: 'g2', name: 'build' };
const nodes = [
  { node_id: 'a', state: 'Active', capacity: 4, vm_count: 3, groups: [g1] },
  { node_id: 'b', state: 'Active', capacity: 2, vm_count: 0, groups: [g1, g2] },
  { node_id: 'c', state: 'Offline', capacity: 8, vm_count: 0, groups: [g1] },
  { node_id: 'd', state: 'Drain Mode', capacity: 2, vm_count: 1, groups: [g2] },
  { node_id: 'e', state: 'Active', capacity: 2, vm_count: 1, groups: [{ id: 'gone' }] },
];
const vm = (state) => ({ vm: { instance_state: state } });

test('nodes by state in the known order, empty states left out, odd ones last', () => {
  assert.deepEqual(nodesByState([...nodes, { state: 'Weird' }, {}]), [
    { state: 'Active', count: 3 }, { state: 'Drain Mode', count: 1 }, { state: 'Offline', count: 1 },
    { state: 'Weird', count: 1 }, { state: 'Unknown', count: 1 },
  ]);
  assert.deepEqual(instancesByState([vm('Error'), vm('Started'), vm('Started')]),
    [{ state: 'Started', count: 2 }, { state: 'Error', count: 1 }]);
});

test('group capacity is what the node list counts: VM limits and VMs run by active members', () => {
  // Four members full of VMs started without a group: the group is full,
  // whatever the instances of the group.
  const pool = { id: 'p', name: 'ci-pool' };
  const full = ['n1', 'n2', 'n3', 'n4']
    .map((id) => ({ node_id: id, state: 'Active', capacity: 2, vm_count: 2, groups: [pool] }));
  const loose = { node_id: 'n5', state: 'Active', capacity: 3, vm_count: 1 };
  assert.deepEqual(groupCapacity([pool], [...full, loose]), [
    { id: 'p', name: 'ci-pool', capacity: 8, used: 8, free: 0 },
    { id: '', name: 'no group', capacity: 3, used: 1, free: 2 },
  ]);
  assert.deepEqual(groupCapacity([g1, g2], nodes), [
    // b counts in both of its groups; c is offline and d draining: neither counts.
    { id: 'g1', name: 'ci', capacity: 6, used: 3, free: 3 },
    { id: 'g2', name: 'build', capacity: 2, used: 0, free: 2 },
    // A group a node reports that the list does not hold.
    { id: 'gone', name: 'gone', capacity: 2, used: 1, free: 1 },
  ]);
  // Without groups the whole fleet shows under "no group"; a node over its
  // limit shows nothing free.
  assert.deepEqual(groupCapacity([], [{ state: 'Active', capacity: 2, vm_count: 3, groups: [] }, { state: 'Offline' }]),
    [{ id: '', name: 'no group', capacity: 2, used: 3, free: 0 }]);
  assert.deepEqual(groupCapacity([{ id: 'g3' }], []), [{ id: 'g3', name: 'g3', capacity: 0, used: 0, free: 0 }]);
});

test('fleet capacity of the active nodes', () => {
  assert.deepEqual(fleetCapacity(nodes), { capacity: 8, used: 4, free: 4 });
  assert.deepEqual(fleetCapacity([]), { capacity: 0, used: 0, free: 0 });
});

test('the new-instance form marks the nodes that cannot take an instance now', () => {
  const cases = [
    [{ node_id: 'n1', node_name: 'mac-1', state: 'Active', capacity: 2, vm_count: 1 }, 'mac-1'],
    [{ node_id: 'n1', state: 'Active', capacity: 2, vm_count: 1 }, 'n1'],
    [{ node_id: 'n1', node_name: 'mac-1', state: 'Offline', capacity: 2, vm_count: 0 }, 'mac-1 (Offline)'],
    [{ node_id: 'n1', node_name: 'mac-1', state: 'Active', capacity: 2, vm_count: 2 }, 'mac-1 (full, 2 of 2 VMs)'],
    [{ node_id: 'n1', node_name: 'mac-1', state: 'Drain Mode', capacity: 2, vm_count: 3 },
      'mac-1 (Drain Mode; full, 3 of 2 VMs)'],
    [{ node_id: 'n1', node_name: 'mac-1', state: 'Active', capacity: 0, vm_count: 0 }, 'mac-1'],
  ];
  for (const [node, label] of cases) assert.equal(nodeChoiceLabel(node), label);
});

test('a fallback that names no group stays a choice, marked as such', () => {
  const groups = [g1, g2, { id: 'g3' }];
  const others = [{ value: '', label: 'none' }, { value: 'g2', label: 'build' }, { value: 'g3', label: 'g3' }];
  const cases = [
    ['no fallback', { id: 'g1' }, others],
    ['a group as fallback', { id: 'g1', fallback_group_id: 'g2' }, others],
    ['a fallback that names no group', { id: 'g1', fallback_group_id: 'g-build' },
      [...others, { value: 'g-build', label: 'g-build (no such group)' }]],
    ['a new group', {}, [{ value: '', label: 'none' }, { value: 'g1', label: 'ci' }, ...others.slice(1)]],
  ];
  for (const [name, group, choices] of cases) assert.deepEqual(fallbackChoices(groups, group), choices, name);
  assert.equal(fallbackLabel(groups, 'g1'), 'ci');
  assert.equal(fallbackLabel(groups, 'g3'), 'g3');
  assert.equal(fallbackLabel(groups, 'gone'), 'gone (no such group)');
});
