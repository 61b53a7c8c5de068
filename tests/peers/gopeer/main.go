// gopeer answers questions about Go's own formats for the C++ tests.
//
// Usage: gopeer <command>. Every stdin line is one case, the standard Base64 of
// its input; every stdout line answers one case in order: "ok <base64 output>"
// or "err <base64 error text>".
package main

import (
	"bufio"
	"encoding/base64"
	"fmt"
	"os"
	"sort"
)

type handler func(input []byte) ([]byte, error)

var commands = map[string]handler{}

// register makes a command available; each topic's file registers its own.
func register(name string, h handler) {
	if _, dup := commands[name]; dup {
		panic("duplicate command " + name)
	}
	commands[name] = h
}

func init() {
	register("echo", func(in []byte) ([]byte, error) { return in, nil })
	register("fail", func(in []byte) ([]byte, error) { return nil, fmt.Errorf("failed on %q", in) })
}

func main() {
	if len(os.Args) != 2 || commands[os.Args[1]] == nil {
		names := make([]string, 0, len(commands))
		for n := range commands {
			names = append(names, n)
		}
		sort.Strings(names)
		fmt.Fprintf(os.Stderr, "usage: gopeer <command>; commands: %v\n", names)
		os.Exit(2)
	}
	h := commands[os.Args[1]]
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<30)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		raw, err := base64.StdEncoding.DecodeString(in.Text())
		if err != nil {
			fmt.Fprintf(os.Stderr, "bad input line: %v\n", err)
			os.Exit(2)
		}
		result, err := h(raw)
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
