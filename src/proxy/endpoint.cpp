// Provider addresses (see endpoint.hpp).
#include "proxy/endpoint.hpp"

#include "core/loopback.hpp"

#include <boost/beast/core/string.hpp>

namespace tavrik::proxy {

namespace beast = boost::beast;

Endpoint make_endpoint(std::string_view base_url, std::string_view target) {
  Endpoint endpoint;
  std::size_t scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) throw TransportError("invalid_target");
  std::string_view scheme = base_url.substr(0, scheme_end);
  if (beast::iequals(scheme, "https")) {
    endpoint.tls = true;
  } else if (beast::iequals(scheme, "http")) {
    endpoint.tls = false;
  } else {
    throw TransportError("invalid_target");
  }
  std::string_view authority = base_url.substr(scheme_end + 3);
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) {
    throw TransportError("invalid_target");
  }
  std::string_view host = authority;
  std::string_view port = endpoint.tls ? "443" : "80";
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw TransportError("invalid_target");
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw TransportError("invalid_target");
      port = rest.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(port)) > 65535) {
    throw TransportError("invalid_target");
  }
  endpoint.host = std::string(host);
  endpoint.port = std::string(port);
  endpoint.target = std::string(target);
  if (!endpoint.tls && !core::is_loopback_host(endpoint.host)) throw TransportError("insecure_target");
  return endpoint;
}

}  // namespace tavrik::proxy
