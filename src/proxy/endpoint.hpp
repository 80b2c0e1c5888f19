// Where a provider call goes, and how a call fails. An endpoint is a provider's base address
// (its public default or TAVRIK_<KEY>_BASE_URL) with the call's path; plain HTTP is allowed for
// loopback targets only, so that a caller's key never crosses a network in the clear.
//
// Transport failures are TransportError with a short kind name:
//   invalid_target, insecure_target, name_resolution_failed, connection_refused,
//   connect_failed, tls_handshake_failed, timeout, connection_closed, protocol_error.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tavrik::proxy {

struct Endpoint {
  bool tls = true;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  std::string target;  // path and query
};

class TransportError : public std::runtime_error {
 public:
  explicit TransportError(std::string kind) : std::runtime_error(kind), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// "scheme://host[:port]" (a trailing slash allowed) followed by `target`.
// Throws TransportError("invalid_target") for anything else and
// TransportError("insecure_target") for plain HTTP to a host that is not loopback.
Endpoint make_endpoint(std::string_view base_url, std::string_view target);

}  // namespace tavrik::proxy
