// The loopback model hub (see model_hub.hpp): one request per connection, answers written as raw
// bytes so that a test can announce one length and send another.
#include "support/model_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <iterator>
#include <optional>

namespace tavrik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string head(const std::string& status, std::size_t length, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n" + extra + "\r\n";
}

std::string redirect(const std::string& location) {
  const std::string body = "moved";
  return head("302 Found", body.size(), "Location: " + location + "\r\n") + body;
}

// The first byte "Range: bytes=N-" asks for, or none.
std::optional<std::size_t> range_start(const std::string& range) {
  if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
  return std::stoul(range.substr(6, range.size() - 7));
}

std::string etag_of(const std::string& content) {
  return "\"" + std::to_string(std::hash<std::string>{}(content)) + "\"";
}

// The bytes HubAnswer::file sends for `content`, `range` and `if_range`.
std::string file_answer(const std::string& content, const std::string& range,
                        const std::string& if_range) {
  const std::string tag = "ETag: " + etag_of(content) + "\r\n";
  auto from = range_start(range);
  if (!if_range.empty() && if_range != etag_of(content)) from.reset();
  if (!from) return head("200 OK", content.size(), tag) + content;
  if (*from >= content.size())
    return head("416 Range Not Satisfiable", 0,
                "Content-Range: bytes */" + std::to_string(content.size()) + "\r\n");
  return head("206 Partial Content", content.size() - *from,
              tag + "Content-Range: bytes " + std::to_string(*from) + "-" +
                  std::to_string(content.size() - 1) + "/" + std::to_string(content.size()) +
                  "\r\n") +
         content.substr(*from);
}

}  // namespace

struct ModelHub::Impl {
  tcp::acceptor hub;
  tcp::acceptor cdn;
  explicit Impl(asio::io_context& ioc)
      : hub(ioc, {asio::ip::make_address("127.0.0.1"), 0}),
        cdn(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {}

  // What to send, and whether to stay connected afterwards (a stall).
  struct Reply {
    std::string bytes;
    bool stall = false;
  };

  static Reply answer(ModelHub& self, const std::string& target, const std::string& range,
                      const std::string& if_range, bool at_cdn) {
    const std::string hub_prefix = "/" + self.repo_ + "/resolve/main/";
    std::string file;
    HubAnswer how = HubAnswer::file;
    if (target == "/loop") return {redirect("/loop")};
    if (target.starts_with("/cdn/")) {
      file = target.substr(5);
    } else if (!at_cdn && target.starts_with(hub_prefix)) {
      file = target.substr(hub_prefix.size());
      std::lock_guard lock(self.mutex_);
      auto& queue = self.scripts_[file];
      if (!queue.empty()) {
        how = queue.front();
        queue.pop_front();
      }
    }
    const auto content =
        file.empty() ? std::nullopt : read_file(self.folder_ / std::filesystem::path(file));
    if (!content || how == HubAnswer::not_found) {
      const std::string body = "Entry not found";
      return {head("404 Not Found", body.size()) + body};
    }
    const std::string half = content->substr(0, content->size() / 2);
    switch (how) {
      case HubAnswer::file:
      case HubAnswer::not_found:
        break;
      case HubAnswer::cut_midway: {
        const std::string whole = file_answer(*content, range, if_range);
        const std::size_t body_start = whole.find("\r\n\r\n") + 4;
        return {whole.substr(0, body_start + (whole.size() - body_start) / 2)};
      }
      case HubAnswer::short_file:
        return {head("200 OK", half.size()) + half};
      case HubAnswer::ignore_range:
        return {file_answer(*content, "", "")};
      case HubAnswer::wrong_range:
        return {head("206 Partial Content", content->size(),
                     "Content-Range: bytes 0-" + std::to_string(content->size() - 1) + "/" +
                         std::to_string(content->size()) + "\r\n") +
                *content};
      case HubAnswer::redirect_relative:
        return {redirect("/cdn/" + file)};
      case HubAnswer::redirect_away:
        return {redirect("http://127.0.0.1:" +
                         std::to_string(self.impl_->cdn.local_endpoint().port()) + "/cdn/" + file)};
      case HubAnswer::redirect_loop:
        return {redirect("/loop")};
      case HubAnswer::stall:
        return {head("200 OK", content->size(), "ETag: " + etag_of(*content) + "\r\n") + half,
                true};
    }
    return {file_answer(*content, range, if_range)};
  }

  static asio::awaitable<void> serve(ModelHub& self, tcp::socket socket, bool at_cdn) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, use_tuple);
    if (ec) co_return;
    const std::string target(req.target());
    const std::string range(req[http::field::range]);
    const std::string if_range(req[http::field::if_range]);
    {
      std::lock_guard lock(self.mutex_);
      self.requests_.push_back({target, range, if_range});
    }
    const Reply reply = answer(self, target, range, if_range, at_cdn);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply.bytes), use_tuple);
    if (reply.stall && !wec) {
      char scratch[256];
      for (;;) {
        auto [rec, rn] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
        if (rec) break;
      }
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  static void accept(ModelHub& self, tcp::acceptor& acceptor, bool at_cdn) {
    auto loop = [&self, &acceptor, at_cdn]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) co_return;
        asio::co_spawn(self.ioc_, serve(self, std::move(socket), at_cdn), asio::detached);
      }
    };
    asio::co_spawn(self.ioc_, std::move(loop), asio::detached);
  }
};

ModelHub::ModelHub(std::filesystem::path folder, std::string repo)
    : folder_(std::move(folder)), repo_(std::move(repo)), impl_(std::make_unique<Impl>(ioc_)) {
  Impl::accept(*this, impl_->hub, false);
  Impl::accept(*this, impl_->cdn, true);
  thread_ = std::thread([this] { ioc_.run(); });
}

ModelHub::~ModelHub() {
  ioc_.stop();
  thread_.join();
}

std::string ModelHub::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(impl_->hub.local_endpoint().port());
}

std::string ModelHub::etag(const std::string& file) const {
  return etag_of(read_file(folder_ / file).value_or(""));
}

void ModelHub::script(const std::string& file, std::vector<HubAnswer> answers) {
  std::lock_guard lock(mutex_);
  scripts_[file] = std::deque<HubAnswer>(answers.begin(), answers.end());
}

std::vector<HubRequest> ModelHub::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace tavrik::test
