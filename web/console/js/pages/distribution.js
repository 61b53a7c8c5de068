// Template distribution: pulling a template onto the nodes of a group, and
// following or cancelling the distributions.
import { h, fill } from '../dom.js';
import { formatTime } from '../format.js';
import { buildDistribution } from '../forms.js';
import {
  table, pageHeader, card, button, field, input, select, formValues, PageNotices, confirmed, stateBadge, onSubmit,
  formActions, actTold, loaded,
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

function nodesTable(status) {
  return table([
    { title: 'Node', class: 'mono wrap', cell: (e) => e[0] },
    { title: 'State', cell: (e) => stateBadge(nodeState(e[1])) },
    { title: 'Error', class: 'wrap', cell: (e) => e[1].error || '' },
  ], Object.entries(status.distribute_status || {}), { empty: 'No nodes.' });
}

// The choices of a select: the registry's templates and the node groups by
// name, with their ids as values.
function choices(list, labelOf, emptyLabel) {
  return [{ value: '', label: emptyLabel }, ...list.map((x) => ({ value: x.id, label: labelOf(x) }))];
}

export function render(ctx, params, query) {
  const { api, access } = ctx;
  const notices = new PageNotices();
  const notice = notices.notice();
  const list = h('div', {}, h('p', { class: 'muted' }, 'Loading…'));
  // The distribution whose nodes are shown: redrawn from every refresh.
  const detail = h('div', { id: 'distribution-detail' });
  let shown = null;

  function drawDetail(statuses) {
    if (shown === null) return;
    const status = statuses.find((d) => d.request.request_id === shown);
    fill(detail, card(`Distribution ${shown}`,
      status ? nodesTable(status) : h('p', { class: 'muted' }, 'This distribution is no longer listed.'),
      button('Close', () => { shown = null; fill(detail); })));
  }

  let statuses = [];
  async function refresh() {
    try {
      statuses = ((await api.get('api/v1/registry/vm/distribute')) || []).filter((d) => d && d.request);
    } catch (error) {
      fill(list, h('p', { class: 'error' }, error.message));
      return;
    }
    fill(list, table([
      { title: 'Request', class: 'mono wrap', cell: (d) => d.request.request_id || '-' },
      { title: 'Template', class: 'wrap', cell: (d) => [d.request.template_id || '-', d.request.tag ? `:${d.request.tag}` : ''] },
      { title: 'Requested', cell: (d) => formatTime(d.request.time_requested) },
      { title: 'Nodes', cell: summary },
      { title: '', class: 'row-actions', cell: (d) => {
        const id = d.request.request_id;
        return [
          button('Nodes', () => {
            shown = id;
            drawDetail(statuses);
          }),
          access.can('registry_distribute_cancel') ? button('Cancel', async () => {
            if (!confirmed(`Cancel distribution ${id}?`)) return;
            await actTold(notice, () => api.exchange('DELETE', 'api/v1/registry/vm/distribute', { query: { id } }),
              cancelSent);
            refresh();
          }, { kind: 'danger' }) : null,
        ];
      } },
    ], statuses, { empty: 'No distributions.' }));
    drawDetail(statuses);
  }

  let form = null;
  const formNotice = notices.notice();
  if (access.can('registry_distribute')) {
    form = h('form', { class: 'inline-form', id: 'distribute-form' }, h('p', { class: 'muted' }, 'Loading…'));
    onSubmit(form, formNotice, async () => {
      const answer = await api.post('api/v1/registry/vm/distribute', buildDistribution(formValues(form)));
      refresh();
      return `Distribution ${answer.request_id} started.`;
    });
  }

  async function buildForm() {
    const [templates, groups] = await Promise.all([
      access.can('registry_list') ? api.get('api/v1/registry/vm').catch(() => []) : [],
      access.groups() && access.can('get_groups') ? api.get('api/v1/group').catch(() => []) : [],
    ]);
    const chosen = query.get('template') || '';
    const templateField = (templates || []).length
      ? select('template_id', choices(templates, (t) => `${t.name || t.id} (${t.arch || '?'})`, 'choose a template'),
        { required: true, value: chosen })
      : input('template_id', { required: true, value: chosen, placeholder: 'template id' });
    fill(form,
      field('Template', templateField),
      field('Tag', input('tag')),
      field('Version', input('version', { inputmode: 'numeric' })),
      access.groups() ? field('Node group', select('group_id', choices(groups || [], (g) => g.name || g.id, 'any'))) : null,
      access.needsPermissionGroup() ? field('Permission group', input('group', { required: true })) : null,
      field('Node ids', input('node_ids'), 'comma-separated; empty: every node'),
      formActions(formNotice, button('Distribute', null, { kind: 'primary', type: 'submit' })));
    return form;
  }

  refresh();
  return {
    el: h('div', {}, pageHeader('Template distribution', button('Refresh', refresh, { iconName: 'refresh' })),
      notice.el, form ? card('Distribute a template', loaded(buildForm)) : null, card('Distributions', list), detail),
    refresh,
  };
}
