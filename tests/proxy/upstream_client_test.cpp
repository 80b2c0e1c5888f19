// The provider client against a loopback mock: whole answers, streamed relays,
// and the kind names of transport failures.
#include "proxy/upstream_client.hpp"
#include "proxy/upstream_stream.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_loop.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <set>

namespace asio = boost::asio;
using namespace tavrik::proxy;
using tavrik::test::MockReply;
using tavrik::test::MockUpstream;
using tavrik::test::ReceivedRequest;

namespace {

using tavrik::test::run_on_loop;

std::string failure_kind(asio::awaitable<UpstreamAnswer> work) {
  try {
    run_on_loop(std::move(work));
  } catch (const TransportError& e) {
    return e.kind();
  }
  return "<no failure>";
}

// Opens a stream and reads it to its end, then lets it finish, as the proxy and the server do;
// returns the chunks, or the failure kind as the last element.
std::vector<std::string> drain(UpstreamStream& stream) {
  return run_on_loop([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> chunks;
    try {
      co_await stream.open();
      while (auto chunk = co_await stream.next()) chunks.push_back(*chunk);
    } catch (const TransportError& e) {
      chunks.push_back("!" + e.kind());
      co_return chunks;
    }
    co_await stream.finish();
    co_return chunks;
  }());
}

// Tells the test what a stream's watcher saw: the bytes relayed and whether the answer
// completed.
struct Seen {
  std::string relayed;
  bool completed = false;
};

class RecordingWatcher : public StreamWatcher {
 public:
  explicit RecordingWatcher(Seen& seen) : seen_(seen) {}
  void relayed(std::string_view bytes) override { seen_.relayed += bytes; }
  boost::asio::awaitable<void> completed() override {
    seen_.completed = true;
    co_return;
  }

 private:
  Seen& seen_;
};

unsigned short closed_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

}  // namespace

TEST(UpstreamClient, EndpointsFromBaseAddresses) {
  struct Case {
    const char* base;
    bool tls;
    const char* host;
    const char* port;
  };
  const Case good[] = {
      {"https://api.example.com", true, "api.example.com", "443"},
      {"https://api.example.com/", true, "api.example.com", "443"},
      {"HTTPS://api.example.com:8443", true, "api.example.com", "8443"},
      {"http://127.0.0.1:11434", false, "127.0.0.1", "11434"},
      {"http://localhost", false, "localhost", "80"},
      {"http://[::1]:9000", false, "::1", "9000"},
  };
  for (const auto& c : good) {
    Endpoint e = make_endpoint(c.base, "/v1/messages?beta=true");
    EXPECT_EQ(e.tls, c.tls) << c.base;
    EXPECT_EQ(e.host, c.host) << c.base;
    EXPECT_EQ(e.port, c.port) << c.base;
    EXPECT_EQ(e.target, "/v1/messages?beta=true");
  }
  const std::pair<const char*, const char*> bad[] = {
      {"api.example.com", "invalid_target"},
      {"ftp://api.example.com", "invalid_target"},
      {"https://", "invalid_target"},
      {"https://a.example/path", "invalid_target"},
      {"https://user@a.example", "invalid_target"},
      {"https://a.example:x", "invalid_target"},
      {"https://a.example:65536", "invalid_target"},
      {"http://api.example.com", "insecure_target"},
      {"http://10.0.0.8:8080", "insecure_target"},
  };
  for (const auto& [base, kind] : bad) {
    try {
      make_endpoint(base, "/");
      ADD_FAILURE() << base << " accepted";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), kind) << base;
    }
  }
}

TEST(UpstreamClient, WholeAnswerIsRelayedWithTheHeadersGiven) {
  MockUpstream mock([](const ReceivedRequest&) {
    return MockReply{429, "application/json", R"({"error":{"type":"rate_limit_error"}})"};
  });
  Endpoint endpoint = make_endpoint(mock.base_url(), "/v1/messages?beta=true");
  Headers headers{{"x-api-key", "sk-test"}, {"content-type", "application/json"}};
  UpstreamAnswer answer = run_on_loop(post_whole(endpoint, headers, R"({"model":"m"})"));
  EXPECT_EQ(answer.status, 429u);
  EXPECT_EQ(answer.body, R"({"error":{"type":"rate_limit_error"}})");
  auto seen = mock.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(seen[0].body, R"({"model":"m"})");
  EXPECT_EQ(seen[0].headers["x-api-key"], "sk-test");
  EXPECT_EQ(seen[0].headers["accept-encoding"], "identity");
  EXPECT_EQ(seen[0].headers["content-length"], "13");
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(mock.port()));
}

