package main

// Go's answers for the outside-service clients: the URLs, request bodies and
// records they send to the registry and the collectors, and the texts of
// decoding failures.

import (
	"bytes"
	"encoding/json"
	"net/url"
)

// The address with its path replaced and query values set, as the registry
// client's path-replacing calls form it.
type clientsURLInput struct {
	Base    string            `json:"base"`
	Path    string            `json:"path"`
	RawPath string            `json:"raw_path"`
	Set     map[string]string `json:"set"`
}

// The body of API-key creation (with publicKey) and update (without).
type clientsAPIKeyInput struct {
	ID        string   `json:"id"`
	TTL       int64    `json:"ttl"`
	Groups    []string `json:"groups"`
	PublicKey *string  `json:"publicKey"`
}

type clientsAPIKeyCreate struct {
	ID        string   `json:"id"`
	TTL       int64    `json:"ttl"`
	Groups    []string `json:"groups"`
	PublicKey string   `json:"publicKey"`
}

type clientsAPIKeyUpdate struct {
	ID     string   `json:"id"`
	TTL    int64    `json:"ttl"`
	Groups []string `json:"groups"`
}

// A chunk of the central log shipper.
type clientsLogMessage struct {
	MachineName string `json:"machine_name"`
	Service     string `json:"service"`
	Host        string `json:"host"`
	Content     string `json:"content"`
}

func encodeLine(v any) ([]byte, error) {
	var b bytes.Buffer
	if err := json.NewEncoder(&b).Encode(v); err != nil {
		return nil, err
	}
	return b.Bytes(), nil
}

func init() {
	register("clients.url-replace", func(in []byte) ([]byte, error) {
		var req clientsURLInput
		if err := json.Unmarshal(in, &req); err != nil {
			return nil, err
		}
		u, err := url.Parse(req.Base)
		if err != nil {
			return nil, err
		}
		u.Path = req.Path
		u.RawPath = req.RawPath
		if len(req.Set) > 0 {
			q := u.Query()
			for k, v := range req.Set {
				q.Set(k, v)
			}
			u.RawQuery = q.Encode()
		}
		return []byte(u.String()), nil
	})
	register("clients.apikey-body", func(in []byte) ([]byte, error) {
		var req clientsAPIKeyInput
		if err := json.Unmarshal(in, &req); err != nil {
			return nil, err
		}
		if req.PublicKey != nil {
			return encodeLine(clientsAPIKeyCreate{req.ID, req.TTL, req.Groups, *req.PublicKey})
		}
		return encodeLine(clientsAPIKeyUpdate{req.ID, req.TTL, req.Groups})
	})
	register("clients.apikey-delete-body", func(in []byte) ([]byte, error) {
		return json.Marshal(map[string]string{"id": string(in)})
	})
	// An event's JSON: the object decoded into a map (numbers kept as
	// written) and marshalled again.
	register("clients.event-json", func(in []byte) ([]byte, error) {
		d := json.NewDecoder(bytes.NewReader(in))
		d.UseNumber()
		var m map[string]any
		if err := d.Decode(&m); err != nil {
			return nil, err
		}
		return json.Marshal(m)
	})
	register("clients.log-message", func(in []byte) ([]byte, error) {
		var m clientsLogMessage
		if err := json.Unmarshal(in, &m); err != nil {
			return nil, err
		}
		return encodeLine(m)
	})
	// The error of decoding the body as one JSON value; empty when it decodes.
	register("clients.decode-error", func(in []byte) ([]byte, error) {
		var v any
		if err := json.NewDecoder(bytes.NewReader(in)).Decode(&v); err != nil {
			return []byte(err.Error()), nil
		}
		return nil, nil
	})
}
