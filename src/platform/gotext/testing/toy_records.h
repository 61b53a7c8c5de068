// Records declared identically here and in the Go peer
// (tests/peers/gopeer/gotext_records.go), for print and JSON comparisons.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"

namespace kopa::gotext::testing {

struct Sample {
  static constexpr std::string_view kGoName = "Sample";
  std::string Name;
  int Count = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name);
    v("Count", self.Count);
  }
};

// A record with a String method: Go prints it through the method.
struct Color {
  static constexpr std::string_view kGoName = "Color";
  int V = 0;

  std::string String() const {
    static const char* const kNames[] = {"red", "green", "blue"};
    return V >= 0 && V < 3 ? kNames[V] : "color?";
  }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("V", self.V);
  }
};

struct Outer {
  static constexpr std::string_view kGoName = "Outer";
  Sample Inner;
  std::vector<std::string> Tags;
  std::map<std::string, int> Counts;
  Error Err;
  Time When;
  std::chrono::nanoseconds Wait{0};
  float Ratio = 0;
  Color Shade;
  std::vector<uint8_t> Raw;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Inner", self.Inner);
    v("Tags", self.Tags);
    v("Counts", self.Counts);
    v("Err", self.Err);
    v("When", self.When);
    v("Wait", self.Wait);
    v("Ratio", self.Ratio);
    v("Shade", self.Shade);
    v("Raw", self.Raw);
  }
};

}  // namespace kopa::gotext::testing
