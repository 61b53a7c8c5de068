#!/usr/bin/python3
"""An OpenID Connect provider stand-in for the controller's tests.

Run by Debian's /usr/bin/python3 (python3-authlib, python3-jwcrypto). It
listens on 127.0.0.1 at the port given (0 picks a free one) and prints
"READY <issuer url>" once it serves. The protocol (authorization code with
nonce, client authentication, token and introspection endpoints) is
authlib's; a control route scripts the user, the claims and mischief:

  POST /control          JSON, each key optional:
     "user":      the claims of the next logins ("sub", "name", "groups", ...)
     "mischief":  replaces the mischief set (see MISCHIEF below)
     "rotate":    true: a new signing key; the old one leaves the key set
     "reset":     true: clears tokens, counts and mischief
  GET  /control/counts   {"<path>": requests so far}
  POST /mint             JSON {"claims": {...}, "mischief": {...}, "userinfo":
                         {...}}: an active access token and an ID token for
                         those claims, without the browser flow; user info
                         answers "userinfo" when given, else the claims

MISCHIEF keys (ID tokens are then minted with python3-jwcrypto):
  "id_token": "none" | "hs256_pubkey" | "unknown_kid" | "es256" | "altered"
  "iss", "aud", "azp": values put into the ID token
  "at_hash": false: the ID token carries no at_hash (it is optional)
  "exp_delta", "nbf_delta": seconds from now for exp and nbf
  "introspect": fields merged into the introspection answer ("sub": null drops it)
  "refuse_basic": true: the token endpoint refuses HTTP Basic client auth
  "oversize": list of "discovery", "jwks", "token", "introspect", "userinfo"
             answered with a 10 MiB body
  "status": {"<path>": [code, body]}: a fixed answer
"""
import json
import os
import secrets
import traceback
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlparse

# The stand-in serves plain HTTP on loopback only.
os.environ["AUTHLIB_INSECURE_TRANSPORT"] = "1"

from authlib.jose import JsonWebKey, jwt  # noqa: E402
from authlib.oauth2 import AuthorizationServer, OAuth2Request  # noqa: E402
from authlib.oauth2.rfc6749 import ClientMixin, grants  # noqa: E402
from authlib.oauth2.rfc6750 import BearerTokenGenerator  # noqa: E402
from authlib.oauth2.rfc7662 import IntrospectionEndpoint  # noqa: E402
from authlib.oidc.core import UserInfo  # noqa: E402
from authlib.oidc.core.grants import OpenIDCode  # noqa: E402
from authlib.oidc.core.util import create_half_hash  # noqa: E402
from jwcrypto import jwk as jc_jwk  # noqa: E402
from jwcrypto import jws as jc_jws  # noqa: E402
from jwcrypto.common import base64url_encode, json_encode  # noqa: E402

CLIENT_ID = "kopa-controller"
OVERSIZE = 10 * 1024 * 1024


class State:
    """Everything the stand-in knows, under one lock."""

    def __init__(self, client_secret):
        self.lock = threading.Lock()
        self.client_secret = client_secret
        self.keys = [JsonWebKey.generate_key("RSA", 2048, is_private=True, options={"kid": "rsa-1"})]
        self.ec_key = JsonWebKey.generate_key("EC", "P-256", is_private=True, options={"kid": "ec-1"})
        self.user = {"sub": "user-1", "name": "alice", "groups": ["dev"]}
        self.mischief = {}
        self.codes = {}   # code -> {"user", "nonce", "redirect_uri", "scope"}
        self.tokens = {}  # access token -> {"sub", "exp", "claims"}
        self.counts = {}

    def count(self, path):
        with self.lock:
            self.counts[path] = self.counts.get(path, 0) + 1

    def public_jwks(self):
        keys = [k.as_dict(is_private=False) for k in self.keys] + [self.ec_key.as_dict(is_private=False)]
        for k in keys:
            k["use"] = "sig"
        return {"keys": keys}


STATE = None
ISSUER = None


