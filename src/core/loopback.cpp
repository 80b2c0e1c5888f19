// Loopback hosts (see loopback.hpp).
#include "core/loopback.hpp"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace tavrik::core {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

}  // namespace tavrik::core
