// Package gobtoy holds the toy types of the typed binary stream's tests, one
// for each kind the C++ codec maps, registered under Go's own names, with the
// cases the C++ tests build identically and a canonical dump of values.
package gobtoy

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"math"
	"math/big"
	"reflect"
	"sort"
	"strconv"
	"strings"
	"time"
)

type Leaf struct {
	Name  string
	Count int64
}

type Other struct {
	A string
	B int64
}

type Basics struct {
	B     bool
	I     int64
	I8    int8
	I16   int16
	I32   int32
	I64   int64
	U     uint64
	U8    uint8
	U16   uint16
	U32   uint32
	U64   uint64
	F32   float32
	F64   float64
	S     string
	Bytes []byte
	D     time.Duration
}

type Containers struct {
	Strings  []string
	Ints     []int64
	Leaves   []Leaf
	LeafPtrs []*Leaf
	Matrix   [][]int32
	Arr      [3]int16
	ByteArr  [4]uint8
	Map      map[string]int64
	LeafMap  map[int64]Leaf
	Nested   map[string][]string
	Flags    []bool
}

type Optionals struct {
	PI    *int64
	PS    *string
	PB    *bool
	PLeaf *Leaf
	PTime *time.Time
	PBig  *big.Int
	PList *[]string
}

type Base struct {
	ID    string
	Stamp int64
}

type Derived struct {
	Base
	Extra string
}

type Times struct {
	Zero   time.Time
	UTC    time.Time
	East   time.Time
	West   time.Time
	OddPos time.Time
	OddNeg time.Time
	Early  time.Time
	List   []time.Time
}

type Bigs struct {
	Neg   *big.Int
	Huge  *big.Int
	Zero  *big.Int
	Value big.Int
}

// Shape is the polymorphic family carried in interface fields.
type Shape interface{ Area() float64 }

type Square struct {
	Side  float64
	Label string
	At    time.Time
}

func (s *Square) Area() float64 { return s.Side * s.Side }

type Group struct {
	Name    string
	Members []Shape
	Meta    map[string]interface{}
	Inner   Shape
}

func (g *Group) Area() float64 { return 0 }

// Unknown is registered here only, so the C++ side cannot read it.
type Unknown struct{ X int64 }

func (u *Unknown) Area() float64 { return 0 }

type ToyError struct {
	Message string
	Code    int64
}

func (e *ToyError) Error() string { return e.Message }

type WrapError struct {
	ToyError
	Detail string
}

type Holder struct {
	Value  interface{}
	Values []interface{}
	Meta   map[string]interface{}
	Task   Shape
	Tasks  []Shape
	Err    error
	Errs   []error
}

type AnyHolder struct{ Task interface{} }

// JsonHolder holds interface{} values as encoding/json leaves them.
type JsonHolder struct {
	Value interface{}
	Meta  map[string]interface{}
}

type ShapeHolder struct{ Task Shape }

type Num struct{ X int64 }

type UNum struct{ X uint64 }

type SmallNum struct{ X int8 }

type Narrowed struct{ X []int8 }

type F64Holder struct{ F float64 }

type F32Holder struct{ F float32 }

// Wide carries fields that Narrow lacks, of every kind, including an
// interface whose types are defined in the middle of the value.
type Wide struct {
	A      string
	Extra1 map[string][]Leaf
	B      int64
	Extra2 interface{}
	Extra3 []Times
	C      Leaf
	Extra4 [2]Square
	Extra5 *big.Int
	Extra6 time.Time
	D      []string
	Extra7 error
	Extra8 []Shape
}

// Chain nests through a pointer to itself, as deep as its value goes.
type Chain struct {
	V    int64
	Next *Chain
}

type ChainV struct{ V int64 }

func gobChain(depth int) *Chain {
	c := &Chain{V: int64(depth)}
	for i := depth - 1; i > 0; i-- {
		c = &Chain{V: int64(i), Next: c}
	}
	return c
}

