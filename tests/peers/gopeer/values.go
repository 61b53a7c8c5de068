package main

// Typed Go values built from a JSON description, so that C++ tests can ask Go
// how it prints, encodes or decodes the very same values.
//
// A type is named as Go's %T prints it ("int64", "[]string", "map[string]int",
// "*int", "time.Duration", "error") or by a record name from records. A value
// is JSON: bools as bools; integers and durations as decimal strings; floats
// as the hex string of their IEEE bits; strings and []byte as hex strings;
// times as {"unix","nanos","utc","offset"}, with "local" for one in
// time.Local; slices and arrays as arrays (null is a nil slice); maps as
// arrays of [key, value] pairs; pointers as null or the value; records as an
// array of field values in declaration order; errors
// as null or {"type","msg","cause"}; interface{} values as null or
// {"json": their JSON text}.

import (
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"math"
	"reflect"
	"sort"
	"strconv"
	"strings"
	"time"
)

var (
	durationType = reflect.TypeOf(time.Duration(0))
	timeType     = reflect.TypeOf(time.Time{})
	errorType    = reflect.TypeOf((*error)(nil)).Elem()
	anyType      = reflect.TypeOf((*any)(nil)).Elem()
)

var basicTypes = map[string]reflect.Type{
	"bool":          reflect.TypeOf(false),
	"int":           reflect.TypeOf(int(0)),
	"int8":          reflect.TypeOf(int8(0)),
	"int16":         reflect.TypeOf(int16(0)),
	"int32":         reflect.TypeOf(int32(0)),
	"int64":         reflect.TypeOf(int64(0)),
	"uint":          reflect.TypeOf(uint(0)),
	"uint8":         reflect.TypeOf(uint8(0)),
	"uint16":        reflect.TypeOf(uint16(0)),
	"uint32":        reflect.TypeOf(uint32(0)),
	"uint64":        reflect.TypeOf(uint64(0)),
	"float32":       reflect.TypeOf(float32(0)),
	"float64":       reflect.TypeOf(float64(0)),
	"string":        reflect.TypeOf(""),
	"time.Duration": durationType,
	"time.Time":     timeType,
	"error":         errorType,
	"interface {}":  anyType,
}

// records holds the toy record types that the C++ tests declare too, by
// their type string ("main.Sample").
var records = map[string]reflect.Type{}

func registerRecord(v any) {
	t := reflect.TypeOf(v)
	records[t.String()] = t
}

func goType(name string) (reflect.Type, error) {
	switch {
	case strings.HasPrefix(name, "[]"):
		elem, err := goType(name[2:])
		if err != nil {
			return nil, err
		}
		return reflect.SliceOf(elem), nil
	case strings.HasPrefix(name, "["):
		end := strings.IndexByte(name, ']')
		n, err := strconv.Atoi(name[1:end])
		if err != nil {
			return nil, fmt.Errorf("bad array type %q", name)
		}
		elem, err := goType(name[end+1:])
		if err != nil {
			return nil, err
		}
		return reflect.ArrayOf(n, elem), nil
	case strings.HasPrefix(name, "map["):
		depth, end := 0, -1
		for i := 3; i < len(name); i++ {
			if name[i] == '[' {
				depth++
			} else if name[i] == ']' {
				depth--
				if depth == 0 {
					end = i
					break
				}
			}
		}
		if end < 0 {
			return nil, fmt.Errorf("bad map type %q", name)
		}
		key, err := goType(name[4:end])
		if err != nil {
			return nil, err
		}
		elem, err := goType(name[end+1:])
		if err != nil {
			return nil, err
		}
		return reflect.MapOf(key, elem), nil
	case strings.HasPrefix(name, "*"):
		elem, err := goType(name[1:])
		if err != nil {
			return nil, err
		}
		return reflect.PointerTo(elem), nil
	}
	if t, ok := basicTypes[name]; ok {
		return t, nil
	}
	if t, ok := records[name]; ok {
		return t, nil
	}
	return nil, fmt.Errorf("unknown type %q", name)
}

type errorDesc struct {
	Type  string          `json:"type"`
	Msg   string          `json:"msg"`
	Cause json.RawMessage `json:"cause"`
}

