// Host and Origin checks (see browser_guard.hpp).
#include "service/browser_guard.hpp"


#include <array>
#include <string>

namespace tavrik::service::browser_guard {

namespace {

// Origins and hosts are ASCII on the wire; only ASCII letters fold (a Unicode mapping would let
// the Kelvin sign pass for "k").
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A webview's origin names its extension by an opaque id after the scheme.
constexpr std::string_view WEBVIEW_SCHEME = "vscode-webview://";
// The editor's own windows.
constexpr std::string_view EDITOR_APP = "vscode-file://vscode-app";

}  // namespace

bool host_allowed(const Request& req, unsigned short port) {
  if (req.headers.count(http::field::host) == 0) return true;
  if (req.headers.count(http::field::host) > 1) return false;
  std::string host = ascii_lower(req.headers[http::field::host]);
  const std::string port_suffix = ":" + std::to_string(port);
  if (host.ends_with(port_suffix)) host.resize(host.size() - port_suffix.size());
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool origin_allowed(std::string_view origin, unsigned short port) {
  const std::string lower = ascii_lower(origin);
  const std::string port_suffix = ":" + std::to_string(port);
  for (std::string_view own : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (lower.size() == own.size() + port_suffix.size() && lower.starts_with(own) &&
        lower.ends_with(port_suffix)) {
      return true;
    }
  }
  if (lower == EDITOR_APP) return true;
  if (!lower.starts_with(WEBVIEW_SCHEME)) return false;
  // An origin is scheme and host only: a webview id is one label of letters, digits and dashes.
  std::string_view id = std::string_view(lower).substr(WEBVIEW_SCHEME.size());
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool request_origin_allowed(const Request& req, unsigned short port) {
  const std::size_t count = req.headers.count(http::field::origin);
  if (count > 1) return false;
  if (count == 1) return origin_allowed(req.headers[http::field::origin], port);
  // Browsers send no Origin with a GET in no-cors mode (an image, a script tag): such a request
  // still has effects (the model's load, say) though its answer cannot be read. Its fetch metadata
  // says where it came from; a navigation stays allowed, so that a link opens the dashboard.
  auto site = req.headers.find("sec-fetch-site");
  if (site == req.headers.end()) return true;
  const std::string value = ascii_lower(site->value());
  if (value == "same-origin" || value == "none") return true;
  return ascii_lower(req.headers["sec-fetch-mode"]) == "navigate";
}

}  // namespace tavrik::service::browser_guard
