// Who the console speaks as: the cookies of the two logins and the
// Authorization header built from them. Pure functions over cookie text, so
// that they can be tested without a browser.

// The root-token login keeps "basic" and "superUser"; an OpenID Connect login
// is recognised by the three cookies the controller's callback sets.
export const ROOT_COOKIES = ['basic', 'superUser'];
export const OIDC_COOKIES = ['access_token', 'id_token', 'oidc_username'];
export const SESSION_COOKIES = [...ROOT_COOKIES, ...OIDC_COOKIES];

// document.cookie text to a map; values are left as stored (still escaped).
export function parseCookies(text) {
  const cookies = new Map();
  for (const part of (text || '').split(';')) {
    const at = part.indexOf('=');
    if (at < 0) continue;
    const name = part.slice(0, at).trim();
    if (name && !cookies.has(name)) cookies.set(name, part.slice(at + 1).trim());
  }
  return cookies;
}

// Base64 of the UTF-8 bytes of text.
export function base64Utf8(text) {
  let binary = '';
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// The value of the "basic" cookie for a root token: Base64 of ":" and the
// token, escaped so that the controller's query-unescaping gives it back
// ("+" would otherwise read as a blank).
export function basicCookieValue(token) {
  return encodeURIComponent(base64Utf8(':' + token));
}

// A Set-Cookie style assignment for document.cookie. The console's cookies
// are sent to its own host only: Path=/ and SameSite=Strict, Secure under
// https. maxAge 0 deletes the cookie.
export function cookieAssignment(name, value, { secure = false, maxAge } = {}) {
  let text = `${name}=${value}; Path=/; SameSite=Strict`;
  if (maxAge !== undefined) text += `; Max-Age=${maxAge}`;
  if (secure) text += '; Secure';
  return text;
}

// The assignments that log off: every cookie of both logins expired.
export function logoffAssignments(secure) {
  return SESSION_COOKIES.map((name) => cookieAssignment(name, '', { secure, maxAge: 0 }));
}

function unescapeCookie(value) {
  try {
    return decodeURIComponent(value);
  } catch {
    return value;
  }
}

// The Authorization header for requests to the console's own host: Basic
// with the "basic" cookie's credentials, else Bearer with the provider's
// access token, else none.
export function authorizationHeader(cookies) {
  if (cookies.get('basic')) return 'Basic ' + unescapeCookie(cookies.get('basic'));
  if (cookies.get('access_token')) return 'Bearer ' + unescapeCookie(cookies.get('access_token'));
  return null;
}

export function isOidcLogin(cookies) {
  return OIDC_COOKIES.every((name) => Boolean(cookies.get(name)));
}

// The name to show for the caller, or null when not logged in.
export function callerName(cookies) {
  if (cookies.get('basic')) return 'root';
  if (isOidcLogin(cookies)) return unescapeCookie(cookies.get('oidc_username'));
  return null;
}

export function isSuperUser(cookies) {
  return cookies.get('superUser') === '1';
}

// Whether the console must ask for a login first: authentication is on (the
// published map has entries) and neither login has left its cookies.
export function needsLogin(authConfig, cookies) {
  if (!authConfig || Object.keys(authConfig).length === 0) return false;
  return callerName(cookies) === null;
}

// The URL the console asks for the provider's login page with.
export function oidcLoginPath(origin) {
  return 'oidc/v1/login?redirectUrl=' + encodeURIComponent(origin + '/oidc/v1/callback');
}
