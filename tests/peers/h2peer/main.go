// h2peer: Go's own HTTP client against our TLS listeners. Go negotiates
// HTTP/2 by itself when the server offers it; -h1 keeps it to HTTP/1.1.
//
//	h2peer -ca CA.pem [-h1] [-H "Name: value"]... fetch METHOD URL [-]
//	    with "-", the request body is read from stdin;
//	    writes the answer's body to stdout; its protocol and status to stderr
//	h2peer -ca CA.pem reset BASE
//	    on one connection: a long poll "a" and a long poll "c"; "a" is
//	    cancelled (RST_STREAM), then BASE/check tells what the server saw
//	    and releases "c"
//	h2peer -ca CA.pem stall BASE
//	    opens BASE/stream without reading it, reports how far the server's
//	    handler got meanwhile (BASE/progress), then reads it all
//	h2peer -ca CA.pem idle BASE MILLISECONDS
//	    asks BASE/addr twice, pausing between
//	h2peer -ca CA.pem trickle URL MILLISECONDS
//	    PUTs a body that never ends, a byte every MILLISECONDS; reports the
//	    answer's protocol and status
//	h2peer -ca CA.pem longpolls POLL_A POLL_B POST_B TASK_B MILLISECONDS
//	    on one connection: long polls (POSTs of {"timeout":...}) at POLL_A and
//	    POLL_B; POLL_A is cancelled after the pause, and after another pause
//	    TASK_B is posted at POST_B; reports what POLL_B received
//
// Every result is one JSON object on stdout (fetch aside).
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"strings"
	"time"
)

type headerList []string

func (h *headerList) String() string     { return strings.Join(*h, ", ") }
func (h *headerList) Set(v string) error { *h = append(*h, v); return nil }

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func newClient(caFile string, h1 bool) *http.Client {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		fail("reading the CA: %v", err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		fail("no certificate in %s", caFile)
	}
	transport := &http.Transport{
		TLSClientConfig:   &tls.Config{RootCAs: pool},
		ForceAttemptHTTP2: !h1,
		Proxy:             nil,
	}
	if h1 {
		transport.TLSNextProto = map[string]func(string, *tls.Conn) http.RoundTripper{}
	}
	return &http.Client{Transport: transport, Timeout: 60 * time.Second}
}

func get(client *http.Client, ctx context.Context, url string) *http.Response {
	req, err := http.NewRequestWithContext(ctx, "GET", url, nil)
	if err != nil {
		fail("%v", err)
	}
	resp, err := client.Do(req)
	if err != nil {
		fail("GET %s: %v", url, err)
	}
	return resp
}

func readAll(resp *http.Response) string {
	defer resp.Body.Close()
	b, err := io.ReadAll(resp.Body)
	if err != nil {
		fail("reading %s: %v", resp.Request.URL, err)
	}
	return string(b)
}

func emit(v interface{}) {
	out, _ := json.Marshal(v)
	fmt.Println(string(out))
}

