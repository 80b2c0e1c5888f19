// Runtime settings store (see runtime_config.hpp).
#include "service/runtime_config.hpp"

#include "service/records.hpp"

#include <boost/json.hpp>

namespace tavrik::service::runtime_config {

namespace {

struct Settings {
  bool routing_enabled = false;
  bool cache_enabled = true;
};

Settings settings_;

void take(const boost::json::object& changes, const char* key, bool& setting) {
  auto it = changes.find(key);
  if (it != changes.end() && it->value().is_bool()) setting = it->value().get_bool();
}

}  // namespace

boost::json::object get() {
  return boost::json::object{{"routing_enabled", settings_.routing_enabled},
                             {"cache_enabled", settings_.cache_enabled}};
}

void update(const boost::json::object& changes) {
  take(changes, "routing_enabled", settings_.routing_enabled);
  take(changes, "cache_enabled", settings_.cache_enabled);
}

namespace {

const RecordSpec& config_request() {
  static const RecordSpec spec{{
      {"routing_enabled", FieldKind::boolean, false, true, nullptr},
      {"cache_enabled", FieldKind::boolean, false, true, nullptr},
  }};
  return spec;
}

}  // namespace

boost::asio::awaitable<Response> get_endpoint(Request&) {
  co_return json_response(http::status::ok, get());
}

boost::asio::awaitable<Response> set_endpoint(Request& req) {
  update(parse_record(config_request(), req.body));
  co_return json_response(http::status::ok, get());
}

}  // namespace tavrik::service::runtime_config
