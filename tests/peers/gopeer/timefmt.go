package main

// duration_format: a decimal int64 of nanoseconds; answers Duration.String().
// duration_parse: a duration text; answers the nanoseconds or Go's error.
// time_string: a time description (see values.go); answers Time.String().
// time_rfc3339: a time description; answers its RFC3339 and RFC3339Nano forms
// on two lines.
// time_json: a time description; answers Time.MarshalJSON or its error.
// time_parse_rfc3339 / time_parse_json: a text; answers the description of
// time.Parse(time.RFC3339, text) / Time.UnmarshalJSON(text), or the error.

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
		t, err := timeInput(in)
		if err != nil {
			return nil, err
		}
		return []byte(t.String()), nil
	})
	register("time_rfc3339", func(in []byte) ([]byte, error) {
		t, err := timeInput(in)
		if err != nil {
			return nil, err
		}
		return []byte(t.Format(time.RFC3339) + "\n" + t.Format(time.RFC3339Nano)), nil
	})
	register("time_json", func(in []byte) ([]byte, error) {
		t, err := timeInput(in)
		if err != nil {
			return nil, err
		}
		return t.MarshalJSON()
	})
	register("time_parse_rfc3339", func(in []byte) ([]byte, error) {
		t, err := time.Parse(time.RFC3339, string(in))
		if err != nil {
			return nil, err
		}
		return json.Marshal(describeTime(t))
	})
	register("time_parse_json", func(in []byte) ([]byte, error) {
		var t time.Time
		if err := t.UnmarshalJSON(in); err != nil {
			return nil, err
		}
		return json.Marshal(describeTime(t))
	})
}

func timeInput(in []byte) (time.Time, error) {
	var d timeDesc
	if err := json.Unmarshal(in, &d); err != nil {
		return time.Time{}, err
	}
	return buildTime(d)
}
