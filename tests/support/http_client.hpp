// A small blocking HTTP/1.1 client for tests: real sockets on loopback, raw
// request bytes when a test needs a malformed request, Beast to read answers.
#pragma once

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>

namespace tavrik::test {

namespace http = boost::beast::http;
using Answer = http::response<http::string_body>;

class Connection {
 public:
  explicit Connection(unsigned short port) : socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  void send_raw(const std::string& bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes));
  }

  Answer read(bool head_request = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  Answer request(http::verb method, const std::string& target, const std::string& body = "",
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    // A name given twice is sent twice; the first replaces a default.
    std::vector<std::string> named;
    for (const auto& [name, value] : headers) {
      if (std::find(named.begin(), named.end(), name) == named.end()) {
        req.set(name, value);
        named.push_back(name);
      } else {
        req.insert(name, value);
      }
    }
    if (!body.empty() || method == http::verb::post) {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(socket_, req);
    return read(method == http::verb::head);
  }

  // True when the server has closed its side (a read gives end of file).
  bool closed_by_peer() {
    boost::beast::error_code ec;
    char byte;
    socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// An answer's header value, or "<absent>".
inline std::string header(const Answer& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? "<absent>" : std::string(it->value());
}

inline Answer request(unsigned short port, http::verb method, const std::string& target,
                      const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Connection conn(port);
  return conn.request(method, target, body, headers);
}

}  // namespace tavrik::test
