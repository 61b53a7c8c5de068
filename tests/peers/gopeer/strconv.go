package main

// strconv: {"fn": name, "s": hex input, "base", "bits", "v", "fmt", "prec"}
// answers what Go's strconv function of that name makes of it. Parsed floats
// answer the hex of their float64 bits ("NaN" for any NaN).

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"strconv"
)

type strconvRequest struct {
	Fn   string `json:"fn"`
	S    string `json:"s"`
	Base int    `json:"base"`
	Bits int    `json:"bits"`
	V    string `json:"v"`
	Fmt  string `json:"fmt"`
	Prec int    `json:"prec"`
}

func floatAnswer(f float64, err error) ([]byte, error) {
	if err != nil {
		return nil, err
	}
	if math.IsNaN(f) {
		return []byte("NaN"), nil
	}
	return []byte(fmt.Sprintf("%016x", math.Float64bits(f))), nil
}

func init() {
	register("strconv", func(in []byte) ([]byte, error) {
		var req strconvRequest
		if err := json.Unmarshal(in, &req); err != nil {
			return nil, err
		}
		raw, err := hex.DecodeString(req.S)
		if err != nil {
			return nil, err
		}
		s := string(raw)
		text := func(v string, err error) ([]byte, error) {
			if err != nil {
				return nil, err
			}
			return []byte(v), nil
		}
		switch req.Fn {
		case "ParseInt":
			v, err := strconv.ParseInt(s, req.Base, req.Bits)
			return text(strconv.FormatInt(v, 10), err)
		case "ParseUint":
			v, err := strconv.ParseUint(s, req.Base, req.Bits)
			return text(strconv.FormatUint(v, 10), err)
		case "Atoi":
			v, err := strconv.Atoi(s)
			return text(strconv.Itoa(v), err)
		case "ParseBool":
			v, err := strconv.ParseBool(s)
			return text(strconv.FormatBool(v), err)
		case "ParseFloat":
			return floatAnswer(strconv.ParseFloat(s, req.Bits))
		case "Quote":
			return []byte(strconv.Quote(s)), nil
		case "QuoteToASCII":
			return []byte(strconv.QuoteToASCII(s)), nil
		case "Unquote":
			return text(strconv.Unquote(s))
		case "FormatInt":
			v, err := strconv.ParseInt(req.V, 10, 64)
			return text(strconv.FormatInt(v, req.Base), err)
		case "FormatUint":
			v, err := strconv.ParseUint(req.V, 10, 64)
			return text(strconv.FormatUint(v, req.Base), err)
		case "FormatFloat":
			bits, err := strconv.ParseUint(req.V, 16, 64)
			return text(strconv.FormatFloat(math.Float64frombits(bits), req.Fmt[0], req.Prec, req.Bits), err)
		}
		return nil, fmt.Errorf("unknown function %q", req.Fn)
	})
}
