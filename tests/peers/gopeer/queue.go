package main

// The request queue's key formats and records, for the queue's tests.

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"strconv"
	"strings"

	cc "kopa.test/gopeer/cent_common"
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

// The parsed form of a task's store key, as the queue's log lines and errors
// print it.
type QueueKey struct {
	QueueName string
	State     string
	Priority  uint64
	TaskID    string
}

// queueKeyOf reads "<queue>|<state>|<priority>|<task ID>".
func queueKeyOf(text string) (QueueKey, error) {
	p := strings.Split(text, "|")
	if len(p) != 4 {
		return QueueKey{}, fmt.Errorf("want <queue>|<state>|<priority>|<task ID>")
	}
	priority, err := strconv.ParseUint(p[2], 10, 64)
	if err != nil {
		return QueueKey{}, err
	}
	return QueueKey{p[0], p[1], priority, p[3]}, nil
}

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
	// "<queue>|<state>|<priority>|<task ID>": the parsed key as %v prints it.
	register("queue-key-print", func(in []byte) ([]byte, error) {
		key, err := queueKeyOf(string(in))
		if err != nil {
			return nil, err
		}
		return []byte(fmt.Sprint(key)), nil
	})
	// "<queue>|<state>|<priority>|<task ID>|<value as shown>|<stored text>":
	// the batch reservation's error for a stored text that holds no task (the
	// key as the transform parsed it, the value as the line shows it).
	register("queue-transform-error", func(in []byte) ([]byte, error) {
		p := strings.SplitN(string(in), "|", 6)
		if len(p) != 6 {
			return nil, fmt.Errorf("want <key fields>|<value as shown>|<stored text>")
		}
		key, err := queueKeyOf(strings.Join(p[:4], "|"))
		if err != nil {
			return nil, err
		}
		var task cc.Task
		var decodeErr error
		if p[5] != "" { // the empty text is no task and no error
			task, decodeErr = decodeStoredTask(p[5])
		}
		if decodeErr == nil && task != nil {
			return nil, fmt.Errorf("the stored text holds a task")
		}
		return []byte(fmt.Sprintf("%s failed to deocde %v %s: %s", key.QueueName, key, p[4], decodeErr)), nil
	})
}
