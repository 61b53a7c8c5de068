package main

// The stored records of permissions: a permission group and a group's
// resource list, declared as the system declares them, each written to the
// store as one typed stream (encoding/gob).
//
//	auth.gob:  "<group|resources>\n<JSON>": the record read from JSON, as a stream
//	auth.json: "<group|resources>\n<stream>": the record decoded, as JSON

import (
	"bytes"
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha256"
	"crypto/x509"
	"encoding/base64"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"net/url"
	"strings"
	"time"
)

type Group struct {
	Name        string   `json:"name"`
	Permissions []string `json:"permissions"`
}

type (
	Type       string
	IdType     string
	Id         string
	Permission string
)

type Resource struct {
	Id          Id           `json:"id"`
	IdType      IdType       `json:"id_type"`
	Type        Type         `json:"type"`
	Permissions []Permission `json:"permissions"`
}

type Resources []Resource

type User struct {
	Name   string   `json:"name"`
	Groups []string `json:"groups"`
}

type Session struct {
	Expiration  time.Time
	Id          string
	HashedToken []byte
	User        User
}

type AuthPayload struct {
	UserName  string `json:"userName"`
	Token     string `json:"token"`
	SessionId string `json:"sessionId"`
}

type APIKey struct {
	Id         string    `json:"id"`
	Groups     []string  `json:"groups"`
	Expiration time.Time `json:"expiration"`
	Created    time.Time `json:"created"`
}

// The hand/shake key: the public key is Go's own *rsa.PublicKey (N a
// *big.Int, E an int).
type AuthKey struct {
	Id        string
	PublicKey *rsa.PublicKey
	Created   time.Time
	Expires   time.Time
}

func authRecord(kind []byte) (interface{}, error) {
	switch string(kind) {
	case "group":
		return &Group{}, nil
	case "resources":
		return &Resources{}, nil
	case "session":
		return &Session{}, nil
	case "apikey":
		return &APIKey{}, nil
	case "authkey":
		return &AuthKey{}, nil
	}
	return nil, fmt.Errorf("unknown record %q", kind)
}

func init() {
	register("auth.gob", func(in []byte) ([]byte, error) {
		kind, body, _ := bytes.Cut(in, []byte("\n"))
		v, err := authRecord(kind)
		if err != nil {
			return nil, err
		}
		if err := json.Unmarshal(body, v); err != nil {
			return nil, err
		}
		var out bytes.Buffer
		if err := gob.NewEncoder(&out).Encode(v); err != nil {
			return nil, err
		}
		return out.Bytes(), nil
	})
	register("auth.json", func(in []byte) ([]byte, error) {
		kind, stream, _ := bytes.Cut(in, []byte("\n"))
		v, err := authRecord(kind)
		if err != nil {
			return nil, err
		}
		if err := gob.NewDecoder(bytes.NewReader(stream)).Decode(v); err != nil {
			return nil, err
		}
		return json.Marshal(v)
	})
	// An Authorization value holding a session credential: the payload Go
	// reads from it (trimmed, "Bearer " dropped, query-unescaped, Base64,
	// JSON), as JSON.
	register("auth.payload", func(in []byte) ([]byte, error) {
		text := strings.TrimPrefix(strings.TrimSpace(string(in)), "Bearer ")
		text, err := url.QueryUnescape(text)
		if err != nil {
			return nil, err
		}
		raw, err := base64.StdEncoding.DecodeString(text)
		if err != nil {
			return nil, err
		}
		var p AuthPayload
		if err := json.Unmarshal(raw, &p); err != nil {
			return nil, err
		}
		return json.Marshal(p)
	})
}

// RSA as crypto/rsa and crypto/x509 do it; binary parts travel as standard
// Base64 joined by a line feed.
//
//	rsa.generate: a new 2048-bit key: "<PKCS #1 private DER>\n<PKIX public DER>"
//	rsa.encrypt:  "<PKIX public DER>\n<plaintext>" → OAEP-SHA256 ciphertext
//	rsa.decrypt:  "<PKCS #1 private DER>\n<ciphertext>" → plaintext
func init() {
	parts := func(in []byte) ([][]byte, error) {
		var out [][]byte
		for _, p := range bytes.Split(in, []byte("\n")) {
			d, err := base64.StdEncoding.DecodeString(string(p))
			if err != nil {
				return nil, err
			}
			out = append(out, d)
		}
		return out, nil
	}
	b64 := base64.StdEncoding.EncodeToString
	register("rsa.generate", func([]byte) ([]byte, error) {
		key, err := rsa.GenerateKey(rand.Reader, 2048)
		if err != nil {
			return nil, err
		}
		pub, err := x509.MarshalPKIXPublicKey(&key.PublicKey)
		if err != nil {
			return nil, err
		}
		return []byte(b64(x509.MarshalPKCS1PrivateKey(key)) + "\n" + b64(pub)), nil
	})
	register("rsa.encrypt", func(in []byte) ([]byte, error) {
		p, err := parts(in)
		if err != nil {
			return nil, err
		}
		pub, err := x509.ParsePKIXPublicKey(p[0])
		if err != nil {
			return nil, err
		}
		return rsa.EncryptOAEP(sha256.New(), rand.Reader, pub.(*rsa.PublicKey), p[1], nil)
	})
	register("rsa.decrypt", func(in []byte) ([]byte, error) {
		p, err := parts(in)
		if err != nil {
			return nil, err
		}
		key, err := x509.ParsePKCS1PrivateKey(p[0])
		if err != nil {
			return nil, err
		}
		return rsa.DecryptOAEP(sha256.New(), rand.Reader, key, p[1], nil)
	})
}
