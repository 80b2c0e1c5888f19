// Runtime settings store (see runtime_config.hpp).
#include "service/runtime_config.hpp"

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

}  // namespace tavrik::service::runtime_config
