package main

// duration_format: a decimal int64 of nanoseconds; answers Duration.String().
// duration_parse: a duration text; answers the nanoseconds or Go's error.
// time_string: a time description (see values.go); answers Time.String().

import (
	"encoding/json"
	"strconv"
	"time"
)

func init() {
	register("duration_format", func(in []byte) ([]byte, error) {
		n, err := strconv.ParseInt(string(in), 10, 64)
		if err != nil {
			return nil, err
		}
		return []byte(time.Duration(n).String()), nil
	})
	register("duration_parse", func(in []byte) ([]byte, error) {
		d, err := time.ParseDuration(string(in))
		if err != nil {
			return nil, err
		}
		return []byte(strconv.FormatInt(int64(d), 10)), nil
	})
	register("time_string", func(in []byte) ([]byte, error) {
		var d timeDesc
		if err := json.Unmarshal(in, &d); err != nil {
			return nil, err
		}
		t, err := buildTime(d)
		if err != nil {
			return nil, err
		}
		return []byte(t.String()), nil
	})
}
