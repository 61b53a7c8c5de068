package main

// base64_encode / base64_decode: {"enc": "std"|"url"|"rawstd"|"rawurl", "data": hex}
// answer Go's encoding (or decoded bytes, or its error).

import (
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
)

type base64Request struct {
	Enc  string `json:"enc"`
	Data string `json:"data"`
}

func base64Parse(in []byte) (*base64.Encoding, []byte, error) {
	var req base64Request
	if err := json.Unmarshal(in, &req); err != nil {
		return nil, nil, err
	}
	data, err := hex.DecodeString(req.Data)
	if err != nil {
		return nil, nil, err
	}
	enc := map[string]*base64.Encoding{
		"std": base64.StdEncoding, "url": base64.URLEncoding,
		"rawstd": base64.RawStdEncoding, "rawurl": base64.RawURLEncoding,
	}[req.Enc]
	if enc == nil {
		return nil, nil, fmt.Errorf("unknown encoding %q", req.Enc)
	}
	return enc, data, nil
}

func init() {
	register("base64_encode", func(in []byte) ([]byte, error) {
		enc, data, err := base64Parse(in)
		if err != nil {
			return nil, err
		}
		return []byte(enc.EncodeToString(data)), nil
	})
	register("base64_decode", func(in []byte) ([]byte, error) {
		enc, data, err := base64Parse(in)
		if err != nil {
			return nil, err
		}
		return enc.DecodeString(string(data))
	})
}
