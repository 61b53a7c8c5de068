// node-sim: simulated node agents for a running kopa-controller, so that a
// controller has a fleet to keep without Mac hosts.
//
// Each of -nodes nodes posts a NodeStatusUpdate to the queue "controller"
// every -period, listing the VMs it runs, and (with -answer) takes start
// requests from the queue "cmd" while it has room for a VM, reserves the
// requests of its own queue and of its cancellation queue over the queue API,
// and answers them as an agent would: it starts VMs (with progress reports,
// or failing with -start-result), restarts, terminates and saves them,
// applies configuration pushes, installs agent packages (with -install
// success, failure or none), pulls templates with a progress report, cancels
// pulls and removes templates. Like an agent, a node reports the name and the
// group membership of the last configuration pushed to it. Fault switches
// make nodes answer twice or late, answer a start before listing its VM,
// leave tasks undone, report progress after an answer, report VMs no instance
// owns, die in the middle of a task, fall silent, run a wrong clock, or name
// one node "controller". At the end (-duration, or SIGINT/SIGTERM) it writes
// a JSON report of what it sent and saw to -report.
//
//	node-sim -url http://127.0.0.1:8080 -nodes 10 -period 5s
package main

import (
	"bytes"
	"context"
	"encoding/base64"
	"encoding/gob"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net/http"
	"os"
	"os/signal"
	"sort"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	cc "kopa.test/gopeer/cent_common"
)

type options struct {
	url            string
	nodes          int
	prefix         string
	period         time.Duration
	vms            int
	duration       time.Duration
	report         string
	seed           int64
	agentVersion   string
	arch           string
	configVersion  int64
	answer         bool
	install        string
	answerTwice    bool
	answerLate     time.Duration
	skipDone       bool
	silentAfter    time.Duration
	clockOffset    time.Duration
	controllerNode bool
	firstName      string
	concurrency    int
	reservation    time.Duration
	stampDisk      bool
	vmLimit        int
	startResult    string
	startProgress  []float32
	startThink     time.Duration
	listAfter      bool
	skipStartDone  bool
	progressAfter  bool
	dieIn          string
}

func parseOptions() options {
	var o options
	flag.StringVar(&o.url, "url", "http://127.0.0.1:8080", "base URL of the controller's queue API")
	flag.IntVar(&o.nodes, "nodes", 10, "number of simulated nodes")
	flag.StringVar(&o.prefix, "prefix", "sim-", "node ids are this prefix and a number")
	flag.DurationVar(&o.period, "period", 5*time.Second, "time between two status reports of a node")
	flag.IntVar(&o.vms, "vms", 0, "VMs no instance owns that each node reports besides its own")
	flag.DurationVar(&o.duration, "duration", 0, "run this long, then write the report and end (0: until signalled)")
	flag.StringVar(&o.report, "report", "-", "file for the JSON report (- for standard output)")
	flag.Int64Var(&o.seed, "seed", 1, "seed of the nodes' random start offsets and utilisation")
	flag.StringVar(&o.agentVersion, "agent-version", "0.1.0", "agent version the nodes start with")
	flag.StringVar(&o.arch, "arch", "arm64", "host architecture of the nodes")
	flag.Int64Var(&o.configVersion, "config-version", 0, "configuration version the nodes start with")
	flag.BoolVar(&o.answer, "answer", true, "reserve and answer the nodes' requests")
	flag.StringVar(&o.install, "install", "success", "how agent installs end: success, failure or none (no answer)")
	flag.BoolVar(&o.answerTwice, "answer-twice", false, "post every answer twice")
	flag.DurationVar(&o.answerLate, "answer-late", 0, "wait this long before answering")
	flag.BoolVar(&o.skipDone, "skip-done", false, "never mark reserved requests done")
	flag.DurationVar(&o.silentAfter, "silent-after", 0, "stop reporting after this long (0: never)")
	flag.DurationVar(&o.clockOffset, "clock-offset", 0, "the nodes' clocks run this far ahead of the real one")
	flag.BoolVar(&o.controllerNode, "controller-node", false, "the first node's id is \"controller\"")
	flag.StringVar(&o.firstName, "first-name", "", "the first node's name (default: mac- and its id, like the others)")
	flag.IntVar(&o.concurrency, "concurrency", 64, "most status reports posted at once")
	flag.DurationVar(&o.reservation, "reservation", 30*time.Second, "how long a node reserves a request for")
	flag.BoolVar(&o.stampDisk, "stamp-disk", false, "report the sending time in Unix milliseconds as free disk space "+
		"(for benchmarks that measure the lag to the node record)")
	flag.IntVar(&o.vmLimit, "vm-limit", 2, "VMs a node runs at most (its VmLimit)")
	flag.StringVar(&o.startResult, "start-result", "success", "how starts end: success, failure (an agent error) "+
		"or cancel (an agent error of code 5)")
	progress := flag.String("start-progress", "0,0.5", "progress reports of a start before its answer, comma-separated")
	flag.DurationVar(&o.startThink, "start-think", 0, "time a start takes on the node before its answer")
	flag.BoolVar(&o.listAfter, "answer-before-listing", false, "list a started VM in reports only after the answer "+
		"(an agent lists it as soon as it runs)")
	flag.BoolVar(&o.skipStartDone, "skip-start-done", false, "never mark start requests taken from \"cmd\" done")
	flag.BoolVar(&o.progressAfter, "progress-after-answer", false, "report progress once more after a start's answer")
	flag.StringVar(&o.dieIn, "die-in", "", "end the process in the middle of the first task of this kind: start, "+
		"restart, terminate or save (after its progress, before its answer)")
	flag.Parse()
	for _, p := range strings.Split(*progress, ",") {
		if p = strings.TrimSpace(p); p == "" {
			continue
		}
		v, err := strconv.ParseFloat(p, 32)
		if err != nil {
			fmt.Fprintln(os.Stderr, "node-sim: -start-progress:", err)
			os.Exit(2)
		}
		o.startProgress = append(o.startProgress, float32(v))
	}
	return o
}

