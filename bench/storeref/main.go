// storeref drives the store operations of the store benchmark through Go's
// etcd client (go.etcd.io/etcd/clientv3 as Debian ships it), as the reference
// for our client on the same server in the same run.
//
// Usage: storeref <endpoint> <put|range|cas> <concurrency> <seconds>
// Prints {"ops": N, "seconds": S}.
package main

import (
	"bytes"
	"context"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"go.etcd.io/etcd/clientv3"
)

const requestTimeout = 20 * time.Second

func encode(v interface{}) string {
	var b bytes.Buffer
	if err := gob.NewEncoder(&b).Encode(v); err != nil {
		panic(err)
	}
	return b.String()
}

func main() {
	if len(os.Args) != 5 {
		fmt.Fprintln(os.Stderr, "usage: storeref <endpoint> <put|range|cas> <concurrency> <seconds>")
		os.Exit(2)
	}
	endpoint, op := os.Args[1], os.Args[2]
	workers, _ := strconv.Atoi(os.Args[3])
	seconds, _ := strconv.ParseFloat(os.Args[4], 64)
	cli, err := clientv3.New(clientv3.Config{Endpoints: []string{endpoint}, DialTimeout: 2 * time.Second})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer cli.Close()
	value := strings.Repeat("v", 256)

	var ops int64
	var failed int64
	deadline := time.Now().Add(time.Duration(seconds * float64(time.Second)))
	start := time.Now()
	var wg sync.WaitGroup
	for w := 0; w < workers; w++ {
		wg.Add(1)
		go func(w int) {
			defer wg.Done()
			version := int64(0)
			casKey := fmt.Sprintf("bench/cas/go/%d", w)
			for i := 0; time.Now().Before(deadline); i++ {
				var err error
				switch op {
				case "put":
					ctx, cancel := context.WithTimeout(context.Background(), requestTimeout)
					_, err = cli.Put(ctx, fmt.Sprintf("bench/put/%d/%d", w, i%100), value)
					cancel()
				case "range":
					ctx, cancel := context.WithTimeout(context.Background(), requestTimeout)
					_, err = cli.Get(ctx, "bench/range/", clientv3.WithPrefix(), clientv3.WithLimit(10),
						clientv3.WithSort(clientv3.SortByKey, clientv3.SortAscend))
					cancel()
				case "cas":
					var resp *clientv3.TxnResponse
					resp, err = cli.Txn(context.Background()).
						If(clientv3.Compare(clientv3.Version(casKey), "=", version)).
						Then(clientv3.OpPut(casKey, encode(value))).Commit()
					if err == nil && !resp.Succeeded {
						err = fmt.Errorf("key changed")
					}
					if err == nil {
						version++
					}
				}
				if err != nil {
					atomic.AddInt64(&failed, 1)
					return
				}
				atomic.AddInt64(&ops, 1)
			}
		}(w)
	}
	wg.Wait()
	elapsed := time.Since(start).Seconds()
	if failed > 0 {
		fmt.Fprintf(os.Stderr, "%d workers failed\n", failed)
		os.Exit(1)
	}
	out, _ := json.Marshal(map[string]interface{}{"ops": ops, "seconds": elapsed})
	fmt.Println(string(out))
}
