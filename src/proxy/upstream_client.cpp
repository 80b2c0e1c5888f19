// Provider connections over Beast (see upstream_client.hpp). The plain and the
// TLS stream share one small interface so that the exchange logic is written once.
// A connection whose exchange ended cleanly waits in its event loop's pool for the
// next call to the same provider, which saves a TCP (and TLS) handshake per call.
#include "proxy/upstream_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <poll.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tavrik::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t RELAY_CHUNK = 16 * 1024;
// Idle connections kept per provider address, and how long one may wait: providers
// close idle connections themselves after a minute or more.
constexpr std::size_t IDLE_PER_TARGET = 64;
constexpr auto IDLE_LIMIT = std::chrono::seconds(30);

// The kind of a failed read or write on an established connection.
[[noreturn]] void throw_io(const beast::error_code& ec) {
  if (ec == beast::error::timeout) throw TransportError("timeout");
  const bool http_error = ec.category() == beast::error_code(http::error::bad_version).category();
  if (http_error && ec != http::error::end_of_stream && ec != http::error::partial_message) {
    throw TransportError("protocol_error");
  }
  throw TransportError("connection_closed");
}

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

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

// How a caller cancels a call in progress: while the call waits (for a name, a connect, a TLS
// handshake, the answer), it registers what stops that wait (cancelling the resolver, closing the
// socket), and cancel() runs it, so the wait ends with an error; a wait that would begin after
// the cancel fails at once. Event-loop thread only: a cancel comes while the call is suspended.
class CallCancel {
 public:
  void cancel() {
    cancelled_ = true;
    if (stop_current_) stop_current_();
  }

 private:
  friend class StopWhile;
  std::function<void()> stop_current_;
  bool cancelled_ = false;
};

// Registers how to stop one wait of a call (nothing when `call` is null) and hands the previous
// registration back afterwards, so that waits nested in a longer one return cancellation to it.
// Throws TransportError("connection_closed") when the call was already cancelled.
class StopWhile {
 public:
  StopWhile(CallCancel* call, std::function<void()> stop) : call_(call) {
    if (!call_) return;
    if (call_->cancelled_) throw TransportError("connection_closed");
    previous_ = std::exchange(call_->stop_current_, std::move(stop));
  }
  ~StopWhile() {
    if (call_) call_->stop_current_ = std::move(previous_);
  }
  StopWhile(const StopWhile&) = delete;
  StopWhile& operator=(const StopWhile&) = delete;

 private:
  CallCancel* call_;
  std::function<void()> previous_;
};

// One upstream connection, plain or TLS.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void set_bounded(bool bounded) = 0;
  virtual void close() = 0;
  // False once the provider has closed the connection or sent anything unasked:
  // an idle connection has nothing to read.
  virtual bool idle_and_open() = 0;
  virtual asio::awaitable<beast::error_code> send(http::request<http::string_body>& req) = 0;
  virtual asio::awaitable<beast::error_code> read_whole(
      beast::flat_buffer& buffer, http::response_parser<http::string_body>& parser) = 0;
  virtual asio::awaitable<beast::error_code> read_header(
      beast::flat_buffer& buffer, http::response_parser<http::buffer_body>& parser) = 0;
  virtual asio::awaitable<beast::error_code> read_some(
      beast::flat_buffer& buffer, http::response_parser<http::buffer_body>& parser) = 0;
};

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

asio::awaitable<std::unique_ptr<Connection>> open_connection(const Endpoint& endpoint,
                                                             bool bounded, CallCancel* stop) {
  auto executor = co_await asio::this_coro::executor;
  // An address literal needs no resolver (whose lookups run on a helper thread).
  boost::system::error_code not_ip;
  auto literal = asio::ip::make_address(endpoint.host, not_ip);
  std::vector<tcp::endpoint> candidates;
  if (!not_ip) {
    candidates.emplace_back(literal, static_cast<unsigned short>(std::stoi(endpoint.port)));
  } else {
    tcp::resolver resolver(executor);
    StopWhile resolving(stop, [&resolver] { resolver.cancel(); });
    auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
    if (rec) throw TransportError("name_resolution_failed");
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }

  beast::tcp_stream tcp_stream(executor);
  if (bounded) tcp_stream.expires_after(WHOLE_TIMEOUT);
  std::optional<StopWhile> connecting(std::in_place, stop, [&tcp_stream] { tcp_stream.close(); });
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
  StopWhile handshaking(stop, [&secure] { secure->close(); });
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec == beast::error::timeout) throw TransportError("timeout");
  if (hec) throw TransportError("tls_handshake_failed");
  secure->set_bounded(bounded);
  co_return secure;
}

// Idle connections of one event loop, by provider address. Only that loop's
// thread touches it; destroyed with the loop, closing what it holds.
class ConnectionPool final : public asio::execution_context::service {
 public:
  using key_type = ConnectionPool;
  static inline asio::execution_context::id id;