func buildError(raw json.RawMessage) (error, error) {
	if raw == nil || string(raw) == "null" {
		return nil, nil
	}
	var d errorDesc
	if err := json.Unmarshal(raw, &d); err != nil {
		return nil, err
	}
	msg, err := hex.DecodeString(d.Msg)
	if err != nil {
		return nil, err
	}
	switch d.Type {
	case "*errors.errorString":
		return errors.New(string(msg)), nil
	case "*fmt.wrapError":
		cause, err := buildError(d.Cause)
		if err != nil {
			return nil, err
		}
		// "%.0w" wraps the cause while printing none of its text.
		return fmt.Errorf(strings.ReplaceAll(string(msg), "%", "%%")+"%.0w", cause), nil
	}
	return nil, fmt.Errorf("unknown error type %q", d.Type)
}

type timeDesc struct {
	Unix   string `json:"unix"`
	Nanos  int64  `json:"nanos"`
	UTC    bool   `json:"utc"`
	Offset int    `json:"offset"`
	Local  bool   `json:"local,omitempty"` // in time.Local, as the peer's TZ makes it
}

func buildTime(d timeDesc) (time.Time, error) {
	sec, err := strconv.ParseInt(d.Unix, 10, 64)
	if err != nil {
		return time.Time{}, err
	}
	t := time.Unix(sec, d.Nanos)
	if d.UTC {
		return t.UTC(), nil
	}
	if d.Local {
		return t.In(time.Local), nil
	}
	return t.In(time.FixedZone("", d.Offset)), nil
}

func describeTime(t time.Time) timeDesc {
	_, off := t.Zone()
	return timeDesc{Unix: strconv.FormatInt(t.Unix(), 10), Nanos: int64(t.Nanosecond()), UTC: t.Location() == time.UTC, Offset: off}
}

func build(t reflect.Type, raw json.RawMessage) (reflect.Value, error) {
	v := reflect.New(t).Elem()
	if raw == nil || string(raw) == "null" {
		return v, nil
	}
	var text string
	switch t {
	case errorType:
		e, err := buildError(raw)
		if err == nil && e != nil {
			v.Set(reflect.ValueOf(e))
		}
		return v, err
	case timeType:
		var d timeDesc
		if err := json.Unmarshal(raw, &d); err != nil {
			return v, err
		}
		tm, err := buildTime(d)
		v.Set(reflect.ValueOf(tm))
		return v, err
	case anyType:
		var d struct{ JSON string }
		if err := json.Unmarshal(raw, &d); err != nil {
			return v, err
		}
		var x any
		if err := json.Unmarshal([]byte(d.JSON), &x); err != nil {
			return v, err
		}
		if x != nil {
			v.Set(reflect.ValueOf(x))
		}
		return v, nil
	}
	switch t.Kind() {
	case reflect.Bool:
		var b bool
		err := json.Unmarshal(raw, &b)
		v.SetBool(b)
		return v, err
	case reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64:
		if err := json.Unmarshal(raw, &text); err != nil {
			return v, err
		}
		n, err := strconv.ParseInt(text, 10, 64)
		v.SetInt(n)
		return v, err
	case reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64:
		if err := json.Unmarshal(raw, &text); err != nil {
			return v, err
		}
		n, err := strconv.ParseUint(text, 10, 64)
		v.SetUint(n)
		return v, err
	case reflect.Float32, reflect.Float64:
		if err := json.Unmarshal(raw, &text); err != nil {
			return v, err
		}
		bits, err := strconv.ParseUint(text, 16, 64)
		if t.Kind() == reflect.Float32 {
			v.SetFloat(float64(math.Float32frombits(uint32(bits))))
		} else {
			v.SetFloat(math.Float64frombits(bits))
		}
		return v, err
	case reflect.String:
		if err := json.Unmarshal(raw, &text); err != nil {
			return v, err
		}
		b, err := hex.DecodeString(text)
		v.SetString(string(b))
		return v, err
	case reflect.Slice, reflect.Array:
		if t.Elem().Kind() == reflect.Uint8 && raw[0] == '"' {
			if err := json.Unmarshal(raw, &text); err != nil {
				return v, err
			}
			b, err := hex.DecodeString(text)
			if t.Kind() == reflect.Slice {
				v.SetBytes(b)
			} else {
				reflect.Copy(v, reflect.ValueOf(b))
			}
			return v, err
		}
		var items []json.RawMessage
		if err := json.Unmarshal(raw, &items); err != nil {
			return v, err
		}
		if t.Kind() == reflect.Slice {
			v.Set(reflect.MakeSlice(t, len(items), len(items)))
		}
		for i, item := range items {
			e, err := build(t.Elem(), item)
			if err != nil {
				return v, err
			}
			v.Index(i).Set(e)
		}
		return v, nil
	case reflect.Map:
		var pairs [][2]json.RawMessage
		if err := json.Unmarshal(raw, &pairs); err != nil {
			return v, err
		}
		v.Set(reflect.MakeMap(t))
		for _, p := range pairs {
			k, err := build(t.Key(), p[0])
			if err != nil {
				return v, err
			}
			e, err := build(t.Elem(), p[1])
			if err != nil {
				return v, err
			}
			v.SetMapIndex(k, e)
		}
		return v, nil
	case reflect.Pointer:
		e, err := build(t.Elem(), raw)
		if err != nil {
			return v, err
		}
		p := reflect.New(t.Elem())
		p.Elem().Set(e)
		v.Set(p)
		return v, nil
	case reflect.Struct:
		var items []json.RawMessage
		if err := json.Unmarshal(raw, &items); err != nil {
			return v, err
		}
		if len(items) != t.NumField() {
			return v, fmt.Errorf("%s has %d fields, got %d", t.Name(), t.NumField(), len(items))
		}
		for i, item := range items {
			e, err := build(t.Field(i).Type, item)
			if err != nil {
				return v, err
			}
			v.Field(i).Set(e)
		}
		return v, nil
	}
	return v, fmt.Errorf("cannot build %s", t)
}

