// Pages are named by the fragment of the URL: "#/instances/<id>?tab=x".

// The fragment as {parts, query}; "" and "#/" give the dashboard.
export function parseHash(hash) {
  const text = String(hash || '').replace(/^#\/?/, '');
  const at = text.indexOf('?');
  const path = at < 0 ? text : text.slice(0, at);
  const query = new URLSearchParams(at < 0 ? '' : text.slice(at + 1));
  const parts = path.split('/').filter(Boolean).map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  });
  return { parts: parts.length ? parts : ['dashboard'], query };
}

// Matches parts against patterns such as "instances/:id"; the first route
// that matches wins. Returns {route, params} or null.
export function matchRoute(routes, parts) {
  for (const route of routes) {
    const pattern = route.path.split('/');
    if (pattern.length !== parts.length) continue;
    const params = {};
    let ok = true;
    for (let i = 0; i < pattern.length; i++) {
      if (pattern[i].startsWith(':')) params[pattern[i].slice(1)] = parts[i];
      else if (pattern[i] !== parts[i]) ok = false;
    }
    if (ok) return { route, params };
  }
  return null;
}

// "#/instances/" + id with every part escaped.
export function link(...parts) {
  return '#/' + parts.map((p) => encodeURIComponent(p)).join('/');
}
