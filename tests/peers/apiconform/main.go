// apiconform checks a running controller's REST API from the outside: every
// named route is refused without its permission and served with only that
// permission, routes without a name are never refused for want of one, every
// path answers the CORS preflight with its methods, other methods get 405,
// and the answers carry the content type, the caching header and the refusal
// texts callers rely on.
//
// It logs in with the root token and acts as chosen users through the
// X-Auth-User and X-Auth-Group headers, after making one permission group per
// route name (and one without permissions) through the permission
// administration routes.
//
// Usage: apiconform -url http://127.0.0.1:8080 -token <root token> [-whole-program]
//
// It prints one line per failed check and exits 1 when any failed.
package main

import (
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"sort"
	"strings"
	"time"
)

// route is one handler route of the table, with a request that reaches its
// handler and what a permitted caller gets back.
type route struct {
	method string
	path   string // below /api
	name   string // "" for a route that needs no permission
	target string // path and query sent; path when empty
	body   string
	// status a permitted caller gets; 0 for any status but 403
	status int
	// whether that answer carries Cache-Control: no-store
	noStore bool
	// a proxy: the content type is the registry's
	proxy bool
	// the permitted call changes what other rows rely on (an upgrading node
	// takes no template), so it runs after the others
	disturbs bool
}

// The route table of the REST API, in registration order.
var routes = []route{
	{method: "GET", path: "/v1/status", status: 200, noStore: true},
	{method: "GET", path: "/v1/vm", name: "list_vms", status: 200, noStore: true},
	{method: "POST", path: "/v1/vm", name: "start_vm", body: `{"vmid":"t1"}`, status: 200, noStore: true},
	{method: "PUT", path: "/v1/vm", name: "update_vm", target: "/v1/vm?id={instance}", body: `{"name":"renamed"}`, status: 200},
	{method: "DELETE", path: "/v1/vm", name: "terminate_vm", body: `{"id":"nope"}`, status: 200},
	{method: "GET", path: "/v1/vlan", name: "list_vlans", status: 200},
	{method: "POST", path: "/v1/image", name: "save_image", body: `{"id":"{savedInstance}","new_template_name":"saved"}`, status: 200},
	{method: "GET", path: "/v1/image", name: "list_images", status: 200},
	{method: "GET", path: "/v1/node", name: "list_nodes", status: 200, noStore: true},
	{method: "DELETE", path: "/v1/node", name: "delete_node", body: `{"node_id":"nope"}`, status: 500},
	{method: "POST", path: "/v1/node/config", name: "change_node_config", body: `{"node_id":"n1","max_vm_count":2}`, status: 200, noStore: true},
	{method: "POST", path: "/v1/node/group", name: "add_node_to_group", body: `{"group_ids":[],"node_ids":["n1"]}`, status: 200, noStore: true},
	{method: "DELETE", path: "/v1/node/group", name: "remove_group_from_node", body: `{"group_ids":["{nodeGroup}"],"node_ids":["n1"]}`, status: 200},
	{method: "PUT", path: "/v1/node/update", status: 200, disturbs: true},
	{method: "POST", path: "/v1/group", name: "create_group", body: `{"name":"builders"}`, status: 200},
	{method: "GET", path: "/v1/group", name: "get_groups", status: 200},
	{method: "DELETE", path: "/v1/group", name: "delete_group", target: "/v1/group?id=nope", status: 200},
	{method: "PUT", path: "/v1/group", name: "update_group", target: "/v1/group?id=nope", body: `{"name":"x"}`, status: 400},
	{method: "DELETE", path: "/v1/registry/vm/remove", name: "registry_vm_remove", target: "/v1/registry/vm/remove?id=t1", status: 200},
	{method: "GET", path: "/v1/registry/vm", name: "registry_list", status: 200, noStore: true},
	{method: "DELETE", path: "/v1/registry/vm", name: "registry_delete", target: "/v1/registry/vm?id=t2", status: 200, noStore: true},
	{method: "DELETE", path: "/v1/registry/revert", target: "/v1/registry/revert?id=t1", status: 200, proxy: true},
	{method: "POST", path: "/v1/registry/vm/distribute", name: "registry_distribute", body: `{"template_id":"t1"}`, status: 200, noStore: true},
	{method: "GET", path: "/v1/registry/vm/distribute", name: "registry_distribute_status", status: 200},
	{method: "DELETE", path: "/v1/registry/vm/distribute", name: "registry_distribute_cancel", target: "/v1/registry/vm/distribute?id=nope", status: 404},
	{method: "GET", path: "/v1/registry/disk", name: "get_registry_disk_info", status: 200, noStore: true},
	{method: "POST", path: "/v1/config", name: "change_config", body: `{"Foo":"bar"}`, status: 200},
	{method: "GET", path: "/v1/config", name: "get_config", status: 200},
	{method: "GET", path: "/v1/registry/files", name: "get_registry_files", target: "/v1/registry/files/logs", status: 200, proxy: true},
	{method: "GET", path: "/v1/registry/log", name: "view_logs", target: "/v1/registry/log/archive?name=a", status: 200, proxy: true},
	{method: "GET", path: "/v1/userinfo", status: 200},
	{method: "GET", path: "/v1/usb", name: "list_usb_devices", status: 200},
	{method: "GET", path: "/v1/stats", name: "get_stats", status: 200},
	{method: "GET", path: "/v1/macaddr", name: "mac_address", target: "/v1/macaddr?count=1", status: 200},
	{method: "PUT", path: "/v1/macaddr", name: "mac_address", status: 200},
	{method: "DELETE", path: "/v1/macaddr", name: "mac_address", status: 200},
	{method: "GET", path: "/v1/registry/apikey", name: "get_api_key", noStore: true},
	{method: "DELETE", path: "/v1/registry/apikey", name: "delete_api_key", target: "/v1/registry/apikey?id=k0", noStore: true},
	{method: "POST", path: "/v1/registry/apikey", name: "create_api_key", body: `{"id":"k1","ttl":60,"groups":["devs"],"publicKey":"PK"}`, noStore: true},
	{method: "PUT", path: "/v1/registry/apikey", name: "update_api_key", body: `{"id":"k1","ttl":30}`, noStore: true},
	{method: "GET", path: "/v1/registry/permission/group", name: "view_prmission_groups", status: 200},
	{method: "POST", path: "/v1/registry/permission/group", name: "update_permission_groups", body: `{"name":"ops","permissions":[]}`, status: 200},
	{method: "DELETE", path: "/v1/registry/permission/group", name: "delete_permission_groups", target: "/v1/registry/permission/group?id=ops", status: 200},
	{method: "GET", path: "/v1/registry/permission/resources/permissions", name: "view_resource_permissions", status: 200},
	{method: "GET", path: "/v1/registry/permission/group/{groupName}/resources", name: "view_permission_group_resources", target: "/v1/registry/permission/group/devs/resources", status: 200},
	{method: "POST", path: "/v1/registry/permission/group/{groupName}/resources", name: "update_permission_group_resources", target: "/v1/registry/permission/group/devs/resources", body: `[]`, status: 200},
	{method: "GET", path: "/v1/registry/permission", name: "view_permissions", status: 200},
	{method: "POST", path: "/v1/rpc/vm/restart", name: "restart_vm", body: `{"instance_id":"{instance}"}`, status: 200, noStore: true},
}

