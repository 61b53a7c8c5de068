package main

import (
	"bytes"
	"encoding/json"
	"flag"
	"reflect"
	"sort"
	"strconv"
	"strings"
	"time"
)

// flag_parse answers what Go's flag package makes of a set of declarations
// and arguments, with the system's two changes to it: undefined flags and
// positional arguments are collected instead of refused, and the usage
// listing has the system's layout (built from Go's UnquoteUsage, DefValue and
// zero values). Values use the reader kinds of Go's earlier flag package,
// which keep the reader's result and return strconv's and time's errors.
//
// Input: {"name": "...", "decls": [{"kind", "name", "default", "usage"}], "args": [...]}
// Output: {"error", "output", "stdout", "unknown", "args", "values", "actual"}
func init() {
	register("flag_parse", flagParse)
}

type flagDecl struct {
	Kind    string `json:"kind"`
	Name    string `json:"name"`
	Default string `json:"default"`
	Usage   string `json:"usage"`
}

type flagRequest struct {
	Name  string     `json:"name"`
	Decls []flagDecl `json:"decls"`
	Args  []string   `json:"args"`
}

type flagReply struct {
	Error   *string           `json:"error"`
	Output  string            `json:"output"`
	Stdout  string            `json:"stdout"`
	Unknown []string          `json:"unknown"`
	Args    []string          `json:"args"`
	Values  map[string]string `json:"values"`
	Actual  []string          `json:"actual"`
}

type legacyBool bool

func (b *legacyBool) Set(s string) error {
	v, err := strconv.ParseBool(s)
	*b = legacyBool(v)
	return err
}
func (b *legacyBool) String() string   { return strconv.FormatBool(bool(*b)) }
func (b *legacyBool) IsBoolFlag() bool { return true }

type legacyInt int64

func (i *legacyInt) Set(s string) error {
	v, err := strconv.ParseInt(s, 0, 64)
	*i = legacyInt(v)
	return err
}
func (i *legacyInt) String() string { return strconv.FormatInt(int64(*i), 10) }

type legacyUint uint64

func (i *legacyUint) Set(s string) error {
	v, err := strconv.ParseUint(s, 0, 64)
	*i = legacyUint(v)
	return err
}
func (i *legacyUint) String() string { return strconv.FormatUint(uint64(*i), 10) }

type legacyFloat float64

func (f *legacyFloat) Set(s string) error {
	v, err := strconv.ParseFloat(s, 64)
	*f = legacyFloat(v)
	return err
}
func (f *legacyFloat) String() string { return strconv.FormatFloat(float64(*f), 'g', -1, 64) }

type legacyDuration time.Duration

func (d *legacyDuration) Set(s string) error {
	v, err := time.ParseDuration(s)
	*d = legacyDuration(v)
	return err
}
func (d *legacyDuration) String() string { return time.Duration(*d).String() }

// stringList splits its default at commas and trims blanks; a set value is
// split without trimming.
type stringList []string

func newStringList(def string) *stringList {
	l := stringList{}
	if def != "" {
		for _, s := range strings.Split(def, ",") {
			l = append(l, strings.Trim(s, " "))
		}
	}
	return &l
}
func (l *stringList) Set(s string) error {
	if s == "" {
		*l = stringList{}
	} else {
		*l = strings.Split(s, ",")
	}
	return nil
}
func (l *stringList) String() string { return strings.Join(*l, ",") }

func declare(listing, parsing *flag.FlagSet, d flagDecl) error {
	switch d.Kind {
	case "bool":
		v, err := strconv.ParseBool(d.Default)
		if err != nil {
			return err
		}
		listing.Bool(d.Name, v, d.Usage)
		lv := legacyBool(v)
		parsing.Var(&lv, d.Name, d.Usage)
	case "int", "int64":
		v, err := strconv.ParseInt(d.Default, 0, 64)
		if err != nil {
			return err
		}
		if d.Kind == "int" {
			listing.Int(d.Name, int(v), d.Usage)
		} else {
			listing.Int64(d.Name, v, d.Usage)
		}
		lv := legacyInt(v)
		parsing.Var(&lv, d.Name, d.Usage)
	case "uint", "uint64":
		v, err := strconv.ParseUint(d.Default, 0, 64)
		if err != nil {
			return err
		}
		if d.Kind == "uint" {
			listing.Uint(d.Name, uint(v), d.Usage)
		} else {
			listing.Uint64(d.Name, v, d.Usage)
		}
		lv := legacyUint(v)
		parsing.Var(&lv, d.Name, d.Usage)
	case "string":
		listing.String(d.Name, d.Default, d.Usage)
		parsing.String(d.Name, d.Default, d.Usage)
	case "float64":
		v, err := strconv.ParseFloat(d.Default, 64)
		if err != nil {
			return err
		}
		listing.Float64(d.Name, v, d.Usage)
		lv := legacyFloat(v)
		parsing.Var(&lv, d.Name, d.Usage)
	case "duration":
		v, err := time.ParseDuration(d.Default)
		if err != nil {
			return err
		}
		listing.Duration(d.Name, v, d.Usage)
		lv := legacyDuration(v)
		parsing.Var(&lv, d.Name, d.Usage)
	case "list":
		listing.Var(newStringList(d.Default), d.Name, d.Usage)
		parsing.Var(newStringList(d.Default), d.Name, d.Usage)
	default:
		return &json.UnsupportedValueError{Str: d.Kind}
	}
	return nil
}