func gobDeepGroup(depth int) *Group {
	g := &Group{Name: "bottom"}
	for i := 1; i < depth; i++ {
		g = &Group{Name: "level", Inner: g}
	}
	return g
}

type Narrow struct {
	D []string
	C Leaf
	A string
	B int64
}

var gobTypeNames = map[reflect.Type]string{}

func gobRegister(value interface{}) {
	gob.Register(value)
	t := reflect.TypeOf(value)
	name := t.String()
	if t.Kind() != reflect.Pointer {
		name = t.PkgPath() + "." + t.Name()
	}
	gobTypeNames[reflect.Indirect(reflect.ValueOf(value)).Type()] = name
}

func gobDate(year int, month time.Month, day, hour, min, sec, nsec int, offset int) time.Time {
	return time.Date(year, month, day, hour, min, sec, nsec, time.FixedZone("", offset))
}

var gobWhen = time.Date(2023, 5, 17, 10, 30, 0, 123456789, time.UTC)

func gobPtr[T any](v T) *T { return &v }

func gobBig(text string) *big.Int {
	b, ok := new(big.Int).SetString(text, 10)
	if !ok {
		panic(text)
	}
	return b
}

func gobGroup() *Group {
	return &Group{
		Name: "outer",
		Members: []Shape{
			&Square{Side: 2, Label: "a", At: gobWhen},
			&Group{Name: "inner", Inner: &Square{Side: 0.5}, Meta: map[string]interface{}{"depth": 2.0}},
			nil,
		},
		Meta:  map[string]interface{}{"owner": "ops", "weight": 1.25, "pinned": true, "leaf": Leaf{"l", 1}},
		Inner: &Group{Name: "deep", Members: []Shape{&Square{Side: 3}}},
	}
}

func gobTimes() Times {
	return Times{
		UTC:    gobWhen,
		East:   gobDate(2024, 2, 29, 23, 59, 59, 999999999, 2*3600),
		West:   gobDate(1999, 12, 31, 20, 0, 0, 1, -(3*3600 + 30*60)),
		OddPos: gobDate(1937, 7, 1, 0, 0, 0, 0, 3600+30),
		OddNeg: gobDate(1937, 7, 1, 0, 0, 0, 0, -(3600 + 30)),
		Early:  time.Date(1, 1, 1, 0, 0, 1, 0, time.UTC),
		List:   []time.Time{{}, gobWhen, gobDate(2000, 1, 1, 0, 0, 0, 0, 0)},
	}
}

