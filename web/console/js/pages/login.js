// The login page: the root token, and the OpenID Connect provider's button
// when the controller offers it.
import { h } from '../dom.js';
import { Notice, onSubmit } from '../ui.js';
import { basicCookieValue, cookieAssignment, oidcLoginPath } from '../session.js';

export function renderLogin({ api, authConfig, brand, secure, message, onLoggedIn }) {
  const notice = new Notice({ role: 'alert', id: 'login-notice' });
  if (message) notice.info(message);
  const parts = [];

  if (authConfig.superuser) {
    const token = h('input', { type: 'password', name: 'token', id: 'token', autocomplete: 'current-password',
      placeholder: 'Root token', required: true });
    const form = h('form', { class: 'login-form', id: 'token-login' },
      h('label', { class: 'field' }, h('span', { class: 'label' }, 'Root token'), token),
      h('button', { type: 'submit', class: 'btn primary', id: 'login' }, 'Log in'));
    onSubmit(form, notice, async () => {
      document.cookie = cookieAssignment('basic', basicCookieValue(token.value), { secure });
      try {
        await api.get('api/v1/status');
      } catch {
        document.cookie = cookieAssignment('basic', '', { secure, maxAge: 0 });
        throw new Error('Wrong auth token');
      }
      document.cookie = cookieAssignment('superUser', '1', { secure });
      onLoggedIn();
    }, 'Logging in…');
    parts.push(form);
  }

  if (authConfig.oidc) {
    const name = authConfig.oidc.display_name || 'OpenID Connect';
    parts.push(h('button', {
      type: 'button',
      class: 'btn oidc',
      id: 'oidc-login',
      onclick: async () => {
        try {
          const body = await api.get(oidcLoginPath(location.origin));
          location.assign(body.login_url);
        } catch (error) {
          notice.error(error);
        }
      },
    }, `Log in with ${name}`));
  }

  if (parts.length === 0) {
    parts.push(h('p', { class: 'muted' },
      'This controller accepts no login from the console (API keys or client certificates only).'));
  }

  return h('div', { class: 'login' },
    h('section', { class: 'card login-card' },
      h('div', { class: 'brand' }, h('img', { src: 'assets/logo.svg', alt: '', width: 32, height: 32 }),
        h('span', {}, brand)),
      notice.el,
      parts));
}
