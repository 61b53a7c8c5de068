package main

// Records the C++ gotext tests declare too (src/platform/gotext/testing/toy_records.h).

import "time"

type Sample struct {
	Name  string
	Count int
}

type Color struct {
	V int
}

func (c Color) String() string {
	if c.V >= 0 && c.V < 3 {
		return []string{"red", "green", "blue"}[c.V]
	}
	return "color?"
}

type Outer struct {
	Inner  Sample
	Tags   []string
	Counts map[string]int
	Err    error
	When   time.Time
	Wait   time.Duration
	Ratio  float32
	Shade  Color
	Raw    []byte
}

func init() {
	registerRecord(Sample{})
	registerRecord(Color{})
	registerRecord(Outer{})
}
