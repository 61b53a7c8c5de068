package main

// The stored records of permissions: a permission group and a group's
// resource list, declared as the system declares them, each written to the
// store as one typed stream (encoding/gob).
//
//	auth.gob:  "<group|resources>\n<JSON>": the record read from JSON, as a stream
//	auth.json: "<group|resources>\n<stream>": the record decoded, as JSON

import (
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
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

func authRecord(kind []byte) (interface{}, error) {
	switch string(kind) {
	case "group":
		return &Group{}, nil
	case "resources":
		return &Resources{}, nil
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
}