  explicit ConnectionPool(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // The most recently used idle connection to `key` that is still open, if any.
  std::unique_ptr<Connection> take(const std::string& key) {
    auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    auto& waiting = found->second;
    const auto now = std::chrono::steady_clock::now();
    while (!waiting.empty()) {
      Idle idle = std::move(waiting.back());
      waiting.pop_back();
      if (now - idle.since < IDLE_LIMIT && idle.connection->idle_and_open()) {
        return std::move(idle.connection);
      }
    }
    return nullptr;
  }

  void give(const std::string& key, std::unique_ptr<Connection> connection) {
    auto& waiting = idle_[key];
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(waiting, [&](const Idle& idle) { return now - idle.since >= IDLE_LIMIT; });
    if (waiting.size() >= IDLE_PER_TARGET) waiting.erase(waiting.begin());
    waiting.push_back(Idle{std::move(connection), now});
  }

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };

  void shutdown() override { idle_.clear(); }

  std::unordered_map<std::string, std::vector<Idle>> idle_;
};

std::string pool_key(const Endpoint& endpoint) {
  return (endpoint.tls ? "https://" : "http://") + endpoint.host + "|" + endpoint.port;
}

// A connection to `endpoint`: an idle one from this loop's pool, else a new one.
// `reused` says which.
asio::awaitable<std::unique_ptr<Connection>> acquire(const Endpoint& endpoint, bool bounded,
                                                     bool& reused, CallCancel* stop) {
  auto executor = co_await asio::this_coro::executor;
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  // The pool registers only once a connection exists, so that the loop shuts it
  // down, closing its sockets, before the socket services it depends on.
  if (asio::has_service<ConnectionPool>(loop)) {
    if (auto idle = asio::use_service<ConnectionPool>(loop).take(pool_key(endpoint))) {
      idle->set_bounded(bounded);
      reused = true;
      co_return idle;
    }
  }
  reused = false;
  co_return co_await open_connection(endpoint, bounded, stop);
}

// The first read of an answer: all of a whole answer, the header of a stream.
asio::awaitable<beast::error_code> read_answer(Connection& connection, beast::flat_buffer& buffer,
                                               http::response_parser<http::string_body>& parser) {
  return connection.read_whole(buffer, parser);
}
asio::awaitable<beast::error_code> read_answer(Connection& connection, beast::flat_buffer& buffer,
                                               http::response_parser<http::buffer_body>& parser) {
  return connection.read_header(buffer, parser);
}

template <class Body>
void fresh_parser(std::optional<http::response_parser<Body>>& parser) {
  parser.emplace();
  parser->header_limit(service::HEADER_LIMIT);
  parser->body_limit(boost::none);
}

// Sends `req` to `endpoint`, on an idle connection when there is one, and reads the answer's
// first part into a fresh `parser`, past interim answers (100 Continue, 103 Early Hints), which
// HTTP clients skip; a protocol switch was never asked for. Gives the connection.
// A paid call is never sent twice: only when an idle connection turns out closed before the
// request could be written (the provider cannot have acted on a request it did not receive
// whole) does it go once more, on a new connection. A failure after the request was written is
// the caller's failure, whatever the provider did with it. `stop`, when given, cancels the
// exchange wherever it waits. Throws TransportError.
template <class Body>
asio::awaitable<std::unique_ptr<Connection>> exchange(
    const Endpoint& endpoint, bool bounded, http::request<http::string_body>& req,
    beast::flat_buffer& buffer, std::optional<http::response_parser<Body>>& parser,
    CallCancel* stop = nullptr) {
  bool reused = false;
  auto connection = co_await acquire(endpoint, bounded, reused, stop);
  StopWhile exchanging(stop, [&connection] { connection->close(); });
  auto ec = co_await connection->send(req);
  if (ec && reused && ec != beast::error::timeout) {
    connection = co_await open_connection(endpoint, bounded, stop);
    ec = co_await connection->send(req);
  }
  if (ec) throw_io(ec);
  buffer.clear();
  buffer.reserve(service::READ_CHUNK);  // Beast reads at most the free capacity per call
  for (;;) {
    fresh_parser(parser);
    ec = co_await read_answer(*connection, buffer, *parser);
    if (ec) throw_io(ec);
    const unsigned status = parser->get().result_int();
    if (status >= 200) co_return connection;
    if (status == 101) throw TransportError("protocol_error");
  }
}

// Puts a connection whose exchange has ended cleanly back for the next call, when
// the provider keeps it open and sent nothing beyond the answer.
void release(const asio::any_io_executor& executor, const Endpoint& endpoint,
             std::unique_ptr<Connection> connection, bool keep_alive,
             const beast::flat_buffer& unread) {
  if (!keep_alive || unread.size() != 0) return;
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  asio::use_service<ConnectionPool>(loop).give(pool_key(endpoint), std::move(connection));
}

http::request<http::string_body> build_request(const Endpoint& endpoint, const Headers& headers,
                                               std::string body) {
  http::request<http::string_body> req{http::verb::post, endpoint.target, 11};
  bool default_port = endpoint.port == (endpoint.tls ? "443" : "80");
  bool ipv6 = endpoint.host.find(':') != std::string::npos;
  std::string host = ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
  req.set(http::field::host, default_port ? host : host + ":" + endpoint.port);
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.set(http::field::accept_encoding, "identity");
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

}  // namespace

