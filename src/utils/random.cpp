/*
 * Reads random bytes from the kernel and shapes them into UUIDs and Base64 tokens. Both makers
 * take their bytes through a RandomSource and return its error before formatting anything.
 * PickRandomString stands apart, with its own shared generator.
 */
#include "utils/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

#include "platform/gotext/base64.h"

namespace kopa::utils {
namespace {

class SystemRandom final : public RandomSource {
 public:
  Error Read(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      // getrandom may return fewer bytes than asked, so the loop continues at the offset reached;
      // a call interrupted by a signal is repeated.
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return NewError(std::string("getrandom: ") + std::strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    return Error();
  }
};

}  // namespace

RandomSource& SecureRandom() {
  static SystemRandom source;
  return source;
}

Result<std::string> MakeUUID(RandomSource& source) {
  uint8_t b[16];
  if (Error err = source.Read(b); !err.ok()) return err;
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes split the 32 digits into 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

Result<std::string> MakeRandomStringWithLength(size_t n, RandomSource& source) {
  std::string bytes(n, '\0');
  if (Error err = source.Read({reinterpret_cast<uint8_t*>(bytes.data()), n}); !err.ok()) return err;
  return gotext::Base64Encode(bytes, gotext::Base64Encoding::kRawURL);
}

const std::string& PickRandomString(const std::vector<std::string>& list) {
  // With an empty list, size() - 1 would wrap to the largest size_t. The returned reference points
  // into list, so it lasts no longer than the list.
  if (list.empty()) throw std::invalid_argument("PickRandomString of an empty list");
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  // Drawing a number changes the generator's state, which all threads share.
  std::lock_guard lock(mu);
  std::uniform_int_distribution<size_t> pick(0, list.size() - 1);
  return list[pick(generator)];
}

}  // namespace kopa::utils
