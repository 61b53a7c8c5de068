// The proxies a listener trusts, and the client a request came from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace kopa::platform::http {

// Addresses and networks: "10.0.0.5", "10.1.0.0/16", "fd00::/8".
class PeerList {
 public:
  // Adds one entry; false when it is neither an address nor a network.
  bool Add(std::string_view entry);
  bool empty() const { return networks_.empty(); }
  // Whether the host of remote ("ip:port" or "[ip]:port") lies in one of them.
  bool Contains(std::string_view remote) const;

 private:
  struct Network {
    int family;
    unsigned char addr[16];
    int bits;
  };
  std::vector<Network> networks_;
};

// The address of the client a request came from: the host of its peer, or,
// when the peer is one of proxies, the last address of the X-Forwarded-For
// header, the one that proxy added (when it is an address).
std::string ClientAddress(const Request& r, const PeerList& proxies);

}  // namespace kopa::platform::http