// ---- the queue API ----

type client struct {
	base string
	http *http.Client
}

type envelope struct {
	Status  string          `json:"status"`
	Message string          `json:"message"`
	Body    json.RawMessage `json:"body"`
}

func (c *client) call(ctx context.Context, method, path string, body, out interface{}) error {
	payload, err := json.Marshal(body)
	if err != nil {
		return err
	}
	req, err := http.NewRequestWithContext(ctx, method, c.base+path, bytes.NewReader(payload))
	if err != nil {
		return err
	}
	resp, err := c.http.Do(req)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	raw, err := io.ReadAll(resp.Body)
	if err != nil {
		return err
	}
	var env envelope
	if err := json.Unmarshal(raw, &env); err != nil || resp.StatusCode != http.StatusOK || env.Status != "OK" {
		return fmt.Errorf("%s %s: status %d: %s", method, path, resp.StatusCode, bytes.TrimSpace(raw))
	}
	if out != nil && len(env.Body) > 0 {
		return json.Unmarshal(env.Body, out)
	}
	return nil
}

func encodeTask(t cc.Task) (string, error) {
	var buf bytes.Buffer
	if err := gob.NewEncoder(&buf).Encode(&t); err != nil {
		return "", err
	}
	return base64.StdEncoding.EncodeToString(buf.Bytes()), nil
}

func decodeTask(text string) (cc.Task, error) {
	raw, err := base64.StdEncoding.DecodeString(text)
	if err != nil {
		return nil, err
	}
	var t cc.Task
	err = gob.NewDecoder(bytes.NewReader(raw)).Decode(&t)
	return t, err
}

func (c *client) post(ctx context.Context, queue string, t cc.Task) error {
	text, err := encodeTask(t)
	if err != nil {
		return err
	}
	return c.call(ctx, "POST", "/queue/v1/"+queue+"/task", map[string]interface{}{"task": text, "ttl": 0}, nil)
}