// Cases are the values the C++ tests build identically.
var Cases = map[string]func() interface{}{
	"basics-zero": func() interface{} { return &Basics{} },
	"basics": func() interface{} {
		return &Basics{B: true, I: -1 << 40, I8: -128, I16: 32767, I32: -1 << 31, I64: math.MinInt64,
			U: 1 << 40, U8: 255, U16: 65535, U32: 1<<32 - 1, U64: math.MaxUint64,
			F32: -1.5e-3, F64: math.Inf(1), S: "héllo \"q\"\n", Bytes: []byte{0, 1, 0xff}, D: 90 * time.Second}
	},
	"basics-negzero": func() interface{} { return &Basics{F64: math.Copysign(0, -1), F32: 1e38, I: 1} },
	"containers": func() interface{} {
		return &Containers{
			Strings:  []string{"a", "", "c"},
			Ints:     []int64{0, -1, 1 << 62},
			Leaves:   []Leaf{{"x", 1}, {}, {"z", -3}},
			LeafPtrs: []*Leaf{{"p", 2}, {}},
			Matrix:   [][]int32{{1, 2}, {}, {-3}},
			Arr:      [3]int16{0, -7, 7},
			ByteArr:  [4]uint8{1, 2, 3, 255},
			Map:      map[string]int64{"one": 1, "zero": 0, "": -1},
			LeafMap:  map[int64]Leaf{-5: {"neg", 5}, 9: {}},
			Nested:   map[string][]string{"k": {"v1", "v2"}, "e": {}},
			Flags:    []bool{true, false, true},
		}
	},
	"containers-empty": func() interface{} {
		return &Containers{Strings: []string{}, Map: map[string]int64{}, LeafPtrs: nil}
	},
	"optionals-nil": func() interface{} { return &Optionals{} },
	"optionals-set": func() interface{} {
		return &Optionals{PI: gobPtr[int64](-5), PS: gobPtr("s"), PB: gobPtr(true), PLeaf: &Leaf{"p", 1},
			PTime: gobPtr(gobWhen), PBig: big.NewInt(77), PList: &[]string{"x"}}
	},
	"optionals-zero": func() interface{} {
		return &Optionals{PI: gobPtr[int64](0), PS: gobPtr(""), PB: gobPtr(false), PLeaf: &Leaf{},
			PTime: &time.Time{}, PBig: new(big.Int), PList: &[]string{}}
	},
	"embedded": func() interface{} { return &Derived{Base: Base{ID: "req-1", Stamp: 1700000000}, Extra: "x"} },
	"times":    func() interface{} { t := gobTimes(); return &t },
	"bigs": func() interface{} {
		return &Bigs{Neg: big.NewInt(-12345), Huge: gobBig("1267650600228229401496703205376"),
			Zero: new(big.Int), Value: *gobBig("-98765432109876543210")}
	},
	"holder-empty": func() interface{} { return &Holder{} },
	"holder-basics": func() interface{} {
		return &Holder{Value: 3.5, Values: []interface{}{true, int(-7), int8(-8), int16(-16), int32(-32), int64(-64),
			uint(7), uint8(8), uint16(16), uint32(32), uint64(math.MaxUint64), uintptr(9), float32(1.5), 2.25,
			"str", []byte{1, 2}, nil, "", 0, false, Leaf{"in", 1}, &Square{Side: 1}}}
	},
	"holder-meta": func() interface{} {
		return &Holder{Meta: map[string]interface{}{"team": "ci", "cpus": 8.0, "spot": false, "count": 3, "nested": gobGroup()}}
	},
	"holder-square": func() interface{} { return &Holder{Task: &Square{Side: 4, Label: "sq", At: gobWhen}} },
	"holder-nested": func() interface{} {
		return &Holder{Task: gobGroup(), Tasks: []Shape{gobGroup(), &Square{Side: 9}}, Value: gobGroup()}
	},
	"holder-errors": func() interface{} {
		return &Holder{Err: &ToyError{"boom", 5},
			Errs: []error{&WrapError{ToyError{"inner", 7}, "detail"}, nil, &ToyError{Message: "plain"}}}
	},
	"task-group":     func() interface{} { var s Shape = gobGroup(); return &s },
	"task-square":    func() interface{} { var s Shape = &Square{Side: 1.5}; return &s },
	"task-nil":       func() interface{} { var s Shape; return &s },
	"top-int":        func() interface{} { return gobPtr(int(-42)) },
	"top-zero":       func() interface{} { return gobPtr(int(0)) },
	"top-string":     func() interface{} { return gobPtr("hello") },
	"top-slice":      func() interface{} { return &[]string{"a", "b"} },
	"top-map":        func() interface{} { return &map[string]int64{"a": 1, "b": 0} },
	"top-time":       func() interface{} { return gobPtr(gobDate(2020, 2, 2, 2, 2, 2, 2, 3600)) },
	"leaf":           func() interface{} { return &Leaf{"leaf", 3} },
	"num":            func() interface{} { return &Num{X: 5} },
	"num-big":        func() interface{} { return &Num{X: 300} },
	"ints-wide":      func() interface{} { return &struct{ X []int64 }{X: []int64{1, 300}} },
	"float-wide":     func() interface{} { return &F64Holder{F: 1e300} },
	"anyholder-leaf": func() interface{} { return &AnyHolder{Task: Leaf{"not a shape", 1}} },
	"unknown-task":   func() interface{} { return &ShapeHolder{Task: &Unknown{X: 1}} },
	"wide": func() interface{} {
		return &Wide{A: "a", Extra1: map[string][]Leaf{"k": {{"x", 1}}}, B: -9, Extra2: gobGroup(),
			Extra3: []Times{gobTimes()}, C: Leaf{"c", 3}, Extra4: [2]Square{{Side: 1}, {Label: "two"}},
			Extra5: big.NewInt(-1), Extra6: gobWhen, D: []string{"d1", "d2"},
			Extra7: &ToyError{"skipped", 2}, Extra8: []Shape{gobGroup()}}
	},
	"chain-short": func() interface{} { return gobChain(50) },
	"chain-deep":  func() interface{} { return gobChain(150) },
	"deep-group":  func() interface{} { return &ShapeHolder{Task: gobDeepGroup(150)} },
	"json-meta": func() interface{} {
		return &JsonHolder{Value: 2.5, Meta: map[string]interface{}{"team": "ci", "cpus": 8.0, "spot": false, "none": nil}}
	},
	"json-int": func() interface{} {
		return &JsonHolder{Value: 3, Meta: map[string]interface{}{"n": -4, "u": uint(7)}}
	},
	"json-array":  func() interface{} { return &JsonHolder{Value: []interface{}{1.0}} },
	"json-object": func() interface{} { return &JsonHolder{Value: map[string]interface{}{"a": 1.0}} },
	"json-leaf":   func() interface{} { return &JsonHolder{Value: Leaf{"x", 1}} },
	"nil-element": func() interface{} { return &Containers{LeafPtrs: []*Leaf{{"ok", 1}, nil}} },
	"bad-zone":    func() interface{} { return gobPtr(gobDate(2020, 1, 1, 0, 0, 0, 0, -60)) },
}