// refusal is a request whose refusal text callers rely on.
type refusal struct {
	method, target, body string
	status               int
	message              string
	// the caller: "" for the root token alone (the super user), else a user
	// of the group of that name
	group string
}

var refusals = []refusal{
	{"GET", "/v1/vm?id=nope", "", 404, `instance "nope" not found`, ""},
	{"POST", "/v1/vm", "", 400, "EOF", ""},
	{"POST", "/v1/vm", `{}`, 400, "missing required argument: vmid", ""},
	{"POST", "/v1/vm", `{"vmid":"t1","startup_script":"!"}`, 400, "startup script is not valid base64: illegal base64 data at input byte 0", ""},
	{"POST", "/v1/vm", `{"vmid":"t1","video_controller":"VGA"}`, 400, "video controller parameter value vga is invalid", ""},
	{"PUT", "/v1/vm", `{}`, 400, "missing required argument: id", ""},
	{"PUT", "/v1/vm?id=nope", `{}`, 404, "instance nope not found", ""},
	{"PUT", "/v1/vm?id={instance}", `{`, 400, "failed to parse json: unexpected EOF", ""},
	{"DELETE", "/v1/vm", "", 400, "no input", ""},
	{"DELETE", "/v1/vm?fail=true", `{"id":"nope"}`, 404, `instance "nope" not found`, ""},
	{"GET", "/v1/node?id=nope", "", 404, `node "nope" not found`, ""},
	{"POST", "/v1/node/group", `{"group_ids":[],"node_ids":["a","b"]}`, 400, "can only assign groups to a single node", ""},
	{"DELETE", "/v1/node/group", `{"group_ids":[],"node_ids":["n1"]}`, 400, "missing required argument: group ids", ""},
	{"DELETE", "/v1/group", "", 400, "missing required argument: group id", ""},
	{"GET", "/v1/registry/vm/distribute?id=nope", "", 400, "distribute request not found", ""},
	{"DELETE", "/v1/registry/vm/distribute", "", 400, "missing required argument: id", ""},
	{"POST", "/v1/registry/vm/distribute", `{}`, 400, "missing required argument: template_id", ""},
	{"DELETE", "/v1/registry/vm/remove", "", 400, "missing required argument: id", ""},
	{"POST", "/v1/image", `{"id":"{instance}"}`, 400, "missing required argument: new_template_name / target_vm_id", ""},
	{"GET", "/v1/registry/permission/group/%20/resources", "", 400, "invalid group name", ""},
	{"GET", "/v1/macaddr", "", 400, "Must supply limit between 1 and 500", ""},
	{"GET", "/v1/macaddr?limit=501", "", 400, "Server accepts limit between 1 and 500", ""},
	{"POST", "/v1/rpc/vm/restart", `{"instance_id":"nope"}`, 404, "instance nope not found", ""},
	{"POST", "/v1/config", `{"a/b":"x"}`, 400, `invalid setting name "a/b"`, ""},
	{"POST", "/v1/config", `{"EventLogUrl":"ftp://collector"}`, 400, `invalid value "ftp://collector" for EventLogUrl: an absolute http or https URL without user information is required`, ""},
	{"POST", "/v1/config", `{"LocalRegistryAddress":"http://elsewhere:5000"}`, 403, "Forbidden", "only_change_config"},
}

