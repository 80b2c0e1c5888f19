// Who may use the engine from a browser. The engine listens on loopback only, but any page the
// developer has open can still send it requests: by a name that resolves to 127.0.0.1 (DNS
// rebinding), which the Host check refuses, and with a plain fetch from its own origin, which the
// Origin check refuses. Every route holds the developer's data, settings or credentials (the
// ledger, the runtime switches, relayed provider keys, local model servers without a key), so a
// browser request is served only for the engine's own pages and the editor's webviews. Callers
// outside a browser (SDKs, agents, command-line tools, the extension's host process) send no
// Origin and are served. Pure functions on the event-loop thread; throw nothing but
// std::bad_alloc.
#pragma once

#include "service/http_types.hpp"

#include <string_view>

namespace tavrik::service::browser_guard {

// True when the request names the engine itself, which listens on `port`: no Host at all
// (HTTP/1.0), or a Host of 127.0.0.1, localhost or [::1], with or without that port, in any case.
bool host_allowed(const Request& req, unsigned short port);

// True when `origin` is one the engine on `port` serves: its own pages (http://127.0.0.1:<port>,
// http://localhost:<port>, http://[::1]:<port>) or an editor webview (vscode-webview://...,
// vscode-file://vscode-app). Compared without regard to case; "null" and anything else is
// foreign.
bool origin_allowed(std::string_view origin, unsigned short port);

// True when the request carries exactly one Origin and origin_allowed accepts it, or carries none
// and is not a browser's subresource request from another site: its `sec-fetch-site`, when
// present, is "same-origin" or "none", or its `sec-fetch-mode` is "navigate".
bool request_origin_allowed(const Request& req, unsigned short port);

}  // namespace tavrik::service::browser_guard