def mint_id_token(claims, access_token, nonce, mischief):
    """The ID token for claims; mischief decides signer and shifted claims."""
    now = int(time.time())
    payload = {"iss": ISSUER, "aud": CLIENT_ID, "iat": now, "exp": now + 3600}
    if nonce:
        payload["nonce"] = nonce
    payload.update(claims)
    for key in ("iss", "aud", "azp"):
        if key in mischief:
            payload[key] = mischief[key]
    if "exp_delta" in mischief:
        payload["exp"] = now + int(mischief["exp_delta"])
    if "nbf_delta" in mischief:
        payload["nbf"] = now + int(mischief["nbf_delta"])
    kind = mischief.get("id_token")
    signer = STATE.keys[-1]
    with_at_hash = access_token and mischief.get("at_hash", True)
    if with_at_hash and kind != "es256":
        payload["at_hash"] = create_half_hash(access_token, "RS256").decode()
    if kind is None:
        return jwt.encode({"alg": "RS256", "kid": signer.kid}, payload, signer).decode()
    # Forged and unusual tokens come from a second, independent library.
    rsa = jc_jwk.JWK.from_json(json.dumps(signer.as_dict(is_private=True)))
    body = json_encode(payload).encode()
    if kind == "none":
        header = {"alg": "none", "kid": signer.kid}
        return ".".join([base64url_encode(json_encode(header)), base64url_encode(body), ""])
    if kind == "hs256_pubkey":
        secret = rsa.export_to_pem(private_key=False).decode()
        key, header = jc_jwk.JWK(kty="oct", k=base64url_encode(secret.encode())), {"alg": "HS256", "kid": signer.kid}
    elif kind == "unknown_kid":
        key, header = rsa, {"alg": "RS256", "kid": "kid-" + secrets.token_hex(4)}
    elif kind == "es256":
        if with_at_hash:
            payload["at_hash"] = create_half_hash(access_token, "ES256").decode()
            body = json_encode(payload).encode()
        ec = jc_jwk.JWK.from_json(json.dumps(STATE.ec_key.as_dict(is_private=True)))
        key, header = ec, {"alg": "ES256", "kid": STATE.ec_key.kid}
    elif kind == "altered":
        good = jwt.encode({"alg": "RS256", "kid": signer.kid}, payload, signer).decode()
        h, _, s = good.split(".")
        payload["sub"] = payload.get("sub", "") + "-altered"
        return ".".join([h, base64url_encode(json_encode(payload)), s])
    else:
        raise ValueError("unknown id_token mischief " + kind)
    signed = jc_jws.JWSCore(header["alg"], key, json_encode(header), body).sign()
    return ".".join([signed["protected"], base64url_encode(body), signed["signature"]])


class Client(ClientMixin):
    def __init__(self, redirect_uri=None):
        self.redirect_uri = redirect_uri

    def get_client_id(self):
        return CLIENT_ID

    def get_default_redirect_uri(self):
        return self.redirect_uri

    def get_allowed_scope(self, scope):
        return scope

    def check_redirect_uri(self, redirect_uri):
        parsed = urlparse(redirect_uri)
        return parsed.scheme in ("http", "https") and bool(parsed.netloc)

    def check_client_secret(self, client_secret):
        return secrets.compare_digest(client_secret, STATE.client_secret)

    def check_endpoint_auth_method(self, method, endpoint):
        if method == "client_secret_basic" and endpoint == "token" and STATE.mischief.get("refuse_basic"):
            return False
        return method in ("client_secret_basic", "client_secret_post")

    def check_response_type(self, response_type):
        return response_type == "code"

    def check_grant_type(self, grant_type):
        return grant_type == "authorization_code"


class Code:
    def __init__(self, code, data):
        self.code, self.data = code, data

    def get_redirect_uri(self):
        return self.data["redirect_uri"]

    def get_scope(self):
        return self.data["scope"]

    def get_nonce(self):
        return self.data["nonce"]

    def get_auth_time(self):
        return self.data["auth_time"]


