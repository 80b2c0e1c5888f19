// The cross-origin layer: every origin, method and request header is allowed,
// credentials are not. Preflight requests are answered here and never reach a
// route; other answers to cross-origin requests get an allow-origin header.
// Pure functions on the event-loop thread; throw nothing but std::bad_alloc.
#pragma once

#include "service/http_types.hpp"

namespace tavrik::service::cors {

// How long a browser may reuse a preflight answer, in seconds.
inline constexpr int PREFLIGHT_MAX_AGE = 600;

bool is_preflight(const Request& req);
Response preflight_response(const Request& req);
// Adds the allow-origin header when the request came from another origin.
void add_headers(const Request& req, Response& res);

}  // namespace tavrik::service::cors