type checker struct {
	base         string
	token        string
	wholeProgram bool
	client       *http.Client
	failures     int
	// the records the requests name: "{instance}", "{savedInstance}" and
	// "{nodeGroup}" in a target or body stand for their ids
	names *strings.Replacer
}

func (c *checker) fail(format string, args ...interface{}) {
	c.failures++
	fmt.Printf("FAIL "+format+"\n", args...)
}

type answer struct {
	status int
	header http.Header
	body   []byte
}

func (a answer) message() string {
	var envelope struct {
		Message string `json:"message"`
	}
	_ = json.Unmarshal(a.body, &envelope)
	return envelope.Message
}

// do sends a request as root acting as a user of group (none when empty);
// with noAuth it carries no credentials.
func (c *checker) do(method, target, body, user, group string, noAuth bool) (answer, error) {
	var reader io.Reader
	if body != "" {
		reader = strings.NewReader(c.names.Replace(body))
	}
	req, err := http.NewRequest(method, c.base+c.names.Replace(target), reader)
	if err != nil {
		return answer{}, err
	}
	if !noAuth {
		req.SetBasicAuth("root", c.token)
		if user != "" {
			req.Header.Set("X-Auth-User", user)
			req.Header.Set("X-Auth-Group", group)
		}
	}
	if body != "" {
		req.Header.Set("Content-Type", "application/json")
	}
	resp, err := c.client.Do(req)
	if err != nil {
		return answer{}, err
	}
	defer resp.Body.Close()
	data, err := io.ReadAll(resp.Body)
	return answer{resp.StatusCode, resp.Header, data}, err
}