class CodeGrant(grants.AuthorizationCodeGrant):
    TOKEN_ENDPOINT_AUTH_METHODS = ["client_secret_basic", "client_secret_post"]

    def save_authorization_code(self, code, request):
        with STATE.lock:
            STATE.codes[code] = {"user": dict(request.user), "nonce": request.data.get("nonce"),
                                 "redirect_uri": request.redirect_uri, "scope": request.scope,
                                 "auth_time": int(time.time())}

    def query_authorization_code(self, code, client):
        with STATE.lock:
            data = STATE.codes.get(code)
        return Code(code, data) if data else None

    def delete_authorization_code(self, authorization_code):
        with STATE.lock:
            STATE.codes.pop(authorization_code.code, None)

    def authenticate_user(self, authorization_code):
        return authorization_code.data["user"]


class StandinOpenIDCode(OpenIDCode):
    def exists_nonce(self, nonce, request):
        return False

    def get_jwt_config(self, grant):
        return {}

    def process_token(self, grant, token):
        credential = grant.request.credential
        claims = dict(grant.request.user)
        with STATE.lock:
            mischief = dict(STATE.mischief)
            STATE.tokens[token["access_token"]] = {"sub": claims.get("sub"), "exp": int(time.time()) + 3600,
                                                   "claims": claims}
        token["id_token"] = mint_id_token(claims, token["access_token"], credential.get_nonce(), mischief)
        return token


class Token:
    """An issued access token as the introspection endpoint sees it; an
    unknown one is inactive."""

    def __init__(self, entry):
        self.entry = entry

    def is_expired(self):
        return self.entry is None or self.entry["exp"] <= time.time()

    def is_revoked(self):
        return False


class Introspection(IntrospectionEndpoint):
    CLIENT_AUTH_METHODS = ["client_secret_basic"]

    def query_token(self, token_string, token_type_hint):
        with STATE.lock:
            return Token(STATE.tokens.get(token_string))

    def introspect_token(self, token):
        entry = token.entry
        answer = {"active": True, "sub": entry["sub"], "exp": entry["exp"], "client_id": CLIENT_ID,
                  "token_type": "Bearer"}
        with STATE.lock:
            answer.update(STATE.mischief.get("introspect", {}))
        return {k: v for k, v in answer.items() if v is not None}

    def check_permission(self, token, client, request):
        return True


class Server(AuthorizationServer):
    def query_client(self, client_id):
        return Client() if client_id == CLIENT_ID else None

    def save_token(self, token, request):
        pass

    def send_signal(self, name, *args, **kwargs):
        pass

    def create_oauth2_request(self, request):
        return OAuth2Request(request["method"], request["uri"], request["body"], request["headers"])

    def create_json_request(self, request):
        raise NotImplementedError

    def handle_response(self, status, body, headers):
        if isinstance(body, dict):
            body = json.dumps(body)
        return status, body, headers


AUTHZ = Server()
AUTHZ.register_grant(CodeGrant, [StandinOpenIDCode(require_nonce=True)])
AUTHZ.register_token_generator("default", BearerTokenGenerator(
    access_token_generator=lambda *a, **k: "at-" + secrets.token_urlsafe(24),
    expires_generator=lambda *a, **k: 3600))
