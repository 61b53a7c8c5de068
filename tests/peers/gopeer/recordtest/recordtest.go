// Package recordtest fills records by rule and compares them.
//
// Fixtures are filled by rule rather than by hand, the same rule as the C++
// test helper: every field gets a non-zero value derived from its path of Go
// field names (StartVmRequest.HasRequestId.RequestId, VMs[1].Cpu, ...), so a
// field under another name on one side shows up as a difference.
package recordtest

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"hash/fnv"
	"reflect"
	"strings"
	"time"

	cc "kopa.test/gopeer/cent_common"
	"kopa.test/gopeer/cent_common/opts"
	"kopa.test/gopeer/response"
)

// Types: every record the tests exchange, by Go type name.
var Types = map[string]func() interface{}{}

func init() {
	for _, f := range []func() interface{}{
		func() interface{} { return &cc.StartVmRequest{} },
		func() interface{} { return &cc.TerminateVmRequest{} },
		func() interface{} { return &cc.RestartVmRequest{} },
		func() interface{} { return &cc.SaveImageRequest{} },
		func() interface{} { return &cc.PullTemplateRequest{} },
		func() interface{} { return &cc.CancelPullTemplateRequest{} },
		func() interface{} { return &cc.PKGInstallRequest{} },
		func() interface{} { return &cc.NodeConfigRequest{} },
		func() interface{} { return &cc.StartVmResponse{} },
		func() interface{} { return &cc.TerminateVmResponse{} },
		func() interface{} { return &cc.RestartVmResponse{} },
		func() interface{} { return &cc.SaveImageResponse{} },
		func() interface{} { return &cc.SaveImageProgress{} },
		func() interface{} { return &cc.RequestProgressUpdate{} },
		func() interface{} { return &cc.PullTemplateResponse{} },
		func() interface{} { return &cc.CancelPullTemplateResponse{} },
		func() interface{} { return &cc.PKGInstallResponse{} },
		func() interface{} { return &cc.NodeConfigResponse{} },
		func() interface{} { return &cc.StatusUpdate{} },
		func() interface{} { return &cc.NodeStatusUpdate{} },
		func() interface{} { return &cc.NodeUnregister{} },
		func() interface{} { return &cc.ReserveRequest{} },
		func() interface{} { return &cc.ReserveManyRequest{} },
		func() interface{} { return &cc.TimoutExtensionRequst{} },
		func() interface{} { return &cc.PostRequest{} },
		func() interface{} { return &cc.QueueQuery{} },
		func() interface{} { return &cc.HandReqPayload{} },
		func() interface{} { return &cc.ShakeReqPayload{} },
		func() interface{} { return &cc.ShakeResp{} },
		func() interface{} { return &cc.Instance{} },
		func() interface{} { return &cc.FullVmInfo{} },
		func() interface{} { return &cc.RunScriptResponse{} },
		func() interface{} { return &cc.JsonScriptResponse{} },
		func() interface{} { return &cc.VMListItem{} },
		func() interface{} { return &cc.Node{} },
		func() interface{} { return &cc.NodeConfig{} },
		func() interface{} { return &cc.NodeGroup{} },
		func() interface{} { return &cc.ConfigNodeRequest{} },
		func() interface{} { return &cc.KVPair{} },
		func() interface{} { return &cc.DBEvent{} },
		func() interface{} { return &opts.Disk{} },
		func() interface{} { return &opts.PortForwarding{} },
		func() interface{} { return &opts.PortForwardingOverrideWrapper{} },
		func() interface{} { return &response.Response{} },
	} {
		Types[reflect.TypeOf(f()).Elem().Name()] = f
	}
}

func IsTask(v interface{}) bool {
	_, ok := v.(cc.Task)
	return ok
}

func Encode(v interface{}) ([]byte, error) {
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	var err error
	if t, ok := v.(cc.Task); ok {
		err = enc.Encode(&t)
	} else {
		err = enc.Encode(v)
	}
	return buf.Bytes(), err
}

