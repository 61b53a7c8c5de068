package main

// Go's net/http and net/url as the reference for the HTTP layer: header key
// canonical forms, query parsing and escaping, path cleaning, request targets,
// content sniffing, redirects and the static file server.

import (
	"encoding/json"
	"fmt"
	"net/http"
	"net/http/httptest"
	"net/textproto"
	"net/url"
	"path"
	"sort"
	"strings"
	"testing/fstest"
)

// httpAnswer writes a recorded response as "status\nKey: value\n...\n\nbody".
func httpAnswer(rec *httptest.ResponseRecorder) []byte {
	res := rec.Result()
	var b strings.Builder
	fmt.Fprintf(&b, "%d\n", res.StatusCode)
	keys := make([]string, 0, len(res.Header))
	for k := range res.Header {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	for _, k := range keys {
		for _, v := range res.Header[k] {
			fmt.Fprintf(&b, "%s: %s\n", k, v)
		}
	}
	b.WriteString("\n")
	b.Write(rec.Body.Bytes())
	return []byte(b.String())
}

type httpRequestInput struct {
	Method string            `json:"method"`
	Target string            `json:"target"`
	Header map[string]string `json:"header"`
	Files  map[string]string `json:"files"`
	// For redirects: the Location argument and status.
	Location string `json:"location"`
	Code     int    `json:"code"`
}

func newRecordedRequest(in []byte) (*httpRequestInput, *http.Request, error) {
	var req httpRequestInput
	if err := json.Unmarshal(in, &req); err != nil {
		return nil, nil, err
	}
	r := httptest.NewRequest(req.Method, req.Target, nil)
	for k, v := range req.Header {
		r.Header.Set(k, v)
	}
	return &req, r, nil
}

func init() {
	register("http.canonical-key", func(in []byte) ([]byte, error) {
		return []byte(textproto.CanonicalMIMEHeaderKey(string(in))), nil
	})
	register("http.sniff", func(in []byte) ([]byte, error) {
		return []byte(http.DetectContentType(in)), nil
	})
	register("http.clean-path", func(in []byte) ([]byte, error) {
		return []byte(path.Clean(string(in))), nil
	})
	register("http.query-escape", func(in []byte) ([]byte, error) {
		return []byte(url.QueryEscape(string(in))), nil
	})
	register("http.path-escape", func(in []byte) ([]byte, error) {
		return []byte(url.PathEscape(string(in))), nil
	})
	// The parsed pairs, encoded again, then the error text if any.
	register("http.parse-query", func(in []byte) ([]byte, error) {
		values, err := url.ParseQuery(string(in))
		out := values.Encode()
		if err != nil {
			out += "\n" + err.Error()
		}
		return []byte(out), nil
	})
	// path, raw path, raw query, scheme, host, URL.String(), one per line.
	register("http.request-uri", func(in []byte) ([]byte, error) {
		u, err := url.ParseRequestURI(string(in))
		if err != nil {
			return nil, err
		}
		return []byte(strings.Join([]string{u.Path, u.RawPath, u.RawQuery, u.Scheme, u.Host, u.String()}, "\n")), nil
	})
	register("http.redirect", func(in []byte) ([]byte, error) {
		req, r, err := newRecordedRequest(in)
		if err != nil {
			return nil, err
		}
		rec := httptest.NewRecorder()
		http.Redirect(rec, r, req.Location, req.Code)
		return httpAnswer(rec), nil
	})
	register("http.fileserver", func(in []byte) ([]byte, error) {
		req, r, err := newRecordedRequest(in)
		if err != nil {
			return nil, err
		}
		files := fstest.MapFS{}
		for name, content := range req.Files {
			files[name] = &fstest.MapFile{Data: []byte(content)}
		}
		rec := httptest.NewRecorder()
		http.FileServer(http.FS(files)).ServeHTTP(rec, r)
		return httpAnswer(rec), nil
	})
}