// query asks "cmd" for a start request that suits the node, as reserve does
// for a queue of its own.
func (c *client) query(ctx context.Context, q cc.QueueQuery) (cc.Task, string, error) {
	var got struct {
		Task string `json:"task"`
		ID   string `json:"id"`
	}
	if err := c.call(ctx, "GET", "/queue/v1/cmd/task", q, &got); err != nil {
		return nil, "", err
	}
	if got.Task == "" {
		return nil, "", nil
	}
	t, err := decodeTask(got.Task)
	return t, got.ID, err
}

// reserve waits (as long as the controller lets a reservation wait) for the
// next request of queue; no task and no error when none came.
func (c *client) reserve(ctx context.Context, queue string, timeout time.Duration) (cc.Task, string, error) {
	var got struct {
		Task string `json:"task"`
		ID   string `json:"id"`
	}
	if err := c.call(ctx, "POST", "/queue/v1/"+queue, map[string]interface{}{"timeout": timeout}, &got); err != nil {
		return nil, "", err
	}
	if got.Task == "" {
		return nil, "", nil
	}
	t, err := decodeTask(got.Task)
	return t, got.ID, err
}

func (c *client) done(ctx context.Context, queue, id string) error {
	return c.call(ctx, "DELETE", "/queue/v1/"+queue, map[string]string{"id": id}, nil)
}

// ---- what the simulator saw ----

type seenTask struct {
	Queue    string                 `json:"queue"`
	ID       string                 `json:"id"`
	Type     string                 `json:"type"`
	Priority uint64                 `json:"priority"`
	Fields   map[string]interface{} `json:"fields"`
}

type nodeReport struct {
	ReportsSent   int        `json:"reports_sent"`
	ConfigVersion int64      `json:"config_version"`
	AgentVersion  string     `json:"agent_version"`
	Templates     []string   `json:"templates"`
	VMs           []string   `json:"vms"`
	Seen          []seenTask `json:"seen"`
}

type report struct {
	mu           sync.Mutex
	Nodes        int                    `json:"nodes"`
	Seconds      float64                `json:"seconds"`
	ReportsSent  int                    `json:"reports_sent"`
	ReportErrors int                    `json:"report_errors"`
	Requests     map[string]int         `json:"requests"`
	Answers      map[string]int         `json:"answers"`
	Errors       []string               `json:"errors"`
	PerNode      map[string]*nodeReport `json:"per_node"`
}

// Only so many of each are kept: the report stays readable for large fleets.
const (
	maxErrors   = 50
	maxSeenEach = 20
)

func (r *report) failed(err error) {
	r.mu.Lock()
	defer r.mu.Unlock()
	if len(r.Errors) < maxErrors {
		r.Errors = append(r.Errors, err.Error())
	}
}

// typeName is the registered name of a message, as "*cent_common.NodeConfigRequest".
func typeName(t cc.Task) string { return fmt.Sprintf("%T", t) }

// ---- one node ----

type node struct {
	id  string
	sim *simulator

	mu             sync.Mutex
	name           string
	membership     []cc.NodeGroup
	configVersion  int64
	agentVersion   string
	agentStartedMs int64
	templates      []cc.Template
	stats          *nodeReport
	vms            map[string]*cc.FullVmInfo // the VMs it runs, by uuid
	starting       int                       // starts taken and not answered yet
	started        int                       // VMs made so far, for their uuids
}

type simulator struct {
	o       options
	api     *client
	rep     *report
	started time.Time
	posting chan struct{}
}

func (s *simulator) now() time.Time { return time.Now().Add(s.o.clockOffset) }