// Targets are the types a C++ stream can be decoded into.
var Targets = map[string]func() interface{}{
	"Basics": func() interface{} { return new(Basics) }, "Containers": func() interface{} { return new(Containers) },
	"Optionals": func() interface{} { return new(Optionals) }, "Derived": func() interface{} { return new(Derived) },
	"Times": func() interface{} { return new(Times) }, "Bigs": func() interface{} { return new(Bigs) },
	"Holder": func() interface{} { return new(Holder) }, "Shape": func() interface{} { return new(Shape) },
	"int64": func() interface{} { return new(int64) }, "string": func() interface{} { return new(string) },
	"[]string":         func() interface{} { return new([]string) },
	"map[string]int64": func() interface{} { return new(map[string]int64) },
	"time.Time":        func() interface{} { return new(time.Time) },
	"Leaf":             func() interface{} { return new(Leaf) }, "Other": func() interface{} { return new(Other) },
	"Num": func() interface{} { return new(Num) }, "UNum": func() interface{} { return new(UNum) },
	"SmallNum": func() interface{} { return new(SmallNum) }, "Narrowed": func() interface{} { return new(Narrowed) },
	"F32Holder": func() interface{} { return new(F32Holder) }, "F64Holder": func() interface{} { return new(F64Holder) },
	"AnyHolder":   func() interface{} { return new(AnyHolder) },
	"JsonHolder":  func() interface{} { return new(JsonHolder) },
	"ShapeHolder": func() interface{} { return new(ShapeHolder) }, "Narrow": func() interface{} { return new(Narrow) },
	"ChainV": func() interface{} { return new(ChainV) },
	"Wide":   func() interface{} { return new(Wide) },
}

var (
	gobTimeType     = reflect.TypeOf(time.Time{})
	gobBigIntType   = reflect.TypeOf(big.Int{})
	gobDurationType = reflect.TypeOf(time.Duration(0))
)

