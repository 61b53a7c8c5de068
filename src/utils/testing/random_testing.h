// Random sources for tests: one that gives the same byte every time, one that
// always fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "utils/random.h"

namespace kopa::utils::testing {

class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(uint8_t value) : value_(value) {}
  Error Read(std::span<uint8_t> out) override {
    std::fill(out.begin(), out.end(), value_);
    return Error();
  }

 private:
  uint8_t value_;
};

class FailingRandom final : public RandomSource {
 public:
  Error Read(std::span<uint8_t>) override { return NewError("getrandom: no entropy"); }
};

}  // namespace kopa::utils::testing
