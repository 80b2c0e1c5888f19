// Who may use the engine from a browser. The engine listens on loopback only, but a web page the
// developer has open can still send it requests: by a name that resolves to 127.0.0.1 (DNS
// rebinding), which the Host check refuses, and with a plain fetch from its own origin, which the
// keyless local providers must refuse as those servers themselves do (the proxy does not forward
// the page's Origin, so they cannot see it). Pure functions on the event-loop thread.
#pragma once

#include "service/http_types.hpp"

#include <string_view>

namespace tavrik::service::browser_guard {

// True when the request names the engine itself: no Host at all (HTTP/1.0), or a Host of
// 127.0.0.1, localhost or [::1], with or without the engine's port, in any case.
bool host_allowed(const Request& req);

// True when the request carries no Origin (command-line tools, SDKs), or an Origin whose host is a
// loopback name (localhost, *.localhost, 127.0.0.0/8, [::1]), or one of an editor webview or
// browser extension.
bool origin_is_local(const Request& req);

}  // namespace tavrik::service::browser_guard
