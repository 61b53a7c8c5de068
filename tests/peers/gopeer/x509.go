package main

// pem_decode: the input's first PEM block as JSON {"type", "headers",
// "bytes" (base64), "rest" (base64)}, or "null" when there is none.
// x509_cert: a DER certificate's names, times and serial in Go's text forms.
// x509_keypair: {"cert", "key"} PEM texts; answers "ok" or tls.X509KeyPair's error.

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"encoding/pem"
	"fmt"
)

func init() {
	register("pem_decode", func(in []byte) ([]byte, error) {
		block, rest := pem.Decode(in)
		if block == nil {
			return []byte("null"), nil
		}
		return json.Marshal(map[string]interface{}{
			"type": block.Type, "headers": block.Headers, "bytes": block.Bytes, "rest": rest,
		})
	})
	register("x509_cert", func(in []byte) ([]byte, error) {
		c, err := x509.ParseCertificate(in)
		if err != nil {
			return nil, err
		}
		return json.Marshal(map[string]interface{}{
			"issuer": c.Issuer.String(), "subject": c.Subject.String(),
			"cn": c.Subject.CommonName, "orgs": c.Subject.Organization,
			"not_before": c.NotBefore.String(), "not_after": c.NotAfter.String(),
			"serial_x": fmt.Sprintf("%x", c.SerialNumber), "serial_bytes": hex.EncodeToString(c.SerialNumber.Bytes()),
		})
	})
	register("x509_keypair", func(in []byte) ([]byte, error) {
		var req struct{ Cert, Key string }
		if err := json.Unmarshal(in, &req); err != nil {
			return nil, err
		}
		if _, err := tls.X509KeyPair([]byte(req.Cert), []byte(req.Key)); err != nil {
			return nil, err
		}
		return []byte("ok"), nil
	})
}
