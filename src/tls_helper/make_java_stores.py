"""Writes Java keystores with python3-pyjks, an implementation independent
of the reader under test.

Usage: make_java_stores.py <cert-der> <chain-der> <pkcs8-key-der> <password> <out-prefix>
Writes <out-prefix>.jks, <out-prefix>.jceks and <out-prefix>-same-halves.jceks,
each holding one private key entry (leaf + chain) and one trusted
certificate entry (the chain's CA). pyjks saves JKS only; the JCEKS files
are written here with pyjks's key derivation and then read back by pyjks,
which must find the key."""
import hashlib
import os
import struct
import sys
import time

import jks
from Cryptodome.Cipher import DES3
from jks import sun_crypto

cert_path, chain_path, key_path, password, prefix = sys.argv[1:]
cert = open(cert_path, "rb").read()
chain = open(chain_path, "rb").read()
key = open(key_path, "rb").read()

pke = jks.PrivateKeyEntry.new("client", [cert, chain], key, "pkcs8")
jks.KeyStore.new("jks", [pke, jks.TrustedCertEntry.new("ca", chain)]).save(prefix + ".jks", password)


def der(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + body


def jce_protect(plain, salt, iterations):
    derived_key, iv = sun_crypto._jce_pbe_derive_key_and_iv(password, salt, iterations)
    pad = 8 - len(plain) % 8
    encrypted = DES3.new(derived_key, DES3.MODE_CBC, iv=iv).encrypt(plain + bytes([pad]) * pad)
    oid = der(0x06, bytes([0x2B, 6, 1, 4, 1, 42, 2, 19, 1]))  # 1.3.6.1.4.1.42.2.19.1
    params = der(0x30, der(0x04, salt) + der(0x02, iterations.to_bytes(2, "big")))
    return der(0x30, der(0x30, oid + params) + der(0x04, encrypted))


def utf(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


def blob(b):
    return struct.pack(">I", len(b)) + b


def jceks(salt):
    now = int(time.time() * 1000)
    body = struct.pack(">III", 0xCECECECE, 2, 2)
    body += struct.pack(">I", 1) + utf("client") + struct.pack(">Q", now) + blob(jce_protect(key, salt, 200))
    body += struct.pack(">I", 2) + utf("X.509") + blob(cert) + utf("X.509") + blob(chain)
    body += struct.pack(">I", 2) + utf("ca") + struct.pack(">Q", now) + utf("X.509") + blob(chain)
    check = hashlib.sha1(password.encode("utf-16be") + b"Mighty Aphrodite" + body).digest()
    return body + check


for name, salt in (("", os.urandom(8)), ("-same-halves", b"\x01\x02\x03\x04\x01\x02\x03\x04")):
    data = jceks(salt)
    store = jks.KeyStore.loads(data, password)
    assert store.private_keys["client"].pkey_pkcs8 == key, "pyjks reads another key back"
    open(prefix + name + ".jceks", "wb").write(data)
