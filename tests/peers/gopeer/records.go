// Commands over the shared records, task messages and helpers, declared from
// the system's data model in ./cent_common, ./cent_common/opts and
// ./response, so the C++ tests can check the typed stream and JSON forms
// against Go. ./recordtest fills and compares them.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"reflect"
	"strconv"
	"strings"

	cc "kopa.test/gopeer/cent_common"
	"kopa.test/gopeer/cent_common/opts"
	"kopa.test/gopeer/recordtest"
	"kopa.test/gopeer/response"
)

func init() {
	cc.Register()

	// "<Type>|<error type>": the filled record as one typed stream (a Task
	// interface value for task messages, the record itself otherwise).
	register("records-gob-fill", func(in []byte) ([]byte, error) {
		v, err := recordtest.Filled(string(in))
		if err != nil {
			return nil, err
		}
		return recordtest.Encode(v)
	})
	// "<Type>|<error type>\n<stream>": decodes the stream and compares it with
	// the filled record; the error names the first difference.
	register("records-gob-check", func(in []byte) ([]byte, error) {
		head, stream, _ := bytes.Cut(in, []byte("\n"))
		want, err := recordtest.Filled(string(head))
		if err != nil {
			return nil, err
		}
		got, err := recordtest.Decode(reflect.TypeOf(want).Elem().Name(), stream)
		if err != nil {
			return nil, err
		}
		if diff := recordtest.Difference(reflect.ValueOf(want), reflect.ValueOf(got), reflect.TypeOf(want).Elem().Name()); diff != "" {
			return nil, fmt.Errorf("%s", diff)
		}
		return []byte("ok"), nil
	})
	// "<Type>|<error type>|<zero, skeleton or filled>": encoding/json of
	// the record.
	register("records-json-fill", func(in []byte) ([]byte, error) {
		parts := strings.Split(string(in), "|")
		if len(parts) != 3 {
			return nil, fmt.Errorf("want <Type>|<error type>|zero, skeleton or filled")
		}
		var v interface{}
		var err error
		switch parts[2] {
		case "zero":
			make, ok := recordtest.Types[parts[0]]
			if !ok {
				return nil, fmt.Errorf("unknown record %q", parts[0])
			}
			v = make()
		case "skeleton":
			v, err = recordtest.Skeleton(parts[0] + "|" + parts[1])
		default:
			v, err = recordtest.Filled(parts[0] + "|" + parts[1])
		}
		if err != nil {
			return nil, err
		}
		return json.Marshal(v)
	})
	// "<Type>\n<stream>": encoding/json of the record the stream holds.
	register("records-gob-json", func(in []byte) ([]byte, error) {
		name, stream, _ := bytes.Cut(in, []byte("\n"))
		v, err := recordtest.Decode(string(name), stream)
		if err != nil {
			return nil, err
		}
		return json.Marshal(v)
	})
	// JSON of a Disk, a PortForwarding or a PortForwardingOverride: the
	// error of its Validate, or "" when valid.
	register("records-validate", func(in []byte) ([]byte, error) {
		kind, body, _ := bytes.Cut(in, []byte("\n"))
		var v interface{ Validate() error }
		switch string(kind) {
		case "Disk":
			v = &opts.Disk{}
		case "PortForwarding":
			v = &opts.PortForwarding{}
		case "PortForwardingOverride":
			v = &opts.PortForwardingOverride{}
		default:
			return nil, fmt.Errorf("unknown kind %q", kind)
		}
		if err := json.Unmarshal(body, v); err != nil {
			return nil, err
		}
		if err := reflect.ValueOf(v).Elem().Interface().(interface{ Validate() error }).Validate(); err != nil {
			return []byte(err.Error()), nil
		}
		return nil, nil
	})
	// "<status>\x00<message>\x00<0 or 1>\x00<body JSON>": the reply
	// envelope as json.Encoder writes it (the body kept as given when 1).
	register("records-envelope", func(in []byte) ([]byte, error) {
		parts := bytes.SplitN(in, []byte{0}, 4)
		if len(parts) != 4 {
			return nil, fmt.Errorf("want 4 parts, got %d", len(parts))
		}
		r := response.Response{Status: string(parts[0]), Message: string(parts[1])}
		if string(parts[2]) == "1" {
			r.Body = json.RawMessage(parts[3])
		}
		var out bytes.Buffer
		err := json.NewEncoder(&out).Encode(r)
		return out.Bytes(), err
	})
	// JSON of instance metadata: the error of its Validate, or "".
	register("records-metadata-validate", func(in []byte) ([]byte, error) {
		var m cc.InstanceMetadata
		if err := json.Unmarshal(in, &m); err != nil {
			return nil, err
		}
		if err := m.Validate(); err != nil {
			return []byte(err.Error()), nil
		}
		return nil, nil
	})
	// The Authorization header of a request with basic authentication as
	// root with the input as the token.
	register("records-basicauth", func(in []byte) ([]byte, error) {
		req, err := http.NewRequest("GET", "http://registry/", nil)
		if err != nil {
			return nil, err
		}
		req.SetBasicAuth("root", string(in))
		return []byte(req.Header.Get("Authorization")), nil
	})
	// net.ParseMAC and the canonical text of the address.
	register("records-parsemac", func(in []byte) ([]byte, error) {
		hw, err := net.ParseMAC(string(in))
		if err != nil {
			return nil, err
		}
		return []byte(hw.String()), nil
	})
	// strconv.ParseInt(s, base, 64) of "<base>:<s>": "<value> <error or ok>".
	register("records-parseint", func(in []byte) ([]byte, error) {
		parts := strings.SplitN(string(in), ":", 2)
		base, _ := strconv.Atoi(parts[0])
		v, err := strconv.ParseInt(parts[1], base, 64)
		status := "ok"
		if err != nil {
			status = err.Error()
		}
		return []byte(strconv.FormatInt(v, 10) + " " + status), nil
	})
}
