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

type Inner struct {
	ID    int    `json:"id"`
	Label string `json:"label,omitempty"`
}

type Base struct {
	Kind   string `json:"kind"`
	Shared string
	Deep   int `json:"deep"`
	Only   int `json:"only_base"`
}

type Extra struct {
	Shared string `json:"Shared"`
	Deep   int    `json:"deep"`
	Note   string `json:"note"`
}

// Doc exercises every field option and value kind of the JSON codec.
type Doc struct {
	Base
	*Extra
	Name     string           `json:"name"`
	Kind     string           `json:"kind"`
	Count    int              `json:"count,omitempty"`
	Ratio    float32          `json:"ratio"`
	Score    float64          `json:"score,omitempty"`
	Big      uint64           `json:"big,string"`
	Flag     bool             `json:"flag,string"`
	Price    float64          `json:"price,string,omitempty"`
	Text     string           `json:"text,string"`
	Ptr      *int             `json:"ptr,string"`
	Wait     time.Duration    `json:"wait"`
	When     time.Time        `json:"when"`
	Later    *time.Time       `json:"later,omitempty"`
	Tags     []string         `json:"tags"`
	Always   []string         `json:"always"`
	Raw      []byte           `json:"raw,omitempty"`
	Counts   map[string]int   `json:"counts,omitempty"`
	ByID     map[int64]string `json:"by_id"`
	Items    []Inner          `json:"items"`
	Main     Inner            `json:"main"`
	Opt      *Inner           `json:"opt"`
	Any      interface{}      `json:"any"`
	Secret   string           `json:"-"`
	Dash     string           `json:"-,"`
	Untagged int
	Fixed    [2]int                 `json:"fixed"`
	Err      error                  `json:"err,omitempty"`
	Small    int8                   `json:"small"`
	Bytes    [3]uint8               `json:"bytes"`
	Flags    []bool                 `json:"flags,omitempty"`
	Nested   [][]int                `json:"nested,omitempty"`
	Meta     map[string]interface{} `json:"meta,omitempty"`
}

func init() {
	registerRecord(Inner{})
	registerRecord(Base{})
	registerRecord(Extra{})
	registerRecord(Doc{})
}
