// Provider connections over Beast (see upstream_connection.hpp).
#include "proxy/upstream_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <poll.h>

#include <optional>
#include <utility>
#include <vector>

namespace tavrik::proxy {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

ssl::context& tls_context() {
  static ssl::context context = [] {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();  // the system CA store (SSL_CERT_FILE / SSL_CERT_DIR honoured)
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    return ctx;
  }();
  return context;
}

template <class Stream>
class ConnectionOf final : public Connection {
 public:
  template <class... Args>
  explicit ConnectionOf(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }

  void close() override { beast::get_lowest_layer(stream_).close(); }
  bool idle_and_open() override {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    if (!socket.is_open()) return false;
    if constexpr (requires { stream_.native_handle(); }) {
      if (SSL_pending(stream_.native_handle()) > 0) return false;  // TLS bytes already read
    }
    pollfd polled{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&polled, 1, 0) == 0;
  }
  void set_bounded(bool bounded) override {
    bounded_ = bounded;
    if (!bounded) beast::get_lowest_layer(stream_).expires_never();
  }
  asio::awaitable<beast::error_code> send(http::request<http::string_body>& req) override {
    arm();
    auto [ec, n] = co_await http::async_write(stream_, req, use_tuple);
    co_return ec;
  }
  asio::awaitable<beast::error_code> read_whole(
      beast::flat_buffer& buffer, http::response_parser<http::string_body>& parser) override {
    arm();
    auto [ec, n] = co_await http::async_read(stream_, buffer, parser, use_tuple);
    co_return ec;
  }
  asio::awaitable<beast::error_code> read_header(
      beast::flat_buffer& buffer, http::response_parser<http::buffer_body>& parser) override {
    arm();
    auto [ec, n] = co_await http::async_read_header(stream_, buffer, parser, use_tuple);
    co_return ec;
  }
  asio::awaitable<beast::error_code> read_some(
      beast::flat_buffer& buffer, http::response_parser<http::buffer_body>& parser) override {
    arm();
    auto [ec, n] = co_await http::async_read_some(stream_, buffer, parser, use_tuple);
    co_return ec;
  }

 private:
  void arm() {
    if (bounded_) beast::get_lowest_layer(stream_).expires_after(WHOLE_TIMEOUT);
  }

  Stream stream_;
  bool bounded_ = true;
};

}  // namespace

[[noreturn]] void throw_io(const beast::error_code& ec) {
  if (ec == beast::error::timeout) throw TransportError("timeout");
  const bool http_error = ec.category() == beast::error_code(http::error::bad_version).category();
  if (http_error && ec != http::error::end_of_stream && ec != http::error::partial_message) {
    throw TransportError("protocol_error");
  }
  throw TransportError("connection_closed");
}

asio::awaitable<std::unique_ptr<Connection>> open_connection(const Endpoint& endpoint,
                                                             bool bounded, CallCancel* cancel) {
  auto executor = co_await asio::this_coro::executor;
  // An address literal needs no resolver (whose lookups run on a helper thread).
  boost::system::error_code not_ip;
  auto literal = asio::ip::make_address(endpoint.host, not_ip);
  std::vector<tcp::endpoint> candidates;
  if (!not_ip) {
    candidates.emplace_back(literal, static_cast<unsigned short>(std::stoi(endpoint.port)));
  } else {
    tcp::resolver resolver(executor);
    StopWhile resolving(cancel, [&resolver] { resolver.cancel(); });
    auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
    if (rec) throw TransportError("name_resolution_failed");
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }

  beast::tcp_stream tcp_stream(executor);
  if (bounded) tcp_stream.expires_after(WHOLE_TIMEOUT);
  std::optional<StopWhile> connecting(std::in_place, cancel, [&tcp_stream] { tcp_stream.close(); });
  auto [cec, connected] = co_await tcp_stream.async_connect(candidates, use_tuple);
  if (cec == beast::error::timeout) throw TransportError("timeout");
  if (cec == asio::error::connection_refused) throw TransportError("connection_refused");
  if (cec) throw TransportError("connect_failed");
  beast::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  connecting.reset();  // the socket moves into the connection
  if (!endpoint.tls) {
    auto plain = std::make_unique<ConnectionOf<beast::tcp_stream>>(std::move(tcp_stream));
    plain->set_bounded(bounded);
    co_return plain;
  }
  auto secure = std::make_unique<ConnectionOf<beast::ssl_stream<beast::tcp_stream>>>(
      std::move(tcp_stream), tls_context());
  auto& tls = secure->stream();
  if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
    throw TransportError("tls_handshake_failed");
  }
  tls.set_verify_callback(ssl::host_name_verification(endpoint.host));
  StopWhile handshaking(cancel, [&secure] { secure->close(); });
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec == beast::error::timeout) throw TransportError("timeout");
  if (hec) throw TransportError("tls_handshake_failed");
  secure->set_bounded(bounded);
  co_return secure;
}

}  // namespace tavrik::proxy
