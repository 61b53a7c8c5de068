package main

// Go's net/http cookies: how a request's "Cookie" fields are read and how a
// "Set-Cookie" value is written.

import (
	"encoding/json"
	"net/http"
	"strings"
)

type cookieInput struct {
	Name     string `json:"name"`
	Value    string `json:"value"`
	Path     string `json:"path"`
	MaxAge   int    `json:"max_age"`
	HttpOnly bool   `json:"http_only"`
	Secure   bool   `json:"secure"`
	SameSite string `json:"same_site"` // "", "lax", "strict" or "none"
}

func init() {
	// "<filter>\n<Cookie field>\n<Cookie field>...": the cookies read, as a
	// JSON array of [name, value]; with a filter, Request.Cookie's answer
	// for it (the error when absent).
	register("http.read-cookies", func(in []byte) ([]byte, error) {
		lines := strings.Split(string(in), "\n")
		r, _ := http.NewRequest("GET", "http://example.com/", nil)
		for _, field := range lines[1:] {
			r.Header.Add("Cookie", field)
		}
		if lines[0] != "" {
			c, err := r.Cookie(lines[0])
			if err != nil {
				return nil, err
			}
			return json.Marshal([][2]string{{c.Name, c.Value}})
		}
		out := [][2]string{}
		for _, c := range r.Cookies() {
			out = append(out, [2]string{c.Name, c.Value})
		}
		return json.Marshal(out)
	})
	// A JSON cookieInput: Cookie.String() of it.
	register("http.cookie-string", func(in []byte) ([]byte, error) {
		var c cookieInput
		if err := json.Unmarshal(in, &c); err != nil {
			return nil, err
		}
		cookie := http.Cookie{Name: c.Name, Value: c.Value, Path: c.Path, MaxAge: c.MaxAge, HttpOnly: c.HttpOnly, Secure: c.Secure}
		switch c.SameSite {
		case "lax":
			cookie.SameSite = http.SameSiteLaxMode
		case "strict":
			cookie.SameSite = http.SameSiteStrictMode
		case "none":
			cookie.SameSite = http.SameSiteNoneMode
		}
		return []byte(cookie.String()), nil
	})
	// An Authorization value: what Request.BasicAuth reads from it, as
	// "<user>\x00<password>" ("" and an error when it reads nothing).
	register("http.basic-auth", func(in []byte) ([]byte, error) {
		r, _ := http.NewRequest("GET", "http://example.com/", nil)
		r.Header.Set("Authorization", string(in))
		user, password, ok := r.BasicAuth()
		if !ok {
			return nil, errNoBasicAuth
		}
		return []byte(user + "\x00" + password), nil
	})
}

type noBasicAuth struct{}

func (noBasicAuth) Error() string { return "no basic credentials" }

var errNoBasicAuth error = noBasicAuth{}