func (n *node) status(seq int) *cc.NodeStatusUpdate {
	n.mu.Lock()
	defer n.mu.Unlock()
	o := n.sim.o
	// RAM in GiB, the VMs' RAM in MiB.
	r := &cc.NodeStatusUpdate{NodeId: n.id, ProtocolVersion: 1, NodeName: n.name, CpuCount: 10, Ram: 64,
		VmLimit: 2, ConfigVersion: n.configVersion, AgentVersion: n.agentVersion, HostArch: o.arch,
		IpAddress: "10.0.0.1", TotalDiskSize: 500 << 30, FreeDiskSpace: 200 << 30, AgentStartedAtMs: n.agentStartedMs,
		KopaVersion: cc.KopaVersion{ProductName: "kopa-agent", Version: n.agentVersion},
		Templates:   append([]cc.Template(nil), n.templates...)}
	r.Membership = append([]cc.NodeGroup(nil), n.membership...)
	r.RequestId = fmt.Sprintf("report-%s-%d", n.id, seq)
	r.Timestamp = n.sim.now().Unix()
	r.CpuUtilization = rand.Float32()
	r.VmLimit = uint64(o.vmLimit)
	uuids := make([]string, 0, len(n.vms))
	for uuid := range n.vms {
		uuids = append(uuids, uuid)
	}
	sort.Strings(uuids)
	for _, uuid := range uuids {
		vm := *n.vms[uuid]
		vm.Timestamp = n.sim.now()
		r.VmUUID = append(r.VmUUID, uuid)
		r.VMs = append(r.VMs, vm)
	}
	for i := 0; i < o.vms; i++ {
		uuid := fmt.Sprintf("%s-vm-%d", n.id, i)
		r.VmUUID = append(r.VmUUID, uuid)
		r.VMs = append(r.VMs, cc.FullVmInfo{BriefVmInfo: cc.BriefVmInfo{Id: uuid, Name: uuid, Status: "running"},
			Cpu: 4, Ram: "8G", NodeId: n.id, VmIp: fmt.Sprintf("10.1.%d.%d", i/250, i%250+2), VncPort: int64(5900 + i),
			VncPassword: "sim-vnc-password", Timestamp: n.sim.now()})
	}
	r.VmCount = uint64(len(r.VMs))
	r.VcpuCount = 4 * r.VmCount
	r.Vram = 8192 * r.VmCount
	if o.stampDisk {
		r.FreeDiskSpace = uint64(time.Now().UnixMilli())
	}
	return r
}

func (n *node) runReports(ctx context.Context, start time.Duration) {
	select {
	case <-ctx.Done():
		return
	case <-time.After(start):
	}
	ticker := time.NewTicker(n.sim.o.period)
	defer ticker.Stop()
	for seq := 0; ; seq++ {
		if o := n.sim.o; o.silentAfter > 0 && time.Since(n.sim.started) > o.silentAfter {
			return
		}
		n.sim.posting <- struct{}{}
		err := n.sim.api.post(ctx, "controller", n.status(seq))
		<-n.sim.posting
		n.sim.rep.mu.Lock()
		if err != nil {
			n.sim.rep.ReportErrors++
		} else {
			n.sim.rep.ReportsSent++
			n.stats.ReportsSent++
		}
		n.sim.rep.mu.Unlock()
		if err != nil && ctx.Err() == nil {
			n.sim.rep.failed(err)
		}
		select {
		case <-ctx.Done():
			return
		case <-ticker.C:
		}
	}
}

func (n *node) runQueue(ctx context.Context, queue string) {
	for ctx.Err() == nil {
		t, id, err := n.sim.api.reserve(ctx, queue, n.sim.o.reservation)
		if err != nil {
			if ctx.Err() == nil {
				n.sim.rep.failed(err)
				time.Sleep(time.Second)
			}
			continue
		}
		if t == nil {
			continue
		}
		n.saw(queue, id, t)
		n.handle(ctx, t)
		if !n.sim.o.skipDone {
			if err := n.sim.api.done(ctx, queue, id); err != nil && ctx.Err() == nil {
				n.sim.rep.failed(err)
			}
		}
	}
}

// dieIf ends the process in the middle of a task of that kind, as an agent
// that crashes does: no answer, no report.
func (n *node) dieIf(kind string) {
	if n.sim.o.dieIn == kind {
		fmt.Fprintf(os.Stderr, "node-sim: node %s dies in the middle of a %s\n", n.id, kind)
		os.Exit(3)
	}
}

