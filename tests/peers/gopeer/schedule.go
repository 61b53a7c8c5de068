package main

// The scheduler's stored records, declared from the data model.
//
// schedule-job: {"function", "run_every" (ns), "last_run" (Unix ns, null for
// the zero time), "success", "error", "time" (Unix ns or null)}; answers what
// json.Encoder.Encode writes for that Job, times in the local zone (TZ).
// schedule-run: {"function", "last_updated" (Unix ns)}; the same for a Run.
// schedule-refusal: {"function", "run_every", "interval"}; answers the text
// of the scheduler's refusal of a period shorter than its check interval.

import (
	"bytes"
	"encoding/json"
	"fmt"
	"time"
)

type scheduleRunResult struct {
	Success bool      `json:"success"`
	Error   string    `json:"error"`
	Time    time.Time `json:"time"`
}

type scheduleJob struct {
	Function   string            `json:"function"`
	RunEvery   time.Duration     `json:"run_every"`
	LastRun    time.Time         `json:"last_run"`
	LastResult scheduleRunResult `json:"last_result"`
}

type scheduleRun struct {
	Function    string    `json:"function"`
	LastUpdated time.Time `json:"last_updated"`
}

type scheduleInput struct {
	Function    string `json:"function"`
	RunEvery    int64  `json:"run_every"`
	Interval    int64  `json:"interval"`
	LastRun     *int64 `json:"last_run"`
	Success     bool   `json:"success"`
	Error       string `json:"error"`
	Time        *int64 `json:"time"`
	LastUpdated int64  `json:"last_updated"`
}

func localTime(unixNanos *int64) time.Time {
	if unixNanos == nil {
		return time.Time{}
	}
	return time.Unix(0, *unixNanos)
}

func encodeJSON(v interface{}) ([]byte, error) {
	var buf bytes.Buffer
	err := json.NewEncoder(&buf).Encode(v)
	return buf.Bytes(), err
}

func init() {
	register("schedule-job", func(in []byte) ([]byte, error) {
		var d scheduleInput
		if err := json.Unmarshal(in, &d); err != nil {
			return nil, err
		}
		return encodeJSON(scheduleJob{
			Function: d.Function,
			RunEvery: time.Duration(d.RunEvery),
			LastRun:  localTime(d.LastRun),
			LastResult: scheduleRunResult{
				Success: d.Success,
				Error:   d.Error,
				Time:    localTime(d.Time),
			},
		})
	})
	register("schedule-run", func(in []byte) ([]byte, error) {
		var d scheduleInput
		if err := json.Unmarshal(in, &d); err != nil {
			return nil, err
		}
		return encodeJSON(scheduleRun{Function: d.Function, LastUpdated: time.Unix(0, d.LastUpdated)})
	})
	register("schedule-refusal", func(in []byte) ([]byte, error) {
		var d scheduleInput
		if err := json.Unmarshal(in, &d); err != nil {
			return nil, err
		}
		return []byte(fmt.Sprintf("failed registering %s to scheduler since its execution time (%s) is shorter than the scheduler's interval(%s)",
			d.Function, time.Duration(d.RunEvery), time.Duration(d.Interval))), nil
	})
}
