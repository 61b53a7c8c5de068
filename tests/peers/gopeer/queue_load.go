package main

// queue-exactly-once: node agents that drain their queues through one or more
// controllers while those controllers (or their store) come and go. Input:
// JSON {"urls": controller base URLs, "nodes": node IDs, "expect": how many
// tasks the nodes' queues hold in all, "reservation_ms", "work_ms",
// "deadline_ms"}. One agent per node reserves from its queue, works on each
// task for work_ms and then marks it done, as a real agent does; a call that gets no answer (connection refused
// or cut, a 5xx) is sent again, through the next URL, until it is answered.
// The agents stop when they have taken "expect" distinct tasks or at the
// deadline. The answer counts what they saw: every request id taken, how
// often, how many calls had to be sent again, and the longest a call took
// to be answered, retries included.

import (
	"encoding/json"
	"errors"
	"fmt"
	"net/http"
	"sort"
	"sync"
	"time"

	cc "kopa.test/gopeer/cent_common"
)

type loadReport struct {
	Taken      int            `json:"taken"`      // distinct request ids
	Duplicates map[string]int `json:"duplicates"` // ids taken more than once, with their count
	Retried    int            `json:"retried"`    // calls sent again after no answer
	SlowestMs  int64          `json:"slowest_ms"` // the longest call, retries included
	Elapsed    float64        `json:"elapsed_s"`
	Errors     []string       `json:"errors"` // answers that were refusals, not outages
}

type loadAgents struct {
	urls     []string
	client   *http.Client
	deadline time.Time

	mu      sync.Mutex
	seen    map[string]int
	retried int
	slowest time.Duration
	errors  []string
	expect  int
}

// call sends the request through the URLs in turn until one answers without
// an outage (or the deadline passes); an answer that is a refusal is an error.
func (l *loadAgents) call(method, path string, body interface{}, out interface{}) error {
	start := time.Now()
	defer func() {
		l.mu.Lock()
		if took := time.Since(start); took > l.slowest {
			l.slowest = took
		}
		l.mu.Unlock()
	}()
	for attempt := 0; ; attempt++ {
		if time.Now().After(l.deadline) {
			return fmt.Errorf("%s %s: deadline passed", method, path)
		}
		a := &agent{url: l.urls[attempt%len(l.urls)], client: l.client}
		_, err := a.call(method, path, body, out)
		if err == nil {
			return nil
		}
		var refused *statusError
		if errors.As(err, &refused) && refused.code < 500 {
			return err
		}
		// No answer, or one the controller gave up on: the outcome is
		// unknown, so the same call goes again.
		l.mu.Lock()
		l.retried++
		l.mu.Unlock()
		time.Sleep(100 * time.Millisecond)
	}
}

func (l *loadAgents) done() bool {
	l.mu.Lock()
	defer l.mu.Unlock()
	return len(l.seen) >= l.expect
}

func (l *loadAgents) fail(err error) {
	l.mu.Lock()
	l.errors = append(l.errors, err.Error())
	l.mu.Unlock()
}

func (l *loadAgents) drain(node string, reservation, work time.Duration) {
	queue := "/queue/v1/" + node
	for !l.done() && time.Now().Before(l.deadline) {
		var reserved agentTaskResponse
		if err := l.call("POST", queue, cc.ReserveRequest{Timeout: reservation}, &reserved); err != nil {
			l.fail(err)
			return
		}
		if reserved.Task == "" {
			continue // the wait ran out with the queue empty
		}
		t, err := takeTask("node task", reserved)
		if err != nil {
			l.fail(err)
			return
		}
		l.mu.Lock()
		l.seen[t.GetRequestId()]++
		l.mu.Unlock()
		time.Sleep(work)
		// Done again after a lost answer finds nothing left to delete.
		if err := l.call("DELETE", queue, map[string]string{"id": reserved.ID}, nil); err != nil {
			l.fail(err)
			return
		}
	}
}

func init() {
	register("queue-exactly-once", func(in []byte) ([]byte, error) {
		var args struct {
			URLs          []string `json:"urls"`
			Nodes         []string `json:"nodes"`
			Expect        int      `json:"expect"`
			ReservationMs int      `json:"reservation_ms"`
			WorkMs        int      `json:"work_ms"`
			DeadlineMs    int      `json:"deadline_ms"`
		}
		if err := json.Unmarshal(in, &args); err != nil {
			return nil, err
		}
		if len(args.URLs) == 0 || len(args.Nodes) == 0 {
			return nil, fmt.Errorf("urls and nodes are needed")
		}
		start := time.Now()
		l := &loadAgents{urls: args.URLs, client: &http.Client{Timeout: 30 * time.Second},
			deadline: start.Add(time.Duration(args.DeadlineMs) * time.Millisecond), seen: map[string]int{},
			expect: args.Expect}
		var wg sync.WaitGroup
		for _, node := range args.Nodes {
			wg.Add(1)
			go func(node string) {
				defer wg.Done()
				l.drain(node, time.Duration(args.ReservationMs)*time.Millisecond,
					time.Duration(args.WorkMs)*time.Millisecond)
			}(node)
		}
		wg.Wait()
		report := loadReport{Taken: len(l.seen), Duplicates: map[string]int{}, Retried: l.retried,
			SlowestMs: l.slowest.Milliseconds(),
			Elapsed:   time.Since(start).Seconds(), Errors: l.errors}
		for id, n := range l.seen {
			if n > 1 {
				report.Duplicates[id] = n
			}
		}
		sort.Strings(report.Errors)
		return json.Marshal(report)
	})
}