// isZeroValue as Go's flag package decided it before it learnt to compare
// with a zero value of any kind: the kind's zero text, "false", "" or "0".
func isZeroValue(f *flag.Flag, value string) bool {
	typ := reflect.TypeOf(f.Value)
	var z reflect.Value
	if typ.Kind() == reflect.Ptr {
		z = reflect.New(typ.Elem())
	} else {
		z = reflect.Zero(typ)
	}
	if value == z.Interface().(flag.Value).String() {
		return true
	}
	switch value {
	case "false", "", "0":
		return true
	}
	return false
}

// printDefaults writes the system's listing of the set: a line feed, "-name",
// the kind word in parentheses, blanks up to the fortieth character, the help
// text and a quoted default when it is not a zero value.
func printDefaults(set *flag.FlagSet, out *bytes.Buffer, stdout *bytes.Buffer) {
	set.VisitAll(func(f *flag.Flag) {
		s := "\n-" + f.Name
		word, usage := flag.UnquoteUsage(f)
		if usage == f.Usage && word != "" {
			word = "(" + word + ") "
		}
		if word != "" {
			s += " " + word
		}
		for len(s) < 40 {
			s += " "
		}
		s += strings.ReplaceAll(usage, "\n", "\n    \t")
		if !isZeroValue(f, f.DefValue) {
			s += " (default: \"" + f.DefValue + "\")"
		}
		out.WriteString(s + "\n")
	})
	stdout.WriteString("\n")
}

func flagParse(in []byte) ([]byte, error) {
	var req flagRequest
	if err := json.Unmarshal(in, &req); err != nil {
		return nil, err
	}
	var out, stdout bytes.Buffer
	listing := flag.NewFlagSet(req.Name, flag.ContinueOnError)
	parsing := flag.NewFlagSet(req.Name, flag.ContinueOnError)
	parsing.SetOutput(&out)
	for _, d := range req.Decls {
		if err := declare(listing, parsing, d); err != nil {
			return nil, err
		}
	}
	parsing.Usage = func() {
		if req.Name == "" {
			out.WriteString("Usage:\n")
		} else {
			out.WriteString("Usage of " + req.Name + ":\n")
		}
		printDefaults(listing, &out, &stdout)
	}
	reply := flagReply{Unknown: []string{}, Values: map[string]string{}, Actual: []string{}}
	args := req.Args
	for {
		mark, stdoutMark := out.Len(), stdout.Len()
		err := parsing.Parse(args)
		rest := parsing.Args()
		if err != nil && strings.HasPrefix(err.Error(), "flag provided but not defined: -") {
			// Collected, not refused: drop Go's message and listing.
			out.Truncate(mark)
			stdout.Truncate(stdoutMark)
			reply.Unknown = append(reply.Unknown, strings.TrimPrefix(err.Error(), "flag provided but not defined: -"))
			args = rest
			continue
		}
		if err != nil {
			text := err.Error()
			reply.Error = &text
			reply.Args = append([]string{}, rest...)
			break
		}
		consumed := len(args) - len(rest)
		if len(rest) == 0 || (consumed > 0 && args[consumed-1] == "--") {
			reply.Args = append([]string{}, rest...)
			break
		}
		// Stopped at a positional argument: collect it and go on.
		reply.Unknown = append(reply.Unknown, rest[0])
		args = rest[1:]
	}
	parsing.VisitAll(func(f *flag.Flag) { reply.Values[f.Name] = f.Value.String() })
	parsing.Visit(func(f *flag.Flag) { reply.Actual = append(reply.Actual, f.Name) })
	sort.Strings(reply.Actual)
	reply.Output = out.String()
	reply.Stdout = stdout.String()
	return json.Marshal(reply)
}