TEST(UpstreamClient, AnswersRelayOnlyTheBackOffAndRequestIdHeaders) {
  const Headers offered{{"Retry-After", "7"},
                        {"request-id", "req_1"},
                        {"x-request-id", "xr_1"},
                        {"anthropic-ratelimit-tokens-reset", "2025-01-01T00:00:00Z"},
                        {"X-RateLimit-Remaining-Requests", "0"},
                        {"x-ratelimit-", "no name after the prefix"},
                        {"x-request-idx", "1"},
                        {"openai-processing-ms", "12"},
                        {"set-cookie", "a=b"},
                        {"connection", "close"},
                        {"keep-alive", "timeout=5"},
                        {"proxy-authenticate", "Basic"}};
  const Headers relayed{{"retry-after", "7"},
                        {"request-id", "req_1"},
                        {"x-request-id", "xr_1"},
                        {"anthropic-ratelimit-tokens-reset", "2025-01-01T00:00:00Z"},
                        {"x-ratelimit-remaining-requests", "0"}};
  MockUpstream mock([&](const ReceivedRequest& r) {
    MockReply reply{.status = 429, .body = "{}", .headers = offered};
    if (r.target == "/stream") reply.events = {"data: 1\n\n"};
    return reply;
  });
  UpstreamAnswer answer = run_on_loop(post_whole(make_endpoint(mock.base_url(), "/"), {}, "{}"));
  EXPECT_EQ(answer.status, 429u);
  EXPECT_EQ(answer.relayed, relayed);
  UpstreamStream stream(make_endpoint(mock.base_url(), "/stream"), {}, "{}");
  EXPECT_EQ(drain(stream), std::vector<std::string>{"data: 1\n\n"});
  EXPECT_EQ(stream.relayed_headers(), relayed);
}

TEST(UpstreamClient, TransportFailuresHaveShortKinds) {
  EXPECT_EQ(failure_kind(post_whole(
                make_endpoint("http://127.0.0.1:" + std::to_string(closed_port()), "/"), {}, "")),
            "connection_refused");
  MockUpstream silent(
      [](const ReceivedRequest&) { return MockReply{.close_without_answer = true}; });
  EXPECT_EQ(failure_kind(post_whole(make_endpoint(silent.base_url(), "/"), {}, "{}")),
            "connection_closed");
  MockUpstream garbage(
      [](const ReceivedRequest&) { return MockReply{.raw = "SMTP ready\r\n\r\n"}; });
  EXPECT_EQ(failure_kind(post_whole(make_endpoint(garbage.base_url(), "/"), {}, "{}")),
            "protocol_error");
  MockUpstream cut([](const ReceivedRequest&) {
    return MockReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial"};
  });
  EXPECT_EQ(failure_kind(post_whole(make_endpoint(cut.base_url(), "/"), {}, "{}")),
            "connection_closed");
}

TEST(UpstreamClient, TlsPeersMustPresentATrustedCertificate) {
  // A TLS server whose certificate no CA vouches for: the handshake must fail.
  MockUpstream plain([](const ReceivedRequest&) { return MockReply{}; });
  EXPECT_EQ(failure_kind(post_whole(Endpoint{true, "127.0.0.1", std::to_string(plain.port()), "/"},
                                    {}, "{}")),
            "tls_handshake_failed");
}

