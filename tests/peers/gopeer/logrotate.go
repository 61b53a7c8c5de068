package main

import "time"

// parse_log_date: the date text of a log file name read as the log cleaner
// reads it (layout 20060102, local time); output YYYY-MM-DD or Go's error.
func init() {
	register("parse_log_date", func(in []byte) ([]byte, error) {
		t, err := time.ParseInLocation("20060102", string(in), time.Local)
		if err != nil {
			return nil, err
		}
		return []byte(t.Format("2006-01-02")), nil
	})
}
