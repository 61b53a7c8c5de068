// Template distribution: pulling a template onto the nodes of a group, and
// following or cancelling the distributions.
import { h, fill } from '../dom.js';
import { formatTime } from '../format.js';
import { buildDistribution } from '../forms.js';
import {
  table, pageHeader, card, button, field, input, formValues, Notice, confirmed, stateBadge, onSubmit, formActions, actTold,
} from '../ui.js';

// A node's part of a distribution: {"status": true once pulled, "error"}.
export function nodeState(entry) {
  if (entry && entry.error) return 'Error';
  return entry && entry.status ? 'Done' : 'Pulling';
}

function summary(status) {
  const counts = new Map();
  for (const entry of Object.values(status.distribute_status || {})) {
    const state = nodeState(entry);
    counts.set(state, (counts.get(state) || 0) + 1);
  }
  return [...counts].map(([state, count]) => `${state}: ${count}`).join(', ') || 'no nodes';
}

// A cancel goes to every node of the distribution, also to those that have
// finished, which are left as they are: the notice says what was sent.
function cancelSent(answer) {
  const id = (answer.body && answer.body.request_id) || '';
  return `Cancel request ${id} sent to the nodes; nodes that have finished are left as they are.`;
}

export function render(ctx, params, query) {
  const { api, access } = ctx;
  const notice = new Notice();
  const list = h('div', {}, h('p', { class: 'muted' }, 'Loading…'));
  const detail = h('div', {});

  async function refresh() {
    let statuses;
    try {
      statuses = ((await api.get('api/v1/registry/vm/distribute')) || []).filter((d) => d && d.request);
    } catch (error) {
      fill(list, h('p', { class: 'error' }, error.message));
      return;
    }
    fill(list, table([
      { title: 'Request', class: 'mono', cell: (d) => d.request.request_id || '-' },
      { title: 'Template', cell: (d) => [d.request.template_id || '-', d.request.tag ? `:${d.request.tag}` : ''] },
      { title: 'Requested', cell: (d) => formatTime(d.request.time_requested) },
      { title: 'Nodes', cell: summary },
      { title: '', class: 'row-actions', cell: (d) => {
        const id = d.request.request_id;
        return [
          button('Nodes', () => fill(detail, card(`Distribution ${id}`, table([
            { title: 'Node', class: 'mono', cell: (e) => e[0] },
            { title: 'State', cell: (e) => stateBadge(nodeState(e[1])) },
            { title: 'Error', class: 'wrap', cell: (e) => e[1].error || '' },
          ], Object.entries(d.distribute_status || {}))))),
          access.can('registry_distribute_cancel') ? button('Cancel', async () => {
            if (!confirmed(`Cancel distribution ${id}?`)) return;
            await actTold(notice, () => api.exchange('DELETE', 'api/v1/registry/vm/distribute', { query: { id } }),
              cancelSent);
            refresh();
          }, { kind: 'danger' }) : null,
        ];
      } },
    ], statuses, { empty: 'No distributions.' }));
  }

  let form = null;
  const formNotice = new Notice();
  if (access.can('registry_distribute')) {
    form = h('form', { class: 'inline-form' },
      field('Template id', input('template_id', { required: true, value: query.get('template') || '' })),
      field('Tag', input('tag')),
      field('Version', input('version', { inputmode: 'numeric' })),
      access.groups() ? field('Node group id', input('group_id')) : null,
      access.needsPermissionGroup() ? field('Permission group', input('group', { required: true })) : null,
      field('Node ids', input('node_ids'), 'comma-separated; empty: every node'),
      formActions(formNotice, button('Distribute', null, { kind: 'primary', type: 'submit' })));
    onSubmit(form, formNotice, async () => {
      const answer = await api.post('api/v1/registry/vm/distribute', buildDistribution(formValues(form)));
      refresh();
      return `Distribution ${answer.request_id} started.`;
    });
  }

  refresh();
  return {
    el: h('div', {}, pageHeader('Template distribution', button('Refresh', refresh, { iconName: 'refresh' })),
      notice.el, form ? card('Distribute a template', form) : null, card('Distributions', list), detail),
    refresh,
  };
}