TEST(UpstreamClient, StreamRelaysEachEventAndReportsTheWhole) {
  const std::vector<std::string> events = {"event: a\ndata: {\"n\":1}\n\n",
                                           "event: b\ndata: {\"n\":2}\n\n", "data: [DONE]\n\n"};
  MockUpstream mock([&](const ReceivedRequest&) {
    return MockReply{.status = 401,
                     .content_type = "text/event-stream",
                     .events = events,
                     .pause = std::chrono::milliseconds(20)};
  });
  Seen seen;
  UpstreamStream stream(make_endpoint(mock.base_url(), "/v1/messages"), {}, "{}",
                        std::make_unique<RecordingWatcher>(seen));
  auto chunks = drain(stream);
  std::string joined;
  for (const auto& c : chunks) joined += c;
  EXPECT_EQ(joined, events[0] + events[1] + events[2]);
  EXPECT_EQ(chunks.size(), 3u);  // one chunk per event: nothing waits for the rest
  EXPECT_EQ(seen.relayed, joined);
  EXPECT_TRUE(seen.completed);
}

// Whole and streamed calls, two of each, to `mock` on one event loop, `pause` after each.
void call_twice_each(MockUpstream& mock,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  run_on_loop([&]() -> asio::awaitable<void> {
    const Endpoint whole = make_endpoint(mock.base_url(), "/whole");
    const Endpoint streamed = make_endpoint(mock.base_url(), "/stream");
    const Headers none;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 2; ++i) {
      std::string body = "{}";
      UpstreamAnswer answer = co_await post_whole(whole, none, std::move(body));
      EXPECT_EQ(answer.body, "{}");
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
      UpstreamStream stream(streamed, none, "{}");
      co_await stream.open();
      std::string relayed;
      while (auto chunk = co_await stream.next()) relayed += *chunk;
      EXPECT_EQ(relayed, "data: 1\n\n");
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }());
}

std::set<int> connections_used(MockUpstream& mock) {
  std::set<int> used;
  for (const auto& request : mock.received()) used.insert(request.connection);
  return used;
}

TEST(UpstreamClient, ConnectionsAreReusedOnlyWhileTheProviderKeepsThemOpen) {
  MockUpstream keeps([](const ReceivedRequest& r) {
    if (r.target == "/stream") return MockReply{.events = {"data: 1\n\n"}, .keep_open = true};
    return MockReply{.body = "{}", .keep_open = true};
  });
  call_twice_each(keeps);
  EXPECT_EQ(connections_used(keeps), std::set<int>{1});

  MockUpstream closes([](const ReceivedRequest& r) {
    if (r.target == "/stream") return MockReply{.events = {"data: 1\n\n"}};
    return MockReply{.body = "{}"};
  });
  call_twice_each(closes);
  EXPECT_EQ(connections_used(closes), (std::set<int>{1, 2, 3, 4}));

  // Answers that announce keep-alive on a connection the provider then closes: once the close
  // has arrived, the connection is not used again. (A call that leaves before it arrives fails:
  // it is never sent a second time.)
  MockUpstream hangs_up([](const ReceivedRequest& r) {
    if (r.target == "/stream") {
      return MockReply{.raw =
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "9\r\ndata: 1\n\n\r\n0\r\n\r\n"};
    }
    return MockReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"};
  });
  call_twice_each(hangs_up, std::chrono::milliseconds(50));
  EXPECT_EQ(connections_used(hangs_up), (std::set<int>{1, 2, 3, 4}));
}

TEST(UpstreamClient, StreamCutShortFailsWithoutCompletion) {
  MockUpstream mock([](const ReceivedRequest&) {
    return MockReply{.events = {"data: 1\n\n", "data: 2\n\n"}, .drop_after_first_event = true};
  });
  Seen seen;
  UpstreamStream stream(make_endpoint(mock.base_url(), "/"), {}, "{}",
                        std::make_unique<RecordingWatcher>(seen));
  auto chunks = drain(stream);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "data: 1\n\n");
  EXPECT_EQ(chunks[1], "!connection_closed");
  EXPECT_EQ(seen.relayed, "data: 1\n\n");  // what passed is seen, however the stream ends
  EXPECT_FALSE(seen.completed);

  UpstreamStream unreachable(
      make_endpoint("http://127.0.0.1:" + std::to_string(closed_port()), "/"), {}, "{}");
  EXPECT_EQ(drain(unreachable), std::vector<std::string>{"!connection_refused"});
}
