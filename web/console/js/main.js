// The console's shell: reads the public configuration, asks for a login
// when authentication is on, then shows the navigation, the status line and
// the page the URL's fragment names.
import { h, fill } from './dom.js';
import { icon } from './icons.js';
import { Api } from './api.js';
import { Access } from './access.js';
import { parseHash, matchRoute } from './router.js';
import { closeLiveStream } from './logstream.js';
import {
  parseCookies, needsLogin, callerName, isSuperUser, logoffAssignments,
} from './session.js';
import { renderLogin } from './pages/login.js';
import { ROUTES } from './pages/index.js';

const STATUS_POLL_MS = 15000;

function brand() {
  const meta = document.querySelector('meta[name="kopa-brand"]');
  return meta ? meta.getAttribute('content') : 'Console';
}

function secure() {
  return location.protocol === 'https:';
}

class Console {
  constructor(root) {
    this.root = root;
    this.api = new Api({ onUnauthorized: () => this.loggedOut() });
    this.page = null;
    this.authConfig = {};
    this.pollTimer = null;
    this.listeners = new Set();
    window.addEventListener('hashchange', () => this.route());
    window.addEventListener('pagehide', () => this.leavePage());
  }

  async start() {
    fill(this.root, h('p', { class: 'boot muted' }, 'Loading…'));
    let authConfig;
    let features;
    try {
      [authConfig, features] = await Promise.all([
        this.api.get('config/v1/auth'),
        this.api.get('config/v1/features'),
      ]);
    } catch (error) {
      fill(this.root, h('p', { class: 'boot error' }, `The controller did not answer: ${error.message}`));
      return;
    }
    this.authConfig = authConfig || {};
    this.features = (features && features.features) || {};
    const cookies = parseCookies(document.cookie);
    if (needsLogin(this.authConfig, cookies)) {
      this.showLogin();
      return;
    }
    let permissions = [];
    try {
      permissions = (await this.api.get('api/v1/userinfo')) || [];
    } catch (error) {
      // The login was refused (the token changed): the 401 has shown the
      // login page.
      if (error.status === 401) return;
    }
    this.access = new Access({
      authConfig: this.authConfig,
      features: this.features,
      permissions,
      superUser: isSuperUser(cookies),
    });
    this.showShell(callerName(cookies));
    this.route();
    this.pollStatus();
  }

  showLogin(message) {
    this.stopPolling();
    this.leavePage();
    this.content = null;
    this.loginShown = true;
    fill(this.root, renderLogin({
      api: this.api,
      authConfig: this.authConfig,
      brand: brand(),
      secure: secure(),
      message,
      onLoggedIn: () => {
        this.loginShown = false;
        this.start();
      },
    }));
  }

  // The controller refused the login anywhere but on the login page (whose
  // own check of a token is refused that way): the login has lapsed, its
  // token has changed, or authentication came on since the console was
  // opened; the login page offers what the controller now publishes.
  async loggedOut() {
    if (this.loginShown) return;
    this.loginShown = true;
    this.stopPolling();
    this.leavePage();
    const hadLogin = callerName(parseCookies(document.cookie)) !== null;
    for (const assignment of logoffAssignments(secure())) document.cookie = assignment;
    try {
      this.authConfig = (await this.api.get('config/v1/auth')) || {};
    } catch {
      // The login page offers what was published before.
    }
    this.showLogin(hadLogin ? 'Please log in again.' : 'The controller now asks for a login.');
  }

  logOff() {
    this.stopPolling();
    this.leavePage();
    this.content = null;
    for (const assignment of logoffAssignments(secure())) document.cookie = assignment;
    history.replaceState(null, '', '#/dashboard');
    this.start();
  }

  showShell(user) {
    this.status = h('div', { class: 'status', id: 'status' }, h('span', { class: 'muted' }, 'status…'));
    this.content = h('main', { class: 'content', id: 'content' });
    this.nav = h('nav', { class: 'nav' }, this.access.visiblePages().map((page) =>
      h('a', { href: `#/${page.id}`, 'data-page': page.id }, icon(page.icon), h('span', {}, page.title))));
    const userBox = user
      ? h('div', { class: 'user' }, h('span', { class: 'user-name' }, user),
        h('button', { type: 'button', class: 'btn ghost', id: 'logoff', onclick: () => this.logOff(), title: 'Log off' },
          icon('logout', 16), 'Log off'))
      : null;
    fill(this.root,
      h('div', { class: 'shell' },
        h('aside', { class: 'sidebar' },
          h('div', { class: 'brand' }, h('img', { src: 'assets/logo.svg', alt: '', width: 28, height: 28 }),
            h('span', {}, brand())),
          this.nav),
        h('div', { class: 'main' },
          h('header', { class: 'topbar' }, this.status, userBox),
          this.content)));
  }

  leavePage() {
    closeLiveStream();
    if (this.page && this.page.leave) this.page.leave();
    this.page = null;
  }

  route() {
    if (!this.content) return;
    this.leavePage();
    const { parts, query } = parseHash(location.hash);
    const match = matchRoute(ROUTES, parts);
    const pageId = match ? match.route.page : null;
    for (const a of this.nav.querySelectorAll('a')) {
      a.classList.toggle('active', a.getAttribute('data-page') === pageId);
    }
    const visible = match && this.access.visiblePages().some((p) => p.id === pageId);
    if (!visible) {
      fill(this.content, h('section', { class: 'card' }, h('h1', {}, 'Not found'),
        h('p', {}, 'This page does not exist or is not available to you.')));
      return;
    }
    const ctx = {
      api: this.api,
      access: this.access,
      navigate: (hash) => { location.hash = hash; },
    };
    this.page = match.route.render(ctx, match.params, query);
    fill(this.content, this.page.el);
  }

  async pollStatus() {
    this.stopPolling();
    const tick = async (refreshPage) => {
      try {
        const status = await this.api.get('api/v1/status');
        fill(this.status,
          h('span', { class: 'status-item' }, 'Controller ', h('strong', {}, status.version || '-')),
          h('span', { class: 'status-item' }, 'Registry ', h('strong', {}, status.registry_address || '-')),
          h('span', { class: `status-item registry-${status.registry_status === 'FAIL' ? 'down' : 'up'}` },
            h('span', { class: 'dot' }), status.registry_status || '-'));
      } catch (error) {
        fill(this.status, h('span', { class: 'status-item error' }, `status: ${error.message}`));
      }
      if (refreshPage && this.page && this.page.refresh) this.page.refresh();
    };
    this.pollTimer = setInterval(() => tick(true), STATUS_POLL_MS);
    await tick(false);
  }

  stopPolling() {
    if (this.pollTimer) clearInterval(this.pollTimer);
    this.pollTimer = null;
  }
}

new Console(document.getElementById('app')).start();