func groupFor(name string) string { return "only_" + name }

// makeRecords makes, as the super user, the node group the membership rows
// name and, against the whole program, the instances the instance rows name
// (one to save and one for the rest, as an instance being saved cannot be
// restarted): starts of template "t1" that node agents take to "Started".
// Against the API alone the core already holds instance "i1".
func (c *checker) makeRecords() bool {
	instance, saved := "i1", "i1"
	if c.wholeProgram {
		var ok bool
		if instance, ok = c.startInstance(); !ok {
			return false
		}
		if saved, ok = c.startInstance(); !ok {
			return false
		}
	}
	a, err := c.do("POST", "/api/v1/group", `{"name":"conformance"}`, "", "", false)
	var created struct {
		Body struct {
			ID string `json:"id"`
		} `json:"body"`
	}
	if err != nil || a.status != 200 || json.Unmarshal(a.body, &created) != nil || created.Body.ID == "" {
		c.fail("creating a node group: %v %d %s", err, a.status, a.body)
		return false
	}
	c.names = strings.NewReplacer("{instance}", instance, "{savedInstance}", saved, "{nodeGroup}", created.Body.ID)
	return true
}

// startInstance starts an instance of "t1" and waits (bounded) until it is
// "Started"; its id.
func (c *checker) startInstance() (string, bool) {
	a, err := c.do("POST", "/api/v1/vm", `{"vmid":"t1"}`, "", "", false)
	var started struct {
		Body []string `json:"body"`
	}
	if err != nil || a.status != 200 || json.Unmarshal(a.body, &started) != nil || len(started.Body) != 1 {
		c.fail("starting an instance: %v %d %s", err, a.status, a.body)
		return "", false
	}
	id := started.Body[0]
	var shown struct {
		Body struct {
			State string `json:"instance_state"`
		} `json:"body"`
	}
	for deadline := time.Now().Add(30 * time.Second); time.Now().Before(deadline); time.Sleep(200 * time.Millisecond) {
		a, err = c.do("GET", "/api/v1/vm?id="+id, "", "", "", false)
		if err == nil && a.status == 200 && json.Unmarshal(a.body, &shown) == nil && shown.Body.State == "Started" {
			return id, true
		}
	}
	c.fail("instance %s did not reach \"Started\": %v %d %s", id, err, a.status, a.body)
	return "", false
}

// makeGroups makes the permission group "nothing" without permissions and
// one group per route name holding just that name.
func (c *checker) makeGroups() bool {
	groups := map[string][]string{"nothing": {}}
	for _, r := range routes {
		if r.name != "" {
			groups[groupFor(r.name)] = []string{r.name}
		}
	}
	for name, permissions := range groups {
		body, _ := json.Marshal(map[string]interface{}{"name": name, "permissions": permissions})
		a, err := c.do("POST", "/admin/v1/api/permission/group", string(body), "", "", false)
		if err != nil || a.status != 200 {
			c.fail("creating permission group %s: %v %d %s", name, err, a.status, a.body)
			return false
		}
	}
	return true
}

func (r route) sent() string {
	if r.target != "" {
		return "/api" + r.target
	}
	return "/api" + r.path
}

// checkPermissions calls every route without permissions and then with
// only its own; the rows that disturb others come last.
func (c *checker) checkPermissions() {
	for _, disturbing := range []bool{false, true} {
		for _, r := range routes {
			if r.disturbs == disturbing {
				c.checkWithout(r)
			}
		}
		for _, r := range routes {
			if r.disturbs == disturbing {
				c.checkWithOnlyItsOwn(r)
			}
		}
	}
}

