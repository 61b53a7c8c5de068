package main

// queue-agent: a node agent's round over the queue HTTP API of a running
// controller, as Go's net/http and encoding/gob make it. Input: JSON
// {"url": base URL, "node": node ID, "arch": architecture}. It reports a
// NodeStatusUpdate to the queue "controller", asks "cmd" for a start request,
// then reserves from its node queue, extends and completes that task. Any
// answer that is not what an agent expects fails the command; otherwise it
// answers JSON with what it got.

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"strings"
	"time"

	cc "kopa.test/gopeer/cent_common"
)

type agentEnvelope struct {
	Status  string          `json:"status"`
	Message string          `json:"message"`
	Body    json.RawMessage `json:"body"`
}

type agentTaskResponse struct {
	Task string `json:"task"`
	ID   string `json:"id"`
}

type agent struct {
	url    string
	client *http.Client
}

// call sends body as JSON and decodes the envelope of a 200 answer with
// status "OK"; the body member goes into out when given.
func (a *agent) call(method, path string, body interface{}, out interface{}) (agentEnvelope, error) {
	var env agentEnvelope
	payload, err := json.Marshal(body)
	if err != nil {
		return env, err
	}
	req, err := http.NewRequest(method, a.url+path, bytes.NewReader(payload))
	if err != nil {
		return env, err
	}
	resp, err := a.client.Do(req)
	if err != nil {
		return env, err
	}
	defer resp.Body.Close()
	raw, err := io.ReadAll(resp.Body)
	if err != nil {
		return env, err
	}
	if resp.StatusCode != http.StatusOK {
		return env, &statusError{code: resp.StatusCode,
			text: fmt.Sprintf("%s %s: status %d: %s", method, path, resp.StatusCode, raw)}
	}
	if err := json.Unmarshal(raw, &env); err != nil {
		return env, fmt.Errorf("%s %s: %v: %s", method, path, err, raw)
	}
	if env.Status != "OK" {
		return env, fmt.Errorf("%s %s: status %q, message %q", method, path, env.Status, env.Message)
	}
	if out != nil {
		if err := json.Unmarshal(env.Body, out); err != nil {
			return env, fmt.Errorf("%s %s: body: %v: %s", method, path, err, env.Body)
		}
	}
	return env, nil
}

// An answer with another status than 200.
type statusError struct {
	code int
	text string
}

func (e *statusError) Error() string { return e.text }

// takeTask decodes the task of a TaskResponse that must hold one.
func takeTask(what string, r agentTaskResponse) (cc.Task, error) {
	if r.Task == "" || r.ID == "" {
		return nil, fmt.Errorf("%s: no task", what)
	}
	if !strings.HasPrefix(r.ID, "reserved/") {
		return nil, fmt.Errorf("%s: id %q is not a reserved one", what, r.ID)
	}
	return decodeStoredTask(r.Task)
}

func init() {
	register("queue-agent", func(in []byte) ([]byte, error) {
		var args struct {
			URL  string `json:"url"`
			Node string `json:"node"`
			Arch string `json:"arch"`
		}
		if err := json.Unmarshal(in, &args); err != nil {
			return nil, err
		}
		a := &agent{url: args.URL, client: &http.Client{Timeout: 60 * time.Second}}
		report := map[string]interface{}{}

		// Running the configuration a new node gets, so that the controller
		// pushes none into the node's queue ahead of the test's task.
		status := &cc.NodeStatusUpdate{NodeId: args.Node, NodeName: "mac-" + args.Node, CpuCount: 10,
			Ram: 64 << 30, CpuUtilization: 0.25, VmUUID: []string{"vm-a", "vm-b"}, AgentVersion: "1.2.3",
			ConfigVersion: 1}
		status.RequestId = "status-" + args.Node
		text, err := encodeStoredTask(status)
		if err != nil {
			return nil, err
		}
		var posted struct {
			ID string `json:"id"`
		}
		post := map[string]interface{}{"task": text, "ttl": 0}
		if _, err := a.call("POST", "/queue/v1/controller/task", post, &posted); err != nil {
			return nil, err
		}
		if !strings.HasPrefix(posted.ID, "ready/1000/") {
			return nil, fmt.Errorf("posted status has id %q", posted.ID)
		}
		report["posted"] = posted.ID

		query := cc.QueueQuery{NodeID: args.Node, Arch: args.Arch, ReserveTimeout: 30 * time.Second}
		var started agentTaskResponse
		if _, err := a.call("GET", "/queue/v1/cmd/task", query, &started); err != nil {
			return nil, err
		}
		t, err := takeTask("start request", started)
		if err != nil {
			return nil, err
		}
		start, ok := t.(*cc.StartVmRequest)
		if !ok {
			return nil, fmt.Errorf("query answered a %T", t)
		}
		report["start"] = map[string]interface{}{"id": started.ID, "instance": start.InstanceId,
			"request": start.RequestId, "expiry": start.ReserveExpiryTimestamp}

		nodeQueue := "/queue/v1/" + args.Node
		var reserved agentTaskResponse
		if _, err := a.call("POST", nodeQueue, cc.ReserveRequest{Timeout: 30 * time.Second}, &reserved); err != nil {
			return nil, err
		}
		t, err = takeTask("node task", reserved)
		if err != nil {
			return nil, err
		}
		terminate, ok := t.(*cc.TerminateVmRequest)
		if !ok {
			return nil, fmt.Errorf("node queue answered a %T", t)
		}
		extend := map[string]interface{}{"id": reserved.ID, "timeout": 60 * time.Second}
		if _, err := a.call("PUT", nodeQueue, extend, nil); err != nil {
			return nil, err
		}
		if _, err := a.call("DELETE", nodeQueue, map[string]string{"id": reserved.ID}, nil); err != nil {
			return nil, err
		}
		report["terminate"] = map[string]interface{}{"id": reserved.ID, "instance": terminate.InstanceId,
			"request": terminate.RequestId}
		return json.Marshal(report)
	})
}