func Decode(name string, stream []byte) (interface{}, error) {
	make, ok := Types[name]
	if !ok {
		return nil, fmt.Errorf("unknown record %q", name)
	}
	dec := gob.NewDecoder(bytes.NewReader(stream))
	if IsTask(make()) {
		var t cc.Task
		if err := dec.Decode(&t); err != nil {
			return nil, err
		}
		if got := reflect.TypeOf(t).Elem().Name(); got != name {
			return nil, fmt.Errorf("stream holds %s, want %s", got, name)
		}
		return t, nil
	}
	v := make()
	return v, dec.Decode(v)
}

// ---- Filling by rule ----

func pathHash(path string) uint64 {
	h := fnv.New64a()
	h.Write([]byte(path))
	return h.Sum64()
}

// Filled gives the record named by "<Type>|<error type>" with every field set.
func Filled(spec string) (interface{}, error) {
	return fillRecord(spec, false)
}

// Skeleton gives the record with every pointer set, every slice of length one
// and every error of the kind, but all texts, numbers, booleans, times and maps
// zero: the shape that omission rules act on.
func Skeleton(spec string) (interface{}, error) {
	return fillRecord(spec, true)
}

func fillRecord(spec string, skeleton bool) (interface{}, error) {
	name, errKind, _ := strings.Cut(spec, "|")
	make, ok := Types[name]
	if !ok {
		return nil, fmt.Errorf("unknown record %q", name)
	}
	v := make()
	f := filler{errKind: errKind, skeleton: skeleton}
	if err := f.fill(reflect.ValueOf(v).Elem(), name); err != nil {
		return nil, err
	}
	return v, nil
}

type filler struct {
	errKind  string
	skeleton bool
}

var (
	timeType     = reflect.TypeOf(time.Time{})
	errorType    = reflect.TypeOf((*error)(nil)).Elem()
	taskType     = reflect.TypeOf((*cc.Task)(nil)).Elem()
	metadataType = reflect.TypeOf(cc.InstanceMetadata{})
)

func (f filler) newError(path string) (error, error) {
	var e error
	switch f.errKind {
	case "":
		return nil, nil
	case "AgentError":
		e = &cc.AgentError{}
	case "ScriptError":
		e = &cc.ScriptError{}
	case "WrapperError":
		e = &cc.WrapperError{}
	case "TemplateMissingError":
		e = &cc.TemplateMissingError{}
	case "WrongStateError":
		e = &cc.WrongStateError{}
	default:
		return nil, fmt.Errorf("unknown error type %q", f.errKind)
	}
	return e, f.fill(reflect.ValueOf(e).Elem(), path)
}

func (f filler) fill(v reflect.Value, path string) error {
	h := pathHash(path)
	if f.skeleton {
		switch v.Kind() {
		case reflect.Ptr, reflect.Slice, reflect.Struct, reflect.Interface:
		default:
			return nil // leaves stay zero
		}
		if v.Type() == timeType {
			return nil
		}
	}
	switch {
	case v.Type() == timeType:
		sec := int64(1600000000 + h%100000000)
		nsec := int64((h >> 8) % 1000000000)
		offset := int((h>>16)%27-13) * 3600
		v.Set(reflect.ValueOf(time.Unix(sec, nsec).In(time.FixedZone("", offset))))
		return nil
	case v.Type() == metadataType:
		v.Set(reflect.ValueOf(cc.InstanceMetadata{
			"text":   path + " <&>",
			"number": float64(h%1000) + 0.5,
			"flag":   true,
		}))
		return nil
	case v.Type() == errorType:
		e, err := f.newError(path)
		if err != nil || e == nil {
			return err
		}
		v.Set(reflect.ValueOf(e))
		return nil
	case v.Type() == taskType:
		t := &cc.StartVmRequest{}
		if err := f.fill(reflect.ValueOf(t).Elem(), path); err != nil {
			return err
		}
		v.Set(reflect.ValueOf(t))
		return nil
	}
	switch v.Kind() {
	case reflect.String:
		v.SetString(path + " <&>\u00e9\u2028")
	case reflect.Bool:
		v.SetBool(true)
	case reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64:
		n := int64(h%1000003) + 1
		if h&1 == 1 {
			n = -n
		}
		v.SetInt(n)
	case reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64:
		v.SetUint(h | 1)
	case reflect.Float32, reflect.Float64:
		v.SetFloat(float64(h%4096)/16 + 0.25)
	case reflect.Ptr:
		p := reflect.New(v.Type().Elem())
		if err := f.fill(p.Elem(), path); err != nil {
			return err
		}
		v.Set(p)
	case reflect.Slice:
		n := 2
		if f.skeleton {
			n = 1
		}
		if v.Type().Elem() == errorType && f.errKind == "" {
			n = 0
		}
		if n == 0 {
			return nil
		}
		s := reflect.MakeSlice(v.Type(), n, n)
		for i := 0; i < n; i++ {
			if err := f.fill(s.Index(i), fmt.Sprintf("%s[%d]", path, i)); err != nil {
				return err
			}
		}
		v.Set(s)
	case reflect.Struct:
		t := v.Type()
		for i := 0; i < t.NumField(); i++ {
			if t.Field(i).PkgPath != "" { // private
				continue
			}
			if err := f.fill(v.Field(i), path+"."+t.Field(i).Name); err != nil {
				return err
			}
		}
	case reflect.Interface:
		// Response.Body, ShakeResp.Data: JSON only, left empty.
	default:
		return fmt.Errorf("%s: cannot fill a %s", path, v.Type())
	}
	return nil
}