// runStarts takes start requests from "cmd" while the node has room for
// another VM, each handled in a goroutine of its own.
func (n *node) runStarts(ctx context.Context) {
	o := n.sim.o
	query := cc.QueueQuery{NodeID: n.id, Arch: o.arch, ReserveTimeout: o.reservation}
	for ctx.Err() == nil {
		n.mu.Lock()
		room := len(n.vms)+n.starting < o.vmLimit
		if room {
			n.starting++
		}
		// Starts for a node group go to its members: the query names the
		// node's groups as its configuration last gave them.
		query.Groups = query.Groups[:0]
		for _, g := range n.membership {
			query.Groups = append(query.Groups, g.GroupId)
		}
		n.mu.Unlock()
		if !room {
			select {
			case <-ctx.Done():
				return
			case <-time.After(50 * time.Millisecond):
			}
			continue
		}
		t, id, err := n.sim.api.query(ctx, query)
		if err == nil && t != nil {
			n.saw("cmd", id, t)
			if !o.skipStartDone {
				if err := n.sim.api.done(ctx, "cmd", id); err != nil && ctx.Err() == nil {
					n.sim.rep.failed(err)
				}
			}
			if req, ok := t.(*cc.StartVmRequest); ok {
				go n.start(ctx, req)
				continue
			}
		}
		n.mu.Lock()
		n.starting--
		n.mu.Unlock()
		if err != nil && ctx.Err() == nil {
			n.sim.rep.failed(err)
			time.Sleep(time.Second)
		}
	}
}

// start runs one start request: progress, the VM, the answer.
func (n *node) start(ctx context.Context, req *cc.StartVmRequest) {
	o := n.sim.o
	progress := func(p float32) {
		n.answer(ctx, &cc.RequestProgressUpdate{HasRequestId: n.header(""), OrigRequestID: req.RequestId,
			Status: "pulling", NodeID: n.id, Progress: p})
	}
	for _, p := range o.startProgress {
		progress(p)
	}
	n.dieIf("start")
	if o.startThink > 0 {
		select {
		case <-ctx.Done():
		case <-time.After(o.startThink):
		}
	}
	answer := &cc.StartVmResponse{HasRequestId: n.header(req.RequestId), InstanceId: req.InstanceId,
		TemplateID: req.SourceVmId, NodeID: n.id}
	var vm *cc.FullVmInfo
	switch o.startResult {
	case "failure":
		answer.RequestStatus = 1
		answer.Err = &cc.AgentError{Message: "template could not be pulled", Code: 2}
	case "cancel":
		answer.RequestStatus = 1
		answer.Err = &cc.AgentError{Message: "request was cancelled", Code: 5}
	default:
		n.mu.Lock()
		n.started++
		uuid := fmt.Sprintf("%s-vm-%d", n.id, n.started)
		n.mu.Unlock()
		tag := ""
		if req.Tag != nil {
			tag = *req.Tag
		}
		vm = &cc.FullVmInfo{BriefVmInfo: cc.BriefVmInfo{Id: uuid, Name: uuid, Status: "running"}, Cpu: 4,
			Ram: "8G", NodeId: n.id, VmIp: "10.2.0.1", Tag: tag, VncPort: 5900, VncPassword: "sim-vnc-password",
			Timestamp: n.sim.now()}
		answer.VmInfo = vm
	}
	list := func() {
		n.mu.Lock()
		defer n.mu.Unlock()
		n.starting--
		if vm != nil {
			n.vms[vm.Id] = vm
		}
	}
	if !o.listAfter {
		list()
	}
	n.answer(ctx, answer)
	if o.listAfter {
		list()
	}
	if o.progressAfter {
		progress(0.9)
	}
}

// removeVM stops running a VM; whether it ran.
func (n *node) removeVM(uuid string) bool {
	n.mu.Lock()
	defer n.mu.Unlock()
	_, ran := n.vms[uuid]
	delete(n.vms, uuid)
	return ran
}

func (n *node) saw(queue, id string, t cc.Task) {
	seen := seenTask{Queue: queue, ID: id, Type: typeName(t)}
	if parts := strings.Split(id, "/"); len(parts) == 3 {
		seen.Priority, _ = strconv.ParseUint(parts[1], 10, 64)
	}
	if raw, err := json.Marshal(t); err == nil {
		_ = json.Unmarshal(raw, &seen.Fields)
	}
	r := n.sim.rep
	r.mu.Lock()
	defer r.mu.Unlock()
	r.Requests[seen.Type]++
	if len(n.stats.Seen) < maxSeenEach {
		n.stats.Seen = append(n.stats.Seen, seen)
	}
}