func gobQuote(s string) string {
	var b strings.Builder
	b.WriteByte('"')
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c >= 0x20 && c < 0x7f && c != '"' && c != '\\' {
			b.WriteByte(c)
		} else {
			fmt.Fprintf(&b, "\\x%02x", c)
		}
	}
	b.WriteByte('"')
	return b.String()
}

// gobDump writes a value in the canonical text form the C++ tests also
// produce: nil and empty slices and maps alike, floats as bits, times as
// seconds since year 1, nanoseconds and zone.
func Dump(v reflect.Value) string {
	if !v.IsValid() {
		return "nil"
	}
	switch v.Type() {
	case gobTimeType:
		t := v.Interface().(time.Time)
		zone := "UTC"
		if t.Location() != time.UTC {
			_, offset := t.Zone()
			zone = strconv.Itoa(offset)
		}
		return fmt.Sprintf("t(%d,%d,%s)", t.Unix()+62135596800, t.Nanosecond(), zone)
	case gobBigIntType:
		b := v.Interface().(big.Int)
		return "n(" + b.String() + ")"
	case gobDurationType:
		return strconv.FormatInt(v.Int(), 10)
	}
	switch v.Kind() {
	case reflect.Bool:
		return strconv.FormatBool(v.Bool())
	case reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64:
		return strconv.FormatInt(v.Int(), 10)
	case reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64, reflect.Uintptr:
		return strconv.FormatUint(v.Uint(), 10)
	case reflect.Float32:
		return fmt.Sprintf("f32:%08x", math.Float32bits(float32(v.Float())))
	case reflect.Float64:
		return fmt.Sprintf("f64:%016x", math.Float64bits(v.Float()))
	case reflect.String:
		return gobQuote(v.String())
	case reflect.Slice, reflect.Array:
		if v.Kind() == reflect.Slice && v.Type().Elem().Kind() == reflect.Uint8 {
			return fmt.Sprintf("b:%x", v.Bytes())
		}
		parts := make([]string, v.Len())
		for i := range parts {
			parts[i] = Dump(v.Index(i))
		}
		return "[" + strings.Join(parts, " ") + "]"
	case reflect.Map:
		parts := make([]string, 0, v.Len())
		iter := v.MapRange()
		for iter.Next() {
			parts = append(parts, Dump(iter.Key())+":"+Dump(iter.Value()))
		}
		sort.Strings(parts)
		return "map[" + strings.Join(parts, " ") + "]"
	case reflect.Pointer:
		if v.IsNil() {
			return "nil"
		}
		return "&" + Dump(v.Elem())
	case reflect.Interface:
		if v.IsNil() {
			return "nil"
		}
		elem := v.Elem()
		name, ok := gobTypeNames[reflect.Indirect(elem).Type()]
		if !ok {
			name = elem.Type().String()
		}
		return name + "(" + Dump(reflect.Indirect(elem)) + ")"
	case reflect.Struct:
		var parts []string
		for i := 0; i < v.NumField(); i++ {
			if f := v.Type().Field(i); f.IsExported() {
				parts = append(parts, f.Name+"="+Dump(v.Field(i)))
			}
		}
		return "{" + strings.Join(parts, " ") + "}"
	}
	panic("gobDump: unexpected kind " + v.Kind().String())
}

func Encode(value interface{}) ([]byte, error) {
	var buf bytes.Buffer
	err := gob.NewEncoder(&buf).Encode(value)
	return buf.Bytes(), err
}

func DecodeInto(target string, data []byte) (interface{}, error) {
	build, ok := Targets[target]
	if !ok {
		return nil, fmt.Errorf("unknown target %q", target)
	}
	value := build()
	return value, gob.NewDecoder(bytes.NewReader(data)).Decode(value)
}

func init() {
	gobRegister(Leaf{})
	gobRegister(&Square{})
	gobRegister(&Group{})
	gobRegister(&Unknown{})
	gobRegister(&ToyError{})
	gobRegister(&WrapError{})
}