Endpoint make_endpoint(std::string_view base_url, std::string_view target) {
  Endpoint endpoint;
  std::size_t scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) throw TransportError("invalid_target");
  std::string_view scheme = base_url.substr(0, scheme_end);
  if (beast::iequals(scheme, "https")) {
    endpoint.tls = true;
  } else if (beast::iequals(scheme, "http")) {
    endpoint.tls = false;
  } else {
    throw TransportError("invalid_target");
  }
  std::string_view authority = base_url.substr(scheme_end + 3);
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) {
    throw TransportError("invalid_target");
  }
  std::string_view host = authority;
  std::string_view port = endpoint.tls ? "443" : "80";
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw TransportError("invalid_target");
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw TransportError("invalid_target");
      port = rest.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(port)) > 65535) {
    throw TransportError("invalid_target");
  }
  endpoint.host = std::string(host);
  endpoint.port = std::string(port);
  endpoint.target = std::string(target);
  if (!endpoint.tls && !is_loopback_host(endpoint.host)) throw TransportError("insecure_target");
  return endpoint;
}

asio::awaitable<UpstreamAnswer> post_whole(const Endpoint& endpoint, const Headers& headers,
                                           std::string body) {
  auto req = build_request(endpoint, headers, std::move(body));
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  auto connection = co_await exchange(endpoint, true, req, buffer, parser);
  auto executor = co_await asio::this_coro::executor;
  release(executor, endpoint, std::move(connection), parser->get().keep_alive(), buffer);
  co_return UpstreamAnswer{parser->get().result_int(), std::move(parser->get().body())};
}

struct UpstreamStream::State {
  Endpoint endpoint;
  Headers headers;
  std::string body;
  CompletionHandler on_complete;
  std::unique_ptr<Connection> connection;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::string relayed;
  std::array<char, RELAY_CHUNK> chunk{};
  // abort() ends the exchange at whatever it waits for (name resolution, connect, TLS
  // handshake, the answer's head).
  CallCancel cancel;
  bool started = false;
  bool finished = false;
  bool complete = false;  // the answer ended normally

  // The next piece of the answer's body, or nothing once it has ended.
  asio::awaitable<std::optional<std::string>> next_chunk() {
    if (!started) {
      started = true;
      auto req = build_request(endpoint, headers, std::move(body));
      connection = co_await exchange(endpoint, false, req, buffer, parser, &cancel);
    }
    while (!parser->is_done()) {
      auto& piece = parser->get().body();
      piece.data = chunk.data();
      piece.size = chunk.size();
      auto ec = co_await connection->read_some(buffer, *parser);
      if (ec && ec != http::error::need_buffer) throw_io(ec);
      std::size_t n = take_buffered(chunk.size() - parser->get().body().size);
      if (n == 0) continue;
      if (on_complete) relayed.append(chunk.data(), n);
      co_return std::string(chunk.data(), n);
    }
    co_return std::nullopt;
  }

  // Parses body bytes that have already arrived into chunk[filled..], without
  // waiting on the socket, so that events that came together leave together.
  std::size_t take_buffered(std::size_t filled) {
    while (!parser->is_done() && buffer.size() > 0 && filled < chunk.size()) {
      auto& piece = parser->get().body();
      piece.data = chunk.data() + filled;
      piece.size = chunk.size() - filled;
      beast::error_code ec;
      std::size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      filled = chunk.size() - parser->get().body().size;
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) throw_io(ec);
      if (used == 0) break;
    }
    return filled;
  }
};

UpstreamStream::UpstreamStream(Endpoint endpoint, Headers headers, std::string body,
                               CompletionHandler on_complete)
    : state_(std::make_unique<State>()) {
  state_->endpoint = std::move(endpoint);
  state_->headers = std::move(headers);
  state_->body = std::move(body);
  state_->on_complete = std::move(on_complete);
}

UpstreamStream::~UpstreamStream() = default;

void UpstreamStream::abort() {
  state_->cancel.cancel();
  if (state_->connection) state_->connection->close();
}

asio::awaitable<std::optional<std::string>> UpstreamStream::next() {
  State& s = *state_;
  if (s.finished) co_return std::nullopt;
  try {
    if (auto chunk = co_await s.next_chunk()) co_return chunk;
  } catch (...) {
    // A broken exchange is over: release the connection at once.
    s.finished = true;
    s.connection.reset();
    throw;
  }
  s.finished = true;
  s.complete = true;
  auto executor = co_await asio::this_coro::executor;
  release(executor, s.endpoint, std::move(s.connection), s.parser->get().keep_alive(), s.buffer);
  co_return std::nullopt;
}

asio::awaitable<void> UpstreamStream::finish() {
  State& s = *state_;
  if (!s.complete || !s.on_complete) co_return;
  // Runs once: the handler and the relayed bytes leave the stream.
  CompletionHandler handler = std::exchange(s.on_complete, {});
  std::string relayed = std::move(s.relayed);
  co_await handler(relayed);
}

}  // namespace tavrik::proxy