// describe is the inverse of build; map pairs come in key order.
func describe(v reflect.Value) any {
	t := v.Type()
	switch t {
	case errorType:
		if v.IsNil() {
			return nil
		}
		return describeError(v.Interface().(error))
	case timeType:
		return describeTime(v.Interface().(time.Time))
	case anyType:
		if v.IsNil() {
			return nil
		}
		text, err := json.Marshal(v.Interface())
		if err != nil {
			return err.Error()
		}
		return map[string]string{"json": string(text)}
	}
	switch t.Kind() {
	case reflect.Bool:
		return v.Bool()
	case reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64:
		return strconv.FormatInt(v.Int(), 10)
	case reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64:
		return strconv.FormatUint(v.Uint(), 10)
	case reflect.Float32:
		return fmt.Sprintf("%08x", math.Float32bits(float32(v.Float())))
	case reflect.Float64:
		return fmt.Sprintf("%016x", math.Float64bits(v.Float()))
	case reflect.String:
		return hex.EncodeToString([]byte(v.String()))
	case reflect.Slice, reflect.Array:
		if t.Kind() == reflect.Slice && v.IsNil() {
			return nil
		}
		items := []any{}
		for i := 0; i < v.Len(); i++ {
			items = append(items, describe(v.Index(i)))
		}
		return items
	case reflect.Map:
		if v.IsNil() {
			return nil
		}
		keys := v.MapKeys()
		sort.Slice(keys, func(i, j int) bool {
			switch a, b := keys[i], keys[j]; a.Kind() {
			case reflect.String:
				return a.String() < b.String()
			case reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64:
				return a.Int() < b.Int()
			default:
				return a.Uint() < b.Uint()
			}
		})
		pairs := [][2]any{}
		for _, k := range keys {
			pairs = append(pairs, [2]any{describe(k), describe(v.MapIndex(k))})
		}
		return pairs
	case reflect.Pointer:
		if v.IsNil() {
			return nil
		}
		return describe(v.Elem())
	case reflect.Struct:
		items := []any{}
		for i := 0; i < v.NumField(); i++ {
			items = append(items, describe(v.Field(i)))
		}
		return items
	}
	return fmt.Sprintf("?%s", t)
}

func describeError(e error) any {
	d := map[string]any{"type": fmt.Sprintf("%T", e), "msg": hex.EncodeToString([]byte(e.Error()))}
	if cause := errors.Unwrap(e); cause != nil {
		d["cause"] = describeError(cause)
	}
	return d
}

// typedValue is one operand: {"t": type, "v": value}; type "<nil>" is nil.
type typedValue struct {
	T string          `json:"t"`
	V json.RawMessage `json:"v"`
}

func (tv typedValue) value() (any, error) {
	if tv.T == "<nil>" {
		return nil, nil
	}
	t, err := goType(tv.T)
	if err != nil {
		return nil, err
	}
	v, err := build(t, tv.V)
	if err != nil {
		return nil, err
	}
	return v.Interface(), nil
}