// handle acts on one request and answers it as an agent does.
func (n *node) handle(ctx context.Context, t cc.Task) {
	switch req := t.(type) {
	case *cc.NodeConfigRequest:
		n.mu.Lock()
		n.configVersion = req.Config.Version
		if req.Config.Name != "" {
			n.name = req.Config.Name
		}
		n.membership = req.Config.Membership
		n.mu.Unlock()
		n.answer(ctx, &cc.NodeConfigResponse{HasRequestId: n.header(req.RequestId), NodeId: n.id})
	case *cc.PKGInstallRequest:
		switch n.sim.o.install {
		case "success":
			n.answer(ctx, &cc.PKGInstallResponse{HasRequestId: n.header(req.RequestId), NodeID: n.id})
			// The new agent starts after the install it reported.
			n.mu.Lock()
			n.agentVersion = req.ControllerVersion
			n.agentStartedMs = n.sim.now().UnixMilli() + 1000
			n.mu.Unlock()
		case "failure":
			n.answer(ctx, &cc.PKGInstallResponse{HasRequestId: n.header(req.RequestId), NodeID: n.id, RequestStatus: 1,
				Err: &cc.AgentError{Message: "installer package could not be opened", Code: 1}})
		}
	case *cc.PullTemplateRequest:
		n.answer(ctx, &cc.RequestProgressUpdate{HasRequestId: n.header(""), OrigRequestID: req.RequestId,
			Status: "pulling", NodeID: n.id, Progress: 0.5})
		n.mu.Lock()
		tag := ""
		if req.Tag != nil {
			tag = *req.Tag
		}
		n.templates = append(n.templates, cc.Template{ID: req.TemplateId, Name: req.TemplateId, Tag: tag})
		n.mu.Unlock()
		n.answer(ctx, &cc.PullTemplateResponse{HasRequestId: n.header(req.RequestId), NodeId: n.id})
	case *cc.CancelPullTemplateRequest:
		n.answer(ctx, &cc.CancelPullTemplateResponse{HasRequestId: n.header(req.RequestId),
			DistributionRequestId: req.DistributionRequestId, NodeId: n.id})
	case *cc.RestartVmRequest:
		n.dieIf("restart")
		n.answer(ctx, &cc.RestartVmResponse{HasRequestId: n.header(req.RequestId)})
	case *cc.SaveImageRequest:
		n.answer(ctx, &cc.SaveImageProgress{HasRequestId: n.header(""), InstanceID: req.InstanceID,
			Status: "pushing", Progress: 0.5, NodeID: n.id})
		n.dieIf("save")
		// A saved VM is gone from its node.
		n.removeVM(req.VMID)
		n.answer(ctx, &cc.SaveImageResponse{HasRequestId: n.header(req.RequestId), InstanceId: req.InstanceID,
			NewTemplateID: "saved-" + req.InstanceID})
	case *cc.TerminateVmRequest:
		if req.InstanceId != "" {
			n.dieIf("terminate")
			n.removeVM(req.TargetVmId)
			n.answer(ctx, &cc.TerminateVmResponse{HasRequestId: n.header(req.RequestId), InstanceId: req.InstanceId})
			return
		}
		n.mu.Lock()
		kept := n.templates[:0]
		for _, t := range n.templates {
			if t.ID != req.TargetVmId {
				kept = append(kept, t)
			}
		}
		n.templates = kept
		n.mu.Unlock()
		n.answer(ctx, &cc.TerminateVmResponse{HasRequestId: n.header(req.RequestId)})
	}
}

func (n *node) header(requestID string) cc.HasRequestId {
	if requestID == "" {
		requestID = fmt.Sprintf("%s-%d", n.id, rand.Int63())
	}
	return cc.HasRequestId{RequestId: requestID, Timestamp: n.sim.now().Unix()}
}