func main() {
	caFile := flag.String("ca", "", "CA certificate (PEM)")
	h1 := flag.Bool("h1", false, "HTTP/1.1 only")
	var headers headerList
	flag.Var(&headers, "H", "request header field")
	flag.Parse()
	args := flag.Args()
	if len(args) < 2 {
		fail("usage: h2peer -ca CA [-h1] fetch|reset|stall|idle ...")
	}
	client := newClient(*caFile, *h1)
	switch args[0] {
	case "fetch":
		var body io.Reader
		if len(args) > 3 && args[3] == "-" {
			in, err := io.ReadAll(os.Stdin)
			if err != nil {
				fail("reading the body: %v", err)
			}
			body = bytes.NewReader(in)
		}
		req, err := http.NewRequest(args[1], args[2], body)
		if err != nil {
			fail("%v", err)
		}
		for _, h := range headers {
			name, value, _ := strings.Cut(h, ":")
			req.Header.Add(strings.TrimSpace(name), strings.TrimSpace(value))
		}
		resp, err := client.Do(req)
		if err != nil {
			fail("%s %s: %v", args[1], args[2], err)
		}
		b := readAll(resp)
		fmt.Fprintf(os.Stderr, "%s %d\n", resp.Proto, resp.StatusCode)
		os.Stdout.WriteString(b)
	case "reset":
		base := args[1]
		ctxA, cancelA := context.WithCancel(context.Background())
		respA := get(client, ctxA, base+"/poll?name=a")
		respC := get(client, context.Background(), base+"/poll?name=c")
		cancelA()
		_, errA := io.ReadAll(respA.Body)
		check := get(client, context.Background(), base+"/check")
		checkBody := readAll(check)
		emit(map[string]interface{}{
			"protos":  []string{respA.Proto, respC.Proto, check.Proto},
			"a_error": fmt.Sprint(errA),
			"check":   checkBody,
			"c":       readAll(respC),
		})
	case "stall":
		base := args[1]
		resp := get(client, context.Background(), base+"/stream")
		last, same := "", 0
		for i := 0; i < 100 && same < 4; i++ {
			time.Sleep(50 * time.Millisecond)
			p := readAll(get(client, context.Background(), base+"/progress"))
			if p == last {
				same++
			} else {
				last, same = p, 0
			}
		}
		stalled, _ := strconv.Atoi(last)
		b := readAll(resp)
		emit(map[string]interface{}{"proto": resp.Proto, "stalled_at": stalled, "read": len(b),
			"pattern_ok": b == strings.Repeat("0123456789abcdef", len(b)/16)})
	case "idle":
		base := args[1]
		pause, _ := strconv.Atoi(args[2])
		first := get(client, context.Background(), base+"/addr")
		a := readAll(first)
		time.Sleep(time.Duration(pause) * time.Millisecond)
		b := readAll(get(client, context.Background(), base+"/addr"))
		emit(map[string]interface{}{"proto": first.Proto, "first": a, "second": b})
	case "trickle":
		pause, _ := strconv.Atoi(args[2])
		body, feed := io.Pipe()
		go func() {
			for {
				if _, err := feed.Write([]byte("a")); err != nil {
					return
				}
				time.Sleep(time.Duration(pause) * time.Millisecond)
			}
		}()
		req, err := http.NewRequest("PUT", args[1], body)
		if err != nil {
			fail("%v", err)
		}
		resp, err := client.Do(req)
		if err != nil {
			fail("PUT %s: %v", args[1], err)
		}
		feed.Close()
		answer := readAll(resp)
		emit(map[string]interface{}{"proto": resp.Proto, "status": resp.StatusCode, "body": answer})
	case "longpolls":
		if len(args) < 6 {
			fail("longpolls needs 5 arguments")
		}
		pause, _ := strconv.Atoi(args[5])
		post := func(ctx context.Context, url, body string) (*http.Response, error) {
			req, err := http.NewRequestWithContext(ctx, "POST", url, strings.NewReader(body))
			if err != nil {
				fail("%v", err)
			}
			return client.Do(req)
		}
		// Opens the connection first, so both polls share it.
		readAll(get(client, context.Background(), args[1][:strings.Index(args[1], "/queue/")]+"/queue/v1/status"))
		ctxA, cancelA := context.WithCancel(context.Background())
		errA := make(chan error, 1)
		go func() {
			resp, err := post(ctxA, args[1], `{"timeout":30000000000}`)
			if err == nil {
				_, err = io.ReadAll(resp.Body)
			}
			errA <- err
		}()
		answerB := make(chan string, 1)
		go func() {
			resp, err := post(context.Background(), args[2], `{"timeout":30000000000}`)
			if err != nil {
				answerB <- "error: " + err.Error()
				return
			}
			answerB <- resp.Proto + " " + readAll(resp)
		}()
		time.Sleep(time.Duration(pause) * time.Millisecond)
		cancelA()
		a := <-errA
		time.Sleep(time.Duration(pause) * time.Millisecond)
		resp, err := post(context.Background(), args[3], args[4])
		if err != nil {
			fail("posting a task: %v", err)
		}
		readAll(resp)
		emit(map[string]interface{}{"a_error": fmt.Sprint(a), "b": <-answerB})
	default:
		fail("unknown command %q", args[0])
	}
}
