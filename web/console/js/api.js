// Requests to the controller. Every request to the console's own host
// carries the caller's credentials and JSON as content and accepted type.
import { authorizationHeader, parseCookies } from './session.js';

export class ApiError extends Error {
  constructor(status, message) {
    super(message || `request failed with status ${status}`);
    this.status = status;
  }
}

// The headers of every request: the Authorization header built from the
// login cookies, and JSON both ways.
export function requestHeaders(cookieText) {
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json' };
  const auth = authorizationHeader(parseCookies(cookieText));
  if (auth) headers.Authorization = auth;
  return headers;
}

// path plus query; values that are undefined or null are left out.
export function withQuery(path, query) {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query || {})) {
    if (value !== undefined && value !== null) params.append(key, String(value));
  }
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}

// Reads an answer as {body, message}: the controller's envelope
// {"status","message","body"} gives its body and message; a FAIL envelope or
// an error status becomes an ApiError with the controller's message.
export async function readEnvelope(response) {
  const text = await response.text();
  let parsed;
  try {
    parsed = text === '' ? undefined : JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  const envelope = parsed && typeof parsed === 'object' && !Array.isArray(parsed) && 'status' in parsed;
  if (!response.ok || (envelope && parsed.status === 'FAIL')) {
    const message = envelope ? parsed.message : text.trim().slice(0, 200);
    throw new ApiError(response.status, message || `${response.status} ${response.statusText}`);
  }
  if (envelope) return { body: parsed.body, message: parsed.message || '' };
  return { body: parsed === undefined ? text : parsed, message: '' };
}

// The body of an answer (see readEnvelope).
export async function readAnswer(response) {
  return (await readEnvelope(response)).body;
}

// The controller's own route that tells whether the login holds.
const STATUS_PATH = 'api/v1/status';

export class Api {
  // onUnauthorized is told when the controller refuses the login.
  constructor({ fetchFn = (...args) => fetch(...args), cookies = () => document.cookie, onUnauthorized } = {}) {
    this.fetchFn = fetchFn;
    this.cookies = cookies;
    this.onUnauthorized = onUnauthorized;
    this.loginCheck = null;
  }

  // A 401 answered for path. The registry's own refusals reach the console
  // with their status through the registry routes, so a 401 of any route but
  // the status is the controller's only when the status route refuses the
  // login too; concurrent 401s share one check.
  async refused(path) {
    if (!this.onUnauthorized) return;
    if (path !== STATUS_PATH) {
      if (!this.loginCheck) {
        this.loginCheck = this.fetchFn('/' + STATUS_PATH, this.init('GET'))
          .then((response) => response.status === 401, () => false)
          .finally(() => { this.loginCheck = null; });
      }
      if (!(await this.loginCheck)) return;
    }
    this.onUnauthorized();
  }

  init(method, signal) {
    return { method, headers: requestHeaders(this.cookies()), signal, credentials: 'same-origin' };
  }

  // The answer as {body, message}, for actions whose outcome the controller
  // tells in the message; path is relative to the console's origin
  // ("api/v1/vm").
  async exchange(method, path, { query, body, signal } = {}) {
    const init = this.init(method, signal);
    if (body !== undefined) init.body = JSON.stringify(body);
    const response = await this.fetchFn('/' + withQuery(path, query), init);
    if (response.status === 401) await this.refused(path);
    return readEnvelope(response);
  }

  // The answer's body.
  async request(method, path, options) {
    return (await this.exchange(method, path, options)).body;
  }

  get(path, query, options = {}) {
    return this.request('GET', path, { ...options, query });
  }

  post(path, body, query) {
    return this.request('POST', path, { body, query });
  }

  put(path, body, query) {
    return this.request('PUT', path, { body, query });
  }

  delete(path, body, query) {
    return this.request('DELETE', path, { body, query });
  }

  // An answer whose body is streamed (a live log): the raw response. The
  // stream bypasses the HTTP cache: a cached stream of the same URL still
  // being written makes the browser send the request twice and drain the
  // copy it let go, which keeps a registry stream open behind the page.
  async stream(path, query, signal) {
    const response = await this.fetchFn('/' + withQuery(path, query), { ...this.init('GET', signal), cache: 'no-store' });
    if (response.status === 401) await this.refused(path);
    if (!response.ok) await readAnswer(response);
    return response;
  }
}
