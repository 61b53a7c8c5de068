// The typed binary stream (encoding/gob): commands over the toy types of
// package gobtoy, for the C++ codec's tests and benchmark.
//
//	gob-encode: input a case name; output the canonical dump of the value as
//	            Go's own decoder reads it back, a newline, then Go's stream
//	            (or Go's encoding error).
//	gob-decode: input a target type name, a newline, then a stream; output
//	            the dump of the decoded value (or Go's decoding error).
//	gob-cases:  output the names of the cases, one a line (for fuzz seeds).
//	gob-bench:  input a benchmark node report stream; output Go's encode and
//	            decode cost in ns/op, a newline, then Go's stream of it.
package main

import (
	"bytes"
	"encoding/gob"
	"errors"
	"fmt"
	"reflect"
	"sort"
	"strings"
	"testing"

	"kopa.test/gopeer/cent_common"
	"kopa.test/gopeer/gobtoy"
)

func init() {
	register("gob-encode", func(in []byte) ([]byte, error) {
		build, ok := gobtoy.Cases[string(in)]
		if !ok {
			return nil, fmt.Errorf("unknown case %q", in)
		}
		data, err := gobtoy.Encode(build())
		if err != nil {
			return nil, err
		}
		// The expected reading is what Go's own decoder makes of the stream.
		back := reflect.New(reflect.TypeOf(build()).Elem())
		if err := gob.NewDecoder(bytes.NewReader(data)).DecodeValue(back); err != nil {
			return nil, fmt.Errorf("go cannot read its own stream: %v", err)
		}
		return append([]byte(gobtoy.Dump(back.Elem())+"\n"), data...), nil
	})

	register("gob-cases", func([]byte) ([]byte, error) {
		names := make([]string, 0, len(gobtoy.Cases))
		for name := range gobtoy.Cases {
			names = append(names, name)
		}
		sort.Strings(names)
		return []byte(strings.Join(names, "\n") + "\n"), nil
	})

	// The same report, decoded from the C++ stream so both sides work on the
	// same value, timed through Go's codec with a fresh encoder and decoder
	// per value, as the store and the queue use them.
	register("gob-bench", func(in []byte) ([]byte, error) {
		var report cent_common.NodeStatusUpdate
		if err := gob.NewDecoder(bytes.NewReader(in)).Decode(&report); err != nil {
			return nil, err
		}
		stream, err := gobtoy.Encode(&report)
		if err != nil {
			return nil, err
		}
		encode := testing.Benchmark(func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				if _, err := gobtoy.Encode(&report); err != nil {
					b.Fatal(err)
				}
			}
		})
		decode := testing.Benchmark(func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				var back cent_common.NodeStatusUpdate
				if err := gob.NewDecoder(bytes.NewReader(stream)).Decode(&back); err != nil {
					b.Fatal(err)
				}
			}
		})
		line := fmt.Sprintf("%d %d\n", encode.NsPerOp(), decode.NsPerOp())
		return append([]byte(line), stream...), nil
	})

	register("gob-decode", func(in []byte) ([]byte, error) {
		target, data, ok := bytes.Cut(in, []byte("\n"))
		if !ok {
			return nil, errors.New("missing target line")
		}
		value, err := gobtoy.DecodeInto(string(target), data)
		if err != nil {
			return nil, err
		}
		return []byte(gobtoy.Dump(reflect.ValueOf(value).Elem())), nil
	})
}