func (c *checker) checkWithout(r route) {
	a, err := c.do(r.method, r.sent(), r.body, "nobody", "nothing", false)
	if err != nil {
		c.fail("%s %s: %v", r.method, r.sent(), err)
		return
	}
	if r.name == "" {
		if a.status == 403 {
			c.fail("%s %s needs no permission, yet a caller without any got 403: %s", r.method, r.sent(), a.body)
		}
		return
	}
	if a.status != 403 || a.message() != "Forbidden" {
		c.fail("%s %s without %q: want 403 Forbidden, got %d %s", r.method, r.sent(), r.name, a.status, a.body)
	}
}

func (c *checker) checkWithOnlyItsOwn(r route) {
	group := "nothing"
	if r.name != "" {
		group = groupFor(r.name)
	}
	a, err := c.do(r.method, r.sent(), r.body, "holder", group, false)
	if err != nil {
		c.fail("%s %s: %v", r.method, r.sent(), err)
		return
	}
	c.checkAnswer(r, a)
}

// checkAnswer checks what a permitted caller got.
func (c *checker) checkAnswer(r route, a answer) {
	what := fmt.Sprintf("%s %s with only %q", r.method, r.sent(), r.name)
	if a.status == 403 {
		c.fail("%s: refused: %s", what, a.body)
		return
	}
	if r.status != 0 && a.status != r.status {
		c.fail("%s: status %d, want %d: %s", what, a.status, r.status, a.body)
	}
	if got := a.header.Get("Content-Type"); !r.proxy && got != "application/json" {
		c.fail("%s: Content-Type %q, want application/json", what, got)
	}
	noStore := a.header.Get("Cache-Control") == "no-store"
	if noStore != r.noStore {
		c.fail("%s: Cache-Control %q, want no-store: %v", what, a.header.Get("Cache-Control"), r.noStore)
	}
	if a.status == 500 && a.message() != "Internal server error" {
		c.fail("%s: a 500 must say only \"Internal server error\": %s", what, a.body)
	}
	if !r.proxy {
		var envelope map[string]interface{}
		if err := json.Unmarshal(a.body, &envelope); err != nil {
			c.fail("%s: the answer is not the JSON envelope: %v: %s", what, err, a.body)
		} else if _, ok := envelope["message"]; !ok {
			c.fail("%s: the envelope has no message: %s", what, a.body)
		}
	}
}

// paths gives each path's methods in the order preflight answers list them.
func paths() ([]string, map[string][]string) {
	var order []string
	methods := map[string][]string{}
	for _, r := range routes {
		if _, seen := methods[r.path]; !seen {
			order = append(order, r.path)
		}
		methods[r.path] = append(methods[r.path], r.method)
	}
	rank := map[string]int{"GET": 0, "POST": 1, "PUT": 2, "DELETE": 3}
	for _, m := range methods {
		sort.SliceStable(m, func(i, j int) bool { return rank[m[i]] < rank[m[j]] })
	}
	return order, methods
}

func concrete(path string) string { return strings.ReplaceAll(path, "{groupName}", "Devs") }

