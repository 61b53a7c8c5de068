// libFuzzer target for the decoder: any bytes, decoded into every kind of
// target, must fail cleanly or give a value whose own stream is stable (a
// second round through the codec writes the same bytes as the first).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/gob/gob.h"
#include "platform/gob/gob_test_toys.h"

namespace kopa::gob::toy {
namespace {

// Go's time form cannot carry a negative zone offset with seconds: each trip
// through it moves the offset (Go does the same). Such values are exempt
// from the stability check.
bool HasDriftingZone(const std::string& dump) {
  for (size_t at = dump.find("t("); at != std::string::npos; at = dump.find("t(", at + 2)) {
    size_t close = dump.find(')', at);
    size_t comma = dump.rfind(',', close);
    if (close == std::string::npos || comma == std::string::npos || comma < at) continue;
    std::string zone = dump.substr(comma + 1, close - comma - 1);
    if (zone != "UTC" && !zone.empty() && zone[0] == '-' && std::atol(zone.c_str()) % 60 != 0) return true;
  }
  return false;
}

template <class T>
void Check(std::string_view input) {
  T first{};
  if (!Decode(input, first).ok()) return;
  Result<std::string> once = Encode(first);
  if (!once.ok()) return;  // a decoded value Go could not write either (a zone offset of -1 minute)
  T second{};
  if (Error err = Decode(*once, second); !err.ok()) {
    std::fprintf(stderr, "our own stream does not decode: %s\n", err.Message().c_str());
    std::abort();
  }
  Result<std::string> twice = Encode(second);
  if (HasDriftingZone(Dump(first))) return;
  if (!twice.ok() || *twice != *once) {
    std::fprintf(stderr, "second round differs:\n%s\n%s\n", Dump(first).c_str(), Dump(second).c_str());
    std::abort();
  }
}

}  // namespace
}  // namespace kopa::gob::toy

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kopa::gob;
  using namespace kopa::gob::toy;
  static const bool registered = (RegisterToys(), true);
  (void)registered;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check<Holder>(input);
  Check<Containers>(input);
  Check<Basics>(input);
  Check<Optionals>(input);
  Check<Times>(input);
  Check<Bigs>(input);
  Check<Derived>(input);
  Check<Wide>(input);
  Check<Narrow>(input);
  Check<std::shared_ptr<Shape>>(input);
  Check<Any>(input);
  Check<std::vector<std::string>>(input);
  Check<std::map<std::string, int64_t>>(input);
  Check<kopa::Time>(input);
  (void)Skip(input);
  return 0;
}
