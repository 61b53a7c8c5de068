package main

import (
	"fmt"
	"net/url"
	"strings"
)

func init() {
	// A URL-list flag value: split at every ",", each part parsed with
	// url.Parse; one line per URL, "scheme|host|path|String()", or the first
	// parse error.
	register("etcdrunner-urls", func(in []byte) ([]byte, error) {
		var lines []string
		for _, part := range strings.Split(string(in), ",") {
			u, err := url.Parse(part)
			if err != nil {
				return nil, err
			}
			lines = append(lines, fmt.Sprintf("%s|%s|%s|%s", u.Scheme, u.Host, u.Path, u.String()))
		}
		return []byte(strings.Join(lines, "\n")), nil
	})
}
