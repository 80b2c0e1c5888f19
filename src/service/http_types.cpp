// Response builders and the HttpError type (see http_types.hpp).
#include "service/http_types.hpp"

#include "core/json_writer.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/json.hpp>

namespace tavrik::service {

void Response::set_header(std::string name, std::string value) {
  for (auto& header : headers) {
    if (boost::beast::iequals(header.first, name)) {
      header.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

Response json_response(http::status status, const boost::json::value& body) {
  Response res;
  res.status = status;
  res.set_header("content-type", "application/json");
  res.body = core::write_json(body);
  return res;
}

Response detail_response(http::status status, boost::json::value detail) {
  boost::json::object envelope;
  envelope["detail"] = std::move(detail);
  return json_response(status, envelope);
}

Response reason_response(http::status status) {
  auto reason = http::obsolete_reason(status);
  return detail_response(status, boost::json::string(reason.data(), reason.size()));
}

Response internal_error_response() {
  Response res;
  res.status = http::status::internal_server_error;
  res.set_header("content-type", "text/plain; charset=utf-8");
  res.body = "Internal Server Error";
  return res;
}

bool status_allows_body(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

bool is_sendable(const Response& res) {
  unsigned status = static_cast<unsigned>(res.status);
  if (status < 200) return false;
  return status_allows_body(status) || (res.body.empty() && !res.stream);
}

HttpError::HttpError(http::status status, boost::json::value detail, Headers headers)
    : std::runtime_error("HTTP error " + std::to_string(static_cast<unsigned>(status))),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

}  // namespace tavrik::service
