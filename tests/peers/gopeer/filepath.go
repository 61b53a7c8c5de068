package main

import (
	"bytes"
	"errors"
	"path/filepath"
	"strconv"
)

// filepath_match: input is pattern NUL name; output is "true" or "false", or
// the error of a malformed pattern.
func init() {
	register("filepath_match", func(in []byte) ([]byte, error) {
		parts := bytes.SplitN(in, []byte{0}, 2)
		if len(parts) != 2 {
			return nil, errors.New("want pattern NUL name")
		}
		ok, err := filepath.Match(string(parts[0]), string(parts[1]))
		if err != nil {
			return nil, err
		}
		return []byte(strconv.FormatBool(ok)), nil
	})
	// filepath_join: input is dir NUL name; output is filepath.Join(dir, name).
	register("filepath_join", func(in []byte) ([]byte, error) {
		parts := bytes.SplitN(in, []byte{0}, 2)
		if len(parts) != 2 {
			return nil, errors.New("want dir NUL name")
		}
		return []byte(filepath.Join(string(parts[0]), string(parts[1]))), nil
	})
}