AUTHZ.register_endpoint(Introspection)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, headers=None, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        hdrs = dict(headers or [])
        hdrs.setdefault("Content-Type", content_type)
        for k, v in hdrs.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        return self._body

    def oauth_request(self, body=b""):
        return {"method": self.command, "uri": ISSUER + self.path, "body": dict(parse_qsl(body.decode())) if body else None,
                "headers": {k: v for k, v in self.headers.items()}}

    def route(self):
        path = urlparse(self.path).path
        STATE.count(path)
        with STATE.lock:
            mischief = dict(STATE.mischief)
        fixed = mischief.get("status", {}).get(path)
        if fixed:
            return self.reply(fixed[0], fixed[1])
        names = {"/.well-known/openid-configuration": "discovery", "/jwks": "jwks", "/token": "token",
                 "/introspect": "introspect", "/userinfo": "userinfo"}
        if names.get(path) in mischief.get("oversize", []):
            return self.reply(200, b'{"pad":"' + b"x" * OVERSIZE + b'"}')
        handler = getattr(self, "do_" + path.strip("/").replace("/", "_").replace(".", "_").replace("-", "_"), None)
        if handler is None:
            return self.reply(404, {"error": "not found"})
        return handler()

    def serve(self):
        # Read first, so that a fixed or oversized answer leaves no request
        # bytes on a kept-alive connection.
        n = int(self.headers.get("Content-Length") or 0)
        self._body = self.rfile.read(n) if n else b""
        try:
            self.route()
        except Exception:  # a stand-in bug answers 500 rather than hanging up
            traceback.print_exc()
            self.reply(500, {"error": "stand-in failure"})

    do_GET = do_POST = serve

    def do__well_known_openid_configuration(self):
        self.reply(200, {
            "issuer": ISSUER,
            "authorization_endpoint": ISSUER + "/authorize",
            "token_endpoint": ISSUER + "/token",
            "userinfo_endpoint": ISSUER + "/userinfo",
            "jwks_uri": ISSUER + "/jwks",
            "introspection_endpoint": ISSUER + "/introspect",
            "response_types_supported": ["code"],
            "subject_types_supported": ["public"],
            # Advertised as a careless provider might: the relying party
            # must still refuse "none" and HMAC.
            "id_token_signing_alg_values_supported": ["RS256", "ES256", "HS256", "none"],
            "token_endpoint_auth_methods_supported": ["client_secret_basic", "client_secret_post"],
        })

    def do_jwks(self):
        with STATE.lock:
            self.reply(200, STATE.public_jwks())

    def do_authorize(self):
        # Consent is implied: the scripted user logs in at once.
        with STATE.lock:
            user = dict(STATE.user)
        status, body, headers = AUTHZ.create_authorization_response(self.oauth_request(), grant_user=user)
        self.reply(status, body or "", headers)

    def do_token(self):
        status, body, headers = AUTHZ.create_token_response(self.oauth_request(self.body()))
        self.reply(status, body, headers)

    def do_introspect(self):
        status, body, headers = AUTHZ.create_endpoint_response("introspection", self.oauth_request(self.body()))
        self.reply(status, body, headers)

    def do_userinfo(self):
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with STATE.lock:
            entry = STATE.tokens.get(token)
        if not entry:
            return self.reply(401, {"error": "invalid_token"})
        self.reply(200, dict(UserInfo(entry["claims"])))

    def do_control(self):
        req = json.loads(self.body() or b"{}")
        with STATE.lock:
            if req.get("reset"):
                STATE.codes.clear()
                STATE.tokens.clear()
                STATE.counts.clear()
                STATE.mischief = {}
            if "user" in req:
                STATE.user = req["user"]
            if "mischief" in req:
                STATE.mischief = req["mischief"]
            if req.get("rotate"):
                STATE.keys = [JsonWebKey.generate_key("RSA", 2048, is_private=True,
                                                      options={"kid": "rsa-" + secrets.token_hex(4)})]
        self.reply(200, {"ok": True})

    def do_control_counts(self):
        with STATE.lock:
            self.reply(200, dict(STATE.counts))

    def do_mint(self):
        req = json.loads(self.body() or b"{}")
        claims = req.get("claims") or {}
        mischief = req.get("mischief") or {}
        access = "at-" + secrets.token_urlsafe(24)
        with STATE.lock:
            STATE.tokens[access] = {"sub": claims.get("sub"), "exp": int(time.time()) + int(req.get("expires_in", 3600)),
                                    "claims": req.get("userinfo", claims)}
        self.reply(200, {"access_token": access, "id_token": mint_id_token(claims, access, req.get("nonce"), mischief)})


def main():
    global STATE, ISSUER
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    secret = sys.argv[2] if len(sys.argv) > 2 else "standin-client-secret"
    STATE = State(secret)
    httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    httpd.daemon_threads = True
    ISSUER = "http://127.0.0.1:%d" % httpd.server_address[1]
    print("READY " + ISSUER, flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
