package main

// The request queue's key formats and records, for the queue's tests.

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"strconv"
	"strings"
)

// The queue's records as the queue API exchanges them, registered under the
// queue's names.
type PostResponse struct {
	ID string `json:"id"`
}
type DoneRequest struct {
	ID string `json:"id"`
}
type ReleaseRequest struct {
	ID string `json:"id"`
}
type TaskResponse struct {
	Task string `json:"task"`
	ID   string `json:"id"`
}

const queueImportPath = "kopa/kopaqueue"

func init() {
	gob.RegisterName(queueImportPath+".PostResponse", PostResponse{})
	gob.RegisterName("*kopaqueue.DoneRequest", &DoneRequest{})
	gob.RegisterName("*kopaqueue.ReleaseRequest", &ReleaseRequest{})
	gob.RegisterName("*kopaqueue.TaskResponse", &TaskResponse{})

	// "<queue>|<state>|<priority>|<task ID>": the store key and the queue ID,
	// one per line.
	register("queue-key", func(in []byte) ([]byte, error) {
		p := strings.Split(string(in), "|")
		if len(p) != 4 {
			return nil, fmt.Errorf("want <queue>|<state>|<priority>|<task ID>")
		}
		priority, err := strconv.ParseUint(p[2], 10, 64)
		if err != nil {
			return nil, err
		}
		return []byte(fmt.Sprintf("%s/%s/%s/%04d/%s\n%s/%v/%s", "queue", p[0], p[1], priority, p[3], p[1], priority, p[3])), nil
	})
	// A priority text: the number strconv.ParseUint(text, 10, 64) reads.
	register("queue-priority", func(in []byte) ([]byte, error) {
		priority, err := strconv.ParseUint(string(in), 10, 64)
		if err != nil {
			return nil, err
		}
		return []byte(strconv.FormatUint(priority, 10)), nil
	})
	// A record name: the filled record as one interface value.
	register("queue-record-encode", func(in []byte) ([]byte, error) {
		var v interface{}
		switch string(in) {
		case "PostResponse":
			v = PostResponse{ID: "ready/1000/1_a"}
		case "DoneRequest":
			v = &DoneRequest{ID: "reserved/5/2_b"}
		case "ReleaseRequest":
			v = &ReleaseRequest{ID: "reserved/7/3_c"}
		case "TaskResponse":
			v = &TaskResponse{Task: "dGFzaw==", ID: "reserved/1000/4_d"}
		default:
			return nil, fmt.Errorf("unknown record %q", in)
		}
		var buf bytes.Buffer
		if err := gob.NewEncoder(&buf).Encode(&v); err != nil {
			return nil, err
		}
		return buf.Bytes(), nil
	})
	// One interface value: its Go type and fields.
	register("queue-record-decode", func(in []byte) ([]byte, error) {
		var v interface{}
		if err := gob.NewDecoder(bytes.NewReader(in)).Decode(&v); err != nil {
			return nil, err
		}
		return []byte(fmt.Sprintf("%T %+v", v, v)), nil
	})
}
