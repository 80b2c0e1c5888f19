// The route table: exact paths and `{name}` segments that match one non-empty
// path segment. A path no route serves is 404; a path served only for other
// methods is 405 with an Allow header. HEAD is served by GET routes.
// Built once at start, then read-only on the event-loop thread.
#pragma once

#include "service/http_types.hpp"

#include <string>
#include <vector>

namespace tavrik::service {

class RouteTable {
 public:
  void add(http::verb method, std::string pattern, Handler handler);

  // Finds the handler and fills req.path_params; throws HttpError(404 or 405).
  const Handler& match(Request& req) const;

 private:
  struct Route {
    http::verb method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Splits a request target into a percent-decoded path and the raw query.
void split_target(std::string_view target, std::string& path, std::string& query);

}  // namespace tavrik::service
