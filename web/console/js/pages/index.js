// The console's pages by URL fragment; "page" names the navigation entry
// (and so the switch and permissions) each belongs to.
import * as dashboard from './dashboard.js';
import * as nodes from './nodes.js';
import * as instances from './instances.js';
import * as templates from './templates.js';
import * as distribution from './distribution.js';
import * as groups from './groups.js';
import * as apiKeys from './apikeys.js';
import * as permissions from './permissions.js';
import * as configuration from './configuration.js';
import * as logs from './logs.js';

export const ROUTES = [
  { path: 'dashboard', page: 'dashboard', render: dashboard.render },
  { path: 'nodes', page: 'nodes', render: nodes.render },
  { path: 'instances', page: 'instances', render: instances.renderList },
  { path: 'instances/new', page: 'instances', render: instances.renderNew },
  { path: 'instances/:id', page: 'instances', render: instances.renderOne },
  { path: 'templates', page: 'templates', render: templates.render },
  { path: 'distribution', page: 'distribution', render: distribution.render },
  { path: 'node-groups', page: 'node-groups', render: groups.renderList },
  { path: 'node-groups/new', page: 'node-groups', render: groups.renderNew },
  { path: 'node-groups/attach', page: 'node-groups', render: groups.renderAttach },
  { path: 'api-keys', page: 'api-keys', render: apiKeys.render },
  { path: 'permission-groups', page: 'permission-groups', render: permissions.render },
  { path: 'configuration', page: 'configuration', render: configuration.render },
  { path: 'logs', page: 'logs', render: logs.renderLogViewer },
  { path: 'central-logs', page: 'central-logs', render: logs.renderCentralLogs },
  { path: 'central-logs/view', page: 'central-logs', render: logs.renderCentralLogViewer },
];
