"""Writes a JKS and a JCEKS keystore with python3-pyjks, an implementation
independent of the reader under test.

Usage: make_java_stores.py <cert-der> <chain-der> <pkcs8-key-der> <password> <out-prefix>
Writes <out-prefix>.jks and <out-prefix>.jceks, each holding one private key
entry (leaf + chain) and one trusted certificate entry (the chain's CA)."""
import sys

import jks

cert_path, chain_path, key_path, password, prefix = sys.argv[1:]
cert = open(cert_path, "rb").read()
chain = open(chain_path, "rb").read()
key = open(key_path, "rb").read()

for kind in ("jks", "jceks"):
    pke = jks.PrivateKeyEntry.new("client", [cert, chain], key, "pkcs8")
    trusted = jks.TrustedCertEntry.new("ca", chain)
    store = jks.KeyStore.new(kind, [pke, trusted])
    store.save(prefix + "." + kind, password)
