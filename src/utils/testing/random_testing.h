// Random sources for tests: one that gives the same byte every time, one that
// always fails.
#pragma once

#include <algorithm>
#include <atomic>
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

// Each read counts one up and ends with the count: distinct values in a
// repeatable order.
class CountingRandom final : public RandomSource {
 public:
  Error Read(std::span<uint8_t> out) override {
    uint64_t n = ++count_;
    std::fill(out.begin(), out.end(), 0);
    for (size_t i = out.size(); i > 0 && n != 0; --i, n >>= 8) out[i - 1] = static_cast<uint8_t>(n & 0xff);
    return Error();
  }

 private:
  std::atomic<uint64_t> count_{0};
};

class FailingRandom final : public RandomSource {
 public:
  Error Read(std::span<uint8_t>) override { return NewError("getrandom: no entropy"); }
};

}  // namespace kopa::utils::testing
