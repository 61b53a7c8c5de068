package main

// json_marshal / json_encode: a typed value {"t","v"}; answer json.Marshal or
// json.Encoder.Encode of it, or the error.
// json_indent: {"t","v","prefix","indent"}; answers json.MarshalIndent.
// json_unmarshal / json_decode: {"t", "v" (the value decoded into), "json":
// hex text}; answer {"err": the error text or null, "value": the value after
// json.Unmarshal / json.Decoder.Decode, described as in values.go}.

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"reflect"
)

type jsonRequest struct {
	typedValue
	JSON   string `json:"json"`
	Prefix string `json:"prefix"`
	Indent string `json:"indent"`
}

func parseJSONRequest(in []byte) (jsonRequest, reflect.Value, error) {
	var req jsonRequest
	if err := json.Unmarshal(in, &req); err != nil {
		return req, reflect.Value{}, err
	}
	t, err := goType(req.T)
	if err != nil {
		return req, reflect.Value{}, err
	}
	v, err := build(t, req.V)
	return req, v, err
}

func decodeAnswer(target reflect.Value, err error) ([]byte, error) {
	answer := map[string]any{"err": nil, "value": describe(target.Elem())}
	if err != nil {
		answer["err"] = err.Error()
	}
	return json.Marshal(answer)
}

func init() {
	register("json_marshal", func(in []byte) ([]byte, error) {
		_, v, err := parseJSONRequest(in)
		if err != nil {
			return nil, err
		}
		return json.Marshal(v.Interface())
	})
	register("json_encode", func(in []byte) ([]byte, error) {
		_, v, err := parseJSONRequest(in)
		if err != nil {
			return nil, err
		}
		var buf bytes.Buffer
		err = json.NewEncoder(&buf).Encode(v.Interface())
		return buf.Bytes(), err
	})
	register("json_indent", func(in []byte) ([]byte, error) {
		req, v, err := parseJSONRequest(in)
		if err != nil {
			return nil, err
		}
		return json.MarshalIndent(v.Interface(), req.Prefix, req.Indent)
	})
	register("json_unmarshal", decodeWith(json.Unmarshal))
	register("json_decode", decodeWith(func(text []byte, target interface{}) error {
		return json.NewDecoder(bytes.NewReader(text)).Decode(target)
	}))
}

// decodeWith answers a request by reading its hex-encoded JSON text with
// decode into a value of its type that starts as the request's value.
func decodeWith(decode func(text []byte, target interface{}) error) func([]byte) ([]byte, error) {
	return func(in []byte) ([]byte, error) {
		req, v, err := parseJSONRequest(in)
		if err != nil {
			return nil, err
		}
		text, err := hex.DecodeString(req.JSON)
		if err != nil {
			return nil, err
		}
		target := reflect.New(v.Type())
		target.Elem().Set(v)
		return decodeAnswer(target, decode(text, target.Interface()))
	}
}
