"""Mints the token table of the JWS tests with python3-jwcrypto, a signer
independent of the code under test. Prints one JSON document: the public key
set and the cases, each with a token and whether it must verify."""
import json
import time

from jwcrypto import jwk, jws
from jwcrypto.common import base64url_encode, json_encode

rsa = jwk.JWK.generate(kty="RSA", size=2048, kid="rsa1", use="sig")
rsa_other = jwk.JWK.generate(kty="RSA", size=2048, kid="rsa1")  # same kid, other key
p256 = jwk.JWK.generate(kty="EC", crv="P-256", kid="ec256")
p384 = jwk.JWK.generate(kty="EC", crv="P-384", kid="ec384")
p521 = jwk.JWK.generate(kty="EC", crv="P-521", kid="ec521")
enc_only = jwk.JWK.generate(kty="RSA", size=2048, kid="enc", use="enc")

payload = json_encode({"sub": "alice", "iat": int(time.time())})


def sign(key, alg, kid=None, extra=None, body=payload):
    header = {"alg": alg}
    if kid is not None:
        header["kid"] = kid
    if extra:
        header.update(extra)
    signed = jws.JWSCore(alg, key, json_encode(header), body.encode()).sign()
    return ".".join([signed["protected"], base64url_encode(body.encode()), signed["signature"]])


def raw(header, body, signature=b""):
    return ".".join([base64url_encode(json_encode(header)), base64url_encode(body), base64url_encode(signature)])


public_pem = rsa.export_to_pem().decode()
hmac_with_pem = jwk.JWK(kty="oct", k=base64url_encode(public_pem.encode()))
# The same private key, without the "use" that would stop jwcrypto signing.
enc_signer = jwk.JWK(**{k: v for k, v in json.loads(enc_only.export_private()).items() if k != "use"})

cases = []
for alg in ["RS256", "RS384", "RS512", "PS256", "PS384", "PS512"]:
    cases.append({"name": alg, "token": sign(rsa, alg, "rsa1"), "ok": True})
cases.append({"name": "ES256", "token": sign(p256, "ES256", "ec256"), "ok": True})
cases.append({"name": "ES384", "token": sign(p384, "ES384", "ec384"), "ok": True})
cases.append({"name": "ES512", "token": sign(p521, "ES512", "ec521"), "ok": True})
cases.append({"name": "no kid tries every fitting key", "token": sign(rsa, "RS256"), "ok": True})

good = sign(rsa, "RS256", "rsa1")
h, p, s = good.split(".")
altered = json_encode({"sub": "mallory", "iat": int(time.time())})
cases += [
    {"name": "altered payload", "token": ".".join([h, base64url_encode(altered), s]), "ok": False},
    {"name": "alg none", "token": raw({"alg": "none", "kid": "rsa1"}, payload.encode()), "ok": False},
    {"name": "HS256 keyed with the public key", "token": sign(hmac_with_pem, "HS256", "rsa1"), "ok": False},
    {"name": "signed by another key with the same kid", "token": sign(rsa_other, "RS256", "rsa1"), "ok": False},
    {"name": "unknown kid", "token": sign(rsa, "RS256", "nope"), "ok": False, "unknown_kid": True},
    {"name": "EC kid named with RS256", "token": sign(rsa, "RS256", "ec256"), "ok": False},
    {"name": "P-256 key claimed as ES384", "token": sign(p384, "ES384", "ec256"), "ok": False},
    {"name": "key meant for encryption", "token": sign(enc_signer, "RS256", "enc"), "ok": False},
    {"name": "critical header", "token": sign(rsa, "RS256", "rsa1", {"crit": ["exp"], "exp": 1}), "ok": False},
    {"name": "two parts", "token": h + "." + p, "ok": False},
    {"name": "padding in a part", "token": h + "=." + p + "." + s, "ok": False},
    {"name": "empty signature", "token": h + "." + p + ".", "ok": False},
]

keys = {"keys": [json.loads(k.export_public()) for k in [rsa, p256, p384, p521, enc_only]]
        + [{"kty": "oct", "kid": "hmac", "k": "c2VjcmV0"}, {"kty": "EC", "crv": "P-192", "kid": "weak", "x": "AA", "y": "AA"}]}
print(json.dumps({"jwks": keys, "cases": cases}))