// ---- Comparing ----

// Difference names the first place where got differs from want, or "".
func Difference(want, got reflect.Value, path string) string {
	if want.Kind() == reflect.Interface || want.Kind() == reflect.Ptr {
		if want.IsNil() || got.IsNil() {
			if want.IsNil() != got.IsNil() {
				return fmt.Sprintf("%s: want %v, got %v", path, want, got)
			}
			return ""
		}
		if want.Type() != got.Type() {
			return fmt.Sprintf("%s: want type %s, got %s", path, want.Type(), got.Type())
		}
		if want.Kind() == reflect.Interface {
			if want.Elem().Type() != got.Elem().Type() {
				return fmt.Sprintf("%s: want type %s, got %s", path, want.Elem().Type(), got.Elem().Type())
			}
		}
		return Difference(want.Elem(), got.Elem(), path)
	}
	if want.Type() != got.Type() {
		return fmt.Sprintf("%s: want type %s, got %s", path, want.Type(), got.Type())
	}
	if want.Type() == timeType {
		wt, gt := want.Interface().(time.Time), got.Interface().(time.Time)
		_, wo := wt.Zone()
		_, gotOff := gt.Zone()
		if !wt.Equal(gt) || wo != gotOff {
			return fmt.Sprintf("%s: want %s, got %s", path, wt.Format(time.RFC3339Nano), gt.Format(time.RFC3339Nano))
		}
		return ""
	}
	switch want.Kind() {
	case reflect.Struct:
		t := want.Type()
		for i := 0; i < t.NumField(); i++ {
			if t.Field(i).PkgPath != "" {
				continue
			}
			if d := Difference(want.Field(i), got.Field(i), path+"."+t.Field(i).Name); d != "" {
				return d
			}
		}
		return ""
	case reflect.Slice:
		if want.Len() != got.Len() {
			return fmt.Sprintf("%s: want %d elements, got %d", path, want.Len(), got.Len())
		}
		for i := 0; i < want.Len(); i++ {
			if d := Difference(want.Index(i), got.Index(i), fmt.Sprintf("%s[%d]", path, i)); d != "" {
				return d
			}
		}
		return ""
	case reflect.Map:
		if want.Len() != got.Len() {
			return fmt.Sprintf("%s: want %v, got %v", path, want, got)
		}
		for _, k := range want.MapKeys() {
			g := got.MapIndex(k)
			if !g.IsValid() {
				return fmt.Sprintf("%s[%v]: missing", path, k)
			}
			if d := Difference(want.MapIndex(k), g, fmt.Sprintf("%s[%v]", path, k)); d != "" {
				return d
			}
		}
		return ""
	}
	if !reflect.DeepEqual(want.Interface(), got.Interface()) {
		return fmt.Sprintf("%s: want %#v, got %#v", path, want.Interface(), got.Interface())
	}
	return ""
}
