// The registry's templates, its disk, and removing templates.
import { h, fill } from '../dom.js';
import { formatBytes, formatTime } from '../format.js';
import { link } from '../router.js';
import { table, pageHeader, card, button, Notice, act, confirmed } from '../ui.js';

export function render(ctx) {
  const { api, access } = ctx;
  const notice = new Notice();
  const disk = h('div', { class: 'disk' });
  const list = h('div', {}, h('p', { class: 'muted' }, 'Loading…'));

  async function refresh() {
    if (access.can('get_registry_disk_info')) {
      api.get('api/v1/registry/disk')
        .then((d) => fill(disk, `Registry disk: ${formatBytes(d.free)} free of ${formatBytes(d.total)}`))
        .catch((error) => fill(disk, h('span', { class: 'error' }, error.message)));
    }
    let templates;
    try {
      templates = (await api.get('api/v1/registry/vm')) || [];
    } catch (error) {
      fill(list, h('p', { class: 'error' }, error.message));
      return;
    }
    fill(list, table([
      { title: 'Name', class: 'wrap', cell: (t) => t.name || '-' },
      { title: 'Template id', class: 'mono wrap', cell: (t) => t.id },
      { title: 'Arch', cell: (t) => t.arch || '-' },
      { title: 'Size', class: 'num', cell: (t) => formatBytes(t.size) },
      { title: 'Last pull', cell: (t) => formatTime(t.last_pull) },
      { title: 'Last push', cell: (t) => formatTime(t.last_push) },
      { title: '', class: 'row-actions', cell: (t) => [
        access.can('start_vm') && access.can('list_vms') ? h('a', { class: 'btn', href: '#/instances/new' }, 'Start') : null,
        access.can('registry_distribute') ? h('a', { class: 'btn', href: `${link('distribution')}?template=${encodeURIComponent(t.id)}` }, 'Distribute') : null,
        access.can('registry_vm_remove') ? button('Remove from nodes', async () => {
          if (!confirmed(`Remove template ${t.name || t.id} from every node that holds it?`)) return;
          const answer = await act(notice, () => api.delete('api/v1/registry/vm/remove', undefined, { id: t.id }));
          if (answer) notice.ok(`Removal sent to ${answer.requests_sent} node(s).`);
        }) : null,
        access.can('registry_delete') ? button('Delete', async () => {
          if (!confirmed(`Delete template ${t.name || t.id} from the registry?`)) return;
          await act(notice, () => api.delete('api/v1/registry/vm', undefined, { id: t.id }), 'Template deleted.');
          refresh();
        }, { kind: 'danger' }) : null,
      ] },
    ], templates, { empty: 'The registry holds no templates.' }));
  }

  refresh();
  return {
    el: h('div', {}, pageHeader('Templates', button('Refresh', refresh, { iconName: 'refresh' })), notice.el,
      card(null, disk, list)),
  };
}
