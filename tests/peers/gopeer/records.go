// The shared records, task messages and helpers, declared from the system's
// data model, so the C++ tests can check their forms against Go.
package main

import (
	"net"
	"strconv"
	"strings"
)

func init() {
	// net.ParseMAC and the canonical text of the address.
	register("parsemac", func(in []byte) ([]byte, error) {
		hw, err := net.ParseMAC(string(in))
		if err != nil {
			return nil, err
		}
		return []byte(hw.String()), nil
	})
	// strconv.ParseInt(s, base, 64) of "<base>:<s>": "<value> <error or ok>".
	register("parseint", func(in []byte) ([]byte, error) {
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
