// Whether a host names this machine: the one rule for where plain HTTP may go and which browser
// origins count as local. Pure; any thread; throws nothing but std::bad_alloc.
#pragma once

#include <string_view>

namespace tavrik::core {

// True for `localhost` and for address literals in 127.0.0.0/8 or ::1 (IPv6 without brackets).
bool is_loopback_host(std::string_view host);

}  // namespace tavrik::core
