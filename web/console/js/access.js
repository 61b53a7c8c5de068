// What the caller may see and do: the controller's feature switches and the
// caller's permission names decide which pages and actions are offered. The
// controller checks every request itself; this only keeps the console from
// offering what would be refused.

// A switch is on by its own entry, else by the entry "*", else off.
export function switchOn(features, name) {
  if (!features) return false;
  if (Object.prototype.hasOwnProperty.call(features, name)) return features[name] === true;
  return features['*'] === true;
}

function authEntryOn(authConfig, name) {
  return Boolean(authConfig && Object.prototype.hasOwnProperty.call(authConfig, name));
}

// The pages, the switch each needs (if any), and the permission that shows
// the page at all. Pages are listed in the order of the navigation.
export const PAGES = [
  { id: 'dashboard', title: 'Dashboard', icon: 'dashboard', permissions: [] },
  { id: 'nodes', title: 'Nodes', icon: 'nodes', permissions: ['list_nodes'] },
  { id: 'instances', title: 'Instances', icon: 'instances', permissions: ['list_vms'] },
  { id: 'templates', title: 'Templates', icon: 'templates', permissions: ['registry_list'] },
  { id: 'distribution', title: 'Template distribution', icon: 'distribution',
    permissions: ['registry_distribute_status'] },
  { id: 'node-groups', title: 'Node groups', icon: 'groups', switch: 'groups', permissions: ['get_groups'] },
  { id: 'api-keys', title: 'API keys', icon: 'keys', switch: 'apiKeyAuth', permissions: ['get_api_key'] },
  { id: 'permission-groups', title: 'Permission groups', icon: 'shield', switch: 'authorization',
    needsAuth: true, permissions: ['view_prmission_groups'] },
  { id: 'configuration', title: 'Configuration', icon: 'settings', permissions: ['get_config'] },
  { id: 'logs', title: 'Log viewer', icon: 'logs', permissions: ['view_logs'] },
  { id: 'central-logs', title: 'Centralized logs', icon: 'central', permissions: ['get_registry_files'] },
];

export class Access {
  // authConfig: the body of config/v1/auth; features: the "features" map of
  // config/v1/features; permissions: the names from api/v1/userinfo;
  // superUser: whether the caller logged in with the root token.
  constructor({ authConfig = {}, features = {}, permissions = [], superUser = false } = {}) {
    this.authConfig = authConfig || {};
    this.features = features || {};
    this.permissions = new Set(permissions || []);
    this.superUser = superUser;
  }

  authEnabled() {
    return Object.keys(this.authConfig).length > 0;
  }

  on(name) {
    return switchOn(this.features, name);
  }

  // Permission names limit what is offered only while the controller checks
  // them: route authorization is published and the caller is not the super
  // user. Without it the list is empty and everything is offered.
  checksPermissions() {
    return authEntryOn(this.authConfig, 'authorization') && !this.superUser;
  }

  can(permission) {
    return !this.checksPermissions() || this.permissions.has(permission);
  }

  canAny(permissions) {
    return permissions.length === 0 || permissions.some((p) => this.can(p));
  }

  pageVisible(page) {
    if (page.switch && !this.on(page.switch)) return false;
    if (page.needsAuth && !this.authEnabled()) return false;
    return this.canAny(page.permissions);
  }

  visiblePages() {
    return PAGES.filter((page) => this.pageVisible(page));
  }

  // Node groups: their page, the group fields of forms and the group
  // capacity chart.
  groups() {
    return this.on('groups');
  }

  // The controller's own API keys exist only with API-key authentication;
  // the registry's are always reached through the controller.
  controllerApiKeys() {
    return authEntryOn(this.authConfig, 'api_keys');
  }

  // Resource lists of the controller's permission groups.
  resourceManagement() {
    return authEntryOn(this.authConfig, 'resource_management');
  }

  // A start or a distribution must name a permission group while resource
  // management is on.
  needsPermissionGroup() {
    return this.resourceManagement();
  }

  // The settings the configuration page offers.
  settings() {
    const names = [];
    if (this.on('registry-dynamic-config')) names.push('LocalRegistryAddress', 'RemoteRegistryAddress');
    if (this.on('eventLogging')) names.push('EventLogUrl');
    return names;
  }
}