func (n *node) answer(ctx context.Context, t cc.Task) {
	o := n.sim.o
	if o.answerLate > 0 {
		select {
		case <-ctx.Done():
			return
		case <-time.After(o.answerLate):
		}
	}
	copies := 1
	if o.answerTwice {
		copies = 2
	}
	for i := 0; i < copies; i++ {
		if err := n.postAnswer(ctx, t); err != nil {
			n.sim.rep.failed(err)
			continue
		}
		n.sim.rep.mu.Lock()
		n.sim.rep.Answers[typeName(t)]++
		n.sim.rep.mu.Unlock()
	}
}

// postAnswer posts t to "controller", again while the controller cannot
// take it (down or restarting), for up to answerRetryFor: an answer is the
// node's only word on a request, so an agent does not drop it at the first
// failure.
func (n *node) postAnswer(ctx context.Context, t cc.Task) error {
	const answerRetryFor = 30 * time.Second
	giveUp := time.Now().Add(answerRetryFor)
	for {
		err := n.sim.api.post(ctx, "controller", t)
		if err == nil || ctx.Err() != nil || time.Now().After(giveUp) {
			return err
		}
		select {
		case <-ctx.Done():
			return err
		case <-time.After(250 * time.Millisecond):
		}
	}
}

func main() {
	o := parseOptions()
	cc.Register()
	rand.Seed(o.seed)
	transport := &http.Transport{MaxIdleConns: 0, MaxIdleConnsPerHost: o.concurrency + 2*o.nodes,
		IdleConnTimeout: time.Minute}
	sim := &simulator{o: o, api: &client{base: strings.TrimSuffix(o.url, "/"), http: &http.Client{Transport: transport}},
		rep: &report{Nodes: o.nodes, Requests: map[string]int{}, Answers: map[string]int{},
			PerNode: map[string]*nodeReport{}},
		started: time.Now(), posting: make(chan struct{}, o.concurrency)}

	ctx, cancel := context.WithCancel(context.Background())
	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGINT, syscall.SIGTERM)
	go func() {
		<-signals
		cancel()
	}()
	if o.duration > 0 {
		time.AfterFunc(o.duration, cancel)
	}

	var wg sync.WaitGroup
	nodes := make([]*node, o.nodes)
	for i := range nodes {
		id := fmt.Sprintf("%s%d", o.prefix, i)
		if i == 0 && o.controllerNode {
			id = "controller"
		}
		name := "mac-" + id
		if i == 0 && o.firstName != "" {
			name = o.firstName
		}
		n := &node{id: id, sim: sim, name: name, configVersion: o.configVersion, agentVersion: o.agentVersion,
			stats: &nodeReport{}, vms: map[string]*cc.FullVmInfo{}}
		nodes[i] = n
		sim.rep.PerNode[id] = n.stats
		// Reports spread over the period rather than all at once.
		start := time.Duration(rand.Int63n(int64(o.period)))
		wg.Add(1)
		go func() { defer wg.Done(); n.runReports(ctx, start) }()
		// A node named like the controller's queue must not take from it.
		if o.answer && id != "controller" {
			for _, queue := range []string{id, id + "-cancellation"} {
				queue := queue
				wg.Add(1)
				go func() { defer wg.Done(); n.runQueue(ctx, queue) }()
			}
			wg.Add(1)
			go func() { defer wg.Done(); n.runStarts(ctx) }()
		}
	}
	wg.Wait()

	sim.rep.Seconds = time.Since(sim.started).Seconds()
	for _, n := range nodes {
		n.mu.Lock()
		n.stats.ConfigVersion = n.configVersion
		n.stats.AgentVersion = n.agentVersion
		for _, t := range n.templates {
			n.stats.Templates = append(n.stats.Templates, t.ID)
		}
		sort.Strings(n.stats.Templates)
		for uuid := range n.vms {
			n.stats.VMs = append(n.stats.VMs, uuid)
		}
		sort.Strings(n.stats.VMs)
		n.mu.Unlock()
	}
	out, err := json.MarshalIndent(sim.rep, "", "  ")
	if err != nil {
		fmt.Fprintln(os.Stderr, "node-sim:", err)
		os.Exit(1)
	}
	if o.report == "-" {
		os.Stdout.Write(append(out, '\n'))
	} else if err := os.WriteFile(o.report, append(out, '\n'), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, "node-sim:", err)
		os.Exit(1)
	}
}
