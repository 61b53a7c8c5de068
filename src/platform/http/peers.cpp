/*
 * Tells whether a peer lies in a set of networks, and uses that to choose the address that stands
 * for a request's client. Entries are parsed once into binary form with a prefix length; a lookup
 * parses the peer the same way and compares leading bits. X-Forwarded-For is read only after the
 * peer itself was found in the list.
 */
#include "platform/http/peers.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace kopa::platform::http {
namespace {

// The host of "ip:port" or "[ip]:port"; a bare address is its own host.
std::string_view HostOf(std::string_view remote) {
  // In "[::1]:80" the ']' is at 4, so 3 bytes from position 1 give "::1".
  if (remote.starts_with("[")) return remote.substr(1, remote.find(']') - 1);
  if (remote.find(':') != remote.rfind(':')) return remote;  // a bare IPv6 address
  return remote.substr(0, remote.find(':'));
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool PeerList::Add(std::string_view entry) {
  Network net{};
  const size_t slash = entry.find('/');
  const std::string address(entry.substr(0, slash));
  if (inet_pton(AF_INET, address.c_str(), net.addr) == 1) {
    net.family = AF_INET;
    net.bits = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), net.addr) == 1) {
    net.family = AF_INET6;
    net.bits = 128;
  } else {
    return false;
  }
  if (slash != std::string_view::npos) {
    const std::string bits(entry.substr(slash + 1));
    char* end = nullptr;
    const long n = std::strtol(bits.c_str(), &end, 10);
    // net.bits still holds the full width of the family here, so the length must lie in 0 to 32 or
    // 0 to 128. An empty or partly numeric one rejects the entry before anything is stored.
    if (bits.empty() || *end != '\0' || n < 0 || n > net.bits) return false;
    net.bits = static_cast<int>(n);
  }
  networks_.push_back(net);
  return true;
}

bool PeerList::Contains(std::string_view remote) const {
  const std::string host(HostOf(remote));
  unsigned char ip[16] = {};
  int family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), ip) != 1) {
    family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), ip) != 1) return false;
  }
  for (const Network& net : networks_) {
    if (net.family != family) continue;
    const int full = net.bits / 8, rest = net.bits % 8;
    if (std::memcmp(net.addr, ip, static_cast<size_t>(full)) != 0) continue;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    if (rest == 0 || (net.addr[full] & mask) == (ip[full] & mask)) return true;
  }
  return false;
}

std::string ClientAddress(const Request& r, const PeerList& proxies) {
  if (proxies.Contains(r.remote_addr)) {
    const std::vector<std::string>& forwarded = r.header.Values("X-Forwarded-For");
    if (!forwarded.empty()) {
      std::string_view last = forwarded.back();
      if (const size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
      const std::string address(Trimmed(last));
      unsigned char ip[16];
      if (inet_pton(AF_INET, address.c_str(), ip) == 1 || inet_pton(AF_INET6, address.c_str(), ip) == 1) {
        return address;
      }
    }
  }
  return std::string(HostOf(r.remote_addr));
}

}  // namespace kopa::platform::http
