// bcryptpeer answers with what Go's golang.org/x/crypto/bcrypt makes of each
// input, for the C++ tests of the password hashes. It is built in GOPATH mode
// against the library's source as Debian ships it.
//
// Usage: bcryptpeer hash|compare. Protocol as gopeer's: every stdin line is
// the standard Base64 of one input; every stdout line is "ok <base64>" or
// "err <base64 error text>".
//   hash:    the password → its hash at cost 4
//   compare: "<hash>\n<password>" → "match", or CompareHashAndPassword's error
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"fmt"
	"os"

	"golang.org/x/crypto/bcrypt"
)

func main() {
	if len(os.Args) != 2 || (os.Args[1] != "hash" && os.Args[1] != "compare") {
		fmt.Fprintln(os.Stderr, "usage: bcryptpeer hash|compare")
		os.Exit(2)
	}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		raw, err := base64.StdEncoding.DecodeString(in.Text())
		if err != nil {
			fmt.Fprintf(os.Stderr, "bad input line: %v\n", err)
			os.Exit(2)
		}
		var result []byte
		if os.Args[1] == "hash" {
			result, err = bcrypt.GenerateFromPassword(raw, 4)
		} else {
			hash, password, _ := bytes.Cut(raw, []byte("\n"))
			if err = bcrypt.CompareHashAndPassword(hash, password); err == nil {
				result = []byte("match")
			}
		}
		if err != nil {
			fmt.Fprintf(out, "err %s\n", base64.StdEncoding.EncodeToString([]byte(err.Error())))
		} else {
			fmt.Fprintf(out, "ok %s\n", base64.StdEncoding.EncodeToString(result))
		}
	}
	if err := in.Err(); err != nil {
		fmt.Fprintf(os.Stderr, "reading input: %v\n", err)
		os.Exit(2)
	}
}
