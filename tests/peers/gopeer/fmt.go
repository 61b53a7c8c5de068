package main

// fmt: {"mode": "sprint"|"sprintln"|"sprintf"|"errorf", "format": hex, "args": [typed values]}
// answers Go's text. For errorf the answer is three lines: the text, %T of the
// error and the text of the error it wraps ("-" when none).

import (
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
)

type fmtRequest struct {
	Mode   string       `json:"mode"`
	Format string       `json:"format"`
	Args   []typedValue `json:"args"`
}

func init() {
	register("fmt", func(in []byte) ([]byte, error) {
		var req fmtRequest
		if err := json.Unmarshal(in, &req); err != nil {
			return nil, err
		}
		format, err := hex.DecodeString(req.Format)
		if err != nil {
			return nil, err
		}
		args := make([]any, len(req.Args))
		for i, a := range req.Args {
			if args[i], err = a.value(); err != nil {
				return nil, err
			}
		}
		switch req.Mode {
		case "sprint":
			return []byte(fmt.Sprint(args...)), nil
		case "sprintln":
			return []byte(fmt.Sprintln(args...)), nil
		case "sprintf":
			return []byte(fmt.Sprintf(string(format), args...)), nil
		case "errorf":
			e := fmt.Errorf(string(format), args...)
			wrapped := "-"
			if cause := errors.Unwrap(e); cause != nil {
				wrapped = cause.Error()
			}
			return []byte(fmt.Sprintf("%s\n%T\n%s", e.Error(), e, wrapped)), nil
		}
		return nil, fmt.Errorf("unknown mode %q", req.Mode)
	})
}
