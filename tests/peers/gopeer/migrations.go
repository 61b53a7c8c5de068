package main

// Stored values of the schema migrations, in Go's encoding/gob as the store
// keeps them (a fresh encoder per value).
//
// migrations-node: a node id; answers the stream of a Node record filled from
// the id, its Config included.
// migrations-config-check: a node id, a newline, a stream; decodes a
// NodeConfig and answers "ok" when it equals the Config of that node, or the
// difference.
// migrations-int: a decimal number; answers the stream of that Go int.

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"hash/fnv"
	"reflect"
	"strconv"
	"time"

	cc "kopa.test/gopeer/cent_common"
)

func migrationsConfig(id string) cc.NodeConfig {
	h := fnv.New64a()
	h.Write([]byte(id))
	n := h.Sum64()
	fallback := "fallback-" + id
	return cc.NodeConfig{
		Version:    int64(n % 1000),
		MaxVMCount: n%3 + 1,
		Name:       "name <" + id + "> & co",
		Membership: []cc.NodeGroup{
			{GroupId: "g-" + id, GroupName: "group of " + id, Description: "first", FallbackGroupId: &fallback},
			{GroupId: "shared", GroupName: "shared"},
		},
		HostName:      id + ".example.test",
		CapacityMode:  []string{"", "cpu", "ram"}[n%3],
		VCPUOverride:  n % 17,
		RAMOverride:   n % 65536,
		LogServerAddr: "tcp://logs.example.test:" + strconv.FormatUint(n%60000+1024, 10),
		UseLogServer:  n%2 == 0,
		DrainMode:     n%5 == 0,
	}
}

func gobStream(v interface{}) ([]byte, error) {
	var buf bytes.Buffer
	err := gob.NewEncoder(&buf).Encode(v)
	return buf.Bytes(), err
}

func init() {
	register("migrations-node", func(in []byte) ([]byte, error) {
		id := string(in)
		return gobStream(cc.Node{
			NodeID:    id,
			NodeName:  "node " + id,
			CPUCount:  8,
			RAM:       32 << 30,
			IPAddress: "10.0.0.1",
			Timestamp: time.Unix(1750000000, 5000).UTC(),
			State:     "Active",
			Config:    migrationsConfig(id),
			HostArch:  "arm64",
			VLANTags:  []string{"10", "20"},
			Groups:    []cc.NodeGroup{{GroupId: "g-" + id}},
		})
	})
	register("migrations-config-check", func(in []byte) ([]byte, error) {
		id, stream, _ := bytes.Cut(in, []byte("\n"))
		var got cc.NodeConfig
		if err := gob.NewDecoder(bytes.NewReader(stream)).Decode(&got); err != nil {
			return nil, err
		}
		if want := migrationsConfig(string(id)); !reflect.DeepEqual(got, want) {
			return nil, fmt.Errorf("got %+v, want %+v", got, want)
		}
		return []byte("ok"), nil
	})
	register("migrations-int", func(in []byte) ([]byte, error) {
		n, err := strconv.Atoi(string(in))
		if err != nil {
			return nil, err
		}
		return gobStream(n)
	})
}
