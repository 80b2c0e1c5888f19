// Runtime settings that the editor extension pushes with POST /config and the
// proxy reads on every request: `routing_enabled` (default false) and
// `cache_enabled` (default true). Held in memory only; every start begins
// with the defaults. Event-loop thread only, so no lock.
#pragma once

#include "service/http_types.hpp"

#include <boost/json/object.hpp>

namespace tavrik::service::runtime_config {

// A fresh copy of the settings, members in the order routing_enabled, cache_enabled.
boost::json::object get();
// For each of the two settings whose key holds a boolean in `changes`, takes it;
// missing keys, null values and every other key change nothing.
void update(const boost::json::object& changes);

// GET /config: the settings.
boost::asio::awaitable<Response> get_endpoint(Request& req);
// POST /config: a ConfigRequest (both members optional booleans, 422 otherwise) applied, then the
// settings.
boost::asio::awaitable<Response> set_endpoint(Request& req);

}  // namespace tavrik::service::runtime_config