func (c *checker) checkPreflightAndMethods() {
	order, methods := paths()
	for _, path := range order {
		target := "/api" + concrete(path)
		a, err := c.do("OPTIONS", target, "", "", "", true)
		if err != nil {
			c.fail("OPTIONS %s: %v", target, err)
			continue
		}
		want := "OPTIONS, " + strings.Join(methods[path], ", ")
		if a.status != 200 || len(a.body) != 0 || a.header.Get("Access-Control-Allow-Methods") != want {
			c.fail("OPTIONS %s without credentials: want 200, no body and methods %q; got %d %q %q", target, want, a.status,
				a.header.Get("Access-Control-Allow-Methods"), a.body)
		}
		if got := a.header.Get("Access-Control-Allow-Headers"); got != "Origin, X-Requested-With, Content-Type, Accept, Authorization" {
			c.fail("OPTIONS %s: Access-Control-Allow-Headers %q", target, got)
		}
		if got := a.header.Get("Access-Control-Request-Headers"); got != "origin, content-type" {
			c.fail("OPTIONS %s: Access-Control-Request-Headers %q", target, got)
		}
		for _, method := range []string{"GET", "POST", "PUT", "DELETE", "PATCH"} {
			if contains(methods[path], method) {
				continue
			}
			a, err := c.do(method, target, "", "", "", false)
			if err != nil {
				c.fail("%s %s: %v", method, target, err)
				continue
			}
			if method == "GET" && c.wholeProgram {
				// The console serves every GET no other route takes.
				if a.status != 404 {
					c.fail("GET %s: want the console's 404, got %d", target, a.status)
				}
				continue
			}
			if a.status != 405 || len(a.body) != 0 || a.header.Get("Content-Type") != "" {
				c.fail("%s %s: want 405 without body or content type, got %d %q %q", method, target, a.status,
					a.header.Get("Content-Type"), a.body)
			}
		}
	}
	a, err := c.do("OPTIONS", "/api/v1/registry/files/logs", "", "", "", true)
	if err != nil || a.status != 405 {
		c.fail("OPTIONS below the files prefix: want 405, got %d %v", a.status, err)
	}
}

func contains(list []string, s string) bool {
	for _, e := range list {
		if e == s {
			return true
		}
	}
	return false
}

func (c *checker) checkRefusals() {
	for _, r := range refusals {
		user := ""
		if r.group != "" {
			user = "someone"
		}
		a, err := c.do(r.method, "/api"+r.target, r.body, user, r.group, false)
		if err != nil {
			c.fail("%s %s: %v", r.method, r.target, err)
			continue
		}
		if a.status != r.status || a.message() != r.message {
			c.fail("%s %s %s: want %d %q, got %d %s", r.method, r.target, r.body, r.status, r.message, a.status, bytes.TrimSpace(a.body))
		}
		if a.header.Get("Content-Type") != "application/json" {
			c.fail("%s %s: Content-Type %q", r.method, r.target, a.header.Get("Content-Type"))
		}
	}
}

// checkWholeProgram checks what only the assembled program answers: the
// console holds every GET path and so every other method.
func (c *checker) checkWholeProgram() {
	a, err := c.do("GET", "/api/v1/nothing-here", "", "", "", false)
	if err != nil || a.status != 404 {
		c.fail("GET of an unknown path under /api: want the console's 404, got %d %v", a.status, err)
	}
	a, err = c.do("POST", "/api/v1/nothing-here", "", "", "", false)
	if err != nil || a.status != 405 {
		c.fail("POST to an unknown path: want 405, got %d %v", a.status, err)
	}
	a, err = c.do("GET", "/api/v1/vm", "", "", "", true)
	if err != nil || a.status != 401 || a.message() != "Authentication Required" {
		c.fail("GET /api/v1/vm without credentials: want 401, got %d %v %s", a.status, err, a.body)
	}
}

func main() {
	base := flag.String("url", "http://127.0.0.1:8080", "the controller's address")
	token := flag.String("token", "", "the root token")
	wholeProgram := flag.Bool("whole-program", false, "also check what only the assembled program answers")
	flag.Parse()
	c := &checker{base: strings.TrimSuffix(*base, "/"), token: *token, wholeProgram: *wholeProgram,
		client: &http.Client{Timeout: 30 * time.Second}, names: strings.NewReplacer()}
	if c.makeRecords() && c.makeGroups() {
		c.checkPermissions()
	}
	c.checkPreflightAndMethods()
	c.checkRefusals()
	if *wholeProgram {
		c.checkWholeProgram()
	}
	named := 0
	for _, r := range routes {
		if r.name != "" {
			named++
		}
	}
	fmt.Printf("%d routes (%d named), %d refusal texts checked; %d failures\n", len(routes), named, len(refusals), c.failures)
	if c.failures > 0 {
		os.Exit(1)
	}
}
