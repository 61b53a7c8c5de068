import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parseCookies, basicCookieValue, cookieAssignment, logoffAssignments, authorizationHeader, isOidcLogin,
  callerName, needsLogin, oidcLoginPath, SESSION_COOKIES,
} from '../console/js/session.js';

// The controller reads the "basic" cookie with Go's query unescaping, where
// "+" is a blank.
function goQueryUnescape(text) {
  return decodeURIComponent(text.replace(/\+/g, ' '));
}

test('the basic cookie carries Base64 of ":" and the token through query unescaping', () => {
  // Tokens whose Base64 holds "+", "/" and "=" padding, and non-ASCII.
  for (const token of ['secret-token-1', '>>>???>>>??', 'ü-token-€-1234', 'a b;c,d"e']) {
    const read = goQueryUnescape(basicCookieValue(token));
    const decoded = new TextDecoder().decode(Uint8Array.from(atob(read), (c) => c.charCodeAt(0)));
    assert.equal(decoded, ':' + token);
    assert.doesNotMatch(basicCookieValue(token), /[;,\s+=/]/, 'cookie value must survive as one cookie');
  }
});

test('cookies are parsed by name, first one wins, values kept escaped', () => {
  const c = parseCookies('basic=OmFi%3D; superUser=1; basic=other; junk; =x');
  assert.equal(c.get('basic'), 'OmFi%3D');
  assert.equal(c.get('superUser'), '1');
  assert.equal(c.size, 2);
});

test('console cookies are strict, rooted, and secure under https', () => {
  assert.equal(cookieAssignment('basic', 'v', {}), 'basic=v; Path=/; SameSite=Strict');
  assert.equal(cookieAssignment('basic', 'v', { secure: true }), 'basic=v; Path=/; SameSite=Strict; Secure');
  const off = logoffAssignments(true);
  assert.deepEqual(off.map((a) => a.split('=')[0]).sort(),
    ['access_token', 'basic', 'id_token', 'oidc_username', 'superUser']);
  for (const a of off) assert.match(a, /=; Path=\/; SameSite=Strict; Max-Age=0; Secure$/);
  assert.equal(SESSION_COOKIES.length, 5);
});

test('the Authorization header prefers the root login, then the provider token', () => {
  const cases = [
    ['basic=OjEyMzQ1Njc4OTA%3D; access_token=tok', 'Basic OjEyMzQ1Njc4OTA='],
    ['access_token=tok%2Fen; id_token=i; oidc_username=u', 'Bearer tok/en'],
    ['superUser=1', null],
    ['', null],
  ];
  for (const [text, header] of cases) assert.equal(authorizationHeader(parseCookies(text)), header, text);
});

test('an OpenID Connect login needs all three of its cookies', () => {
  assert.equal(isOidcLogin(parseCookies('access_token=a; id_token=b; oidc_username=carol')), true);
  assert.equal(isOidcLogin(parseCookies('access_token=a; id_token=b')), false);
  assert.equal(callerName(parseCookies('access_token=a; id_token=b; oidc_username=car%20ol')), 'car ol');
  assert.equal(callerName(parseCookies('basic=x')), 'root');
});

test('a login is asked for only while authentication is on and no login is kept', () => {
  const cases = [
    [{}, '', false],
    [null, '', false],
    [{ superuser: { enabled: true } }, '', true],
    [{ superuser: { enabled: true } }, 'basic=x', false],
    [{ oidc: { display_name: 'SSO' } }, 'access_token=a; id_token=b', true],
    [{ oidc: { display_name: 'SSO' } }, 'access_token=a; id_token=b; oidc_username=u', false],
  ];
  for (const [config, cookies, expected] of cases) {
    assert.equal(needsLogin(config, parseCookies(cookies)), expected, `${JSON.stringify(config)} ${cookies}`);
  }
});

test('the provider login is asked with the callback on the console origin', () => {
  assert.equal(oidcLoginPath('https://ctl.example:8443'),
    'oidc/v1/login?redirectUrl=https%3A%2F%2Fctl.example%3A8443%2Foidc%2Fv1%2Fcallback');
});
