package main

// The queue HTTP API's answers that carry tasks as JSON objects, as Go's
// encoder writes them.

import (
	"bytes"
	"encoding/base64"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"strings"

	cc "kopa.test/gopeer/cent_common"
	"kopa.test/gopeer/response"
)

// decodeStoredTask reads a task from its stored text: the standard Base64 of
// one typed stream holding it as a Task interface value.
func decodeStoredTask(text string) (cc.Task, error) {
	raw, err := base64.StdEncoding.DecodeString(text)
	if err != nil {
		return nil, err
	}
	var t cc.Task
	if err := gob.NewDecoder(bytes.NewReader(raw)).Decode(&t); err != nil {
		return nil, err
	}
	return t, nil
}

// encodeStoredTask writes the stored text of a task.
func encodeStoredTask(t cc.Task) (string, error) {
	var buf bytes.Buffer
	if err := gob.NewEncoder(&buf).Encode(&t); err != nil {
		return "", err
	}
	return base64.StdEncoding.EncodeToString(buf.Bytes()), nil
}

func init() {
	// "tasks" or "inspect", then one line per entry: "<key>\t<stored text>".
	// Answers the envelope of a batch reservation (queue ID to task) or of an
	// inspection (store key to task, to the stored text when it does not
	// decode, or to null when it is empty).
	register("queue-api-answer", func(in []byte) ([]byte, error) {
		lines := strings.Split(string(in), "\n")
		mode := lines[0]
		tasks := map[string]cc.Task{}
		inspected := map[string]interface{}{}
		for _, line := range lines[1:] {
			if line == "" {
				continue
			}
			key, text, _ := strings.Cut(line, "\t")
			if text == "" {
				inspected[key] = nil
				continue
			}
			t, err := decodeStoredTask(text)
			if err != nil {
				if mode == "tasks" {
					return nil, fmt.Errorf("%s: %v", key, err)
				}
				inspected[key] = text
				continue
			}
			tasks[key] = t
			inspected[key] = t
		}
		var body interface{} = tasks
		if mode == "inspect" {
			body = inspected
		}
		var out bytes.Buffer
		err := json.NewEncoder(&out).Encode(response.Response{Status: "OK", Body: body})
		return out.Bytes(), err
	})
}
