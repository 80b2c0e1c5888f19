// Black-box tests of GET /health on the real engine: the model warms up from the start hook and
// /health follows it to "ready" with the tiny model, or to "error" with the failure's text.
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace tavrik::test;

namespace {

constexpr unsigned short PORT = EngineProcess::PORT;
const std::string HEAD =
    R"({"status":"ok","embed_model":"sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2",)";

std::string model_status_of(const std::string& body) {
  return std::string(boost::json::parse(body).at("model_status").as_string());
}

// Polls /health until the model leaves "idle" and "loading"; gives the last answer's body.
std::string settled_health() {
  std::string body;
  for (int i = 0; i < 3000; ++i) {
    auto res = request(PORT, http::verb::get, "/health");
    EXPECT_EQ(res.result_int(), 200);
    body = res.body();
    const std::string status = model_status_of(body);
    if (status != "idle" && status != "loading") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return body;
}

}  // namespace

TEST(Health, FollowsTheWarmUpToReadyWithALocalModelFolder) {
  EngineProcess engine(
      std::map<std::string, std::string>{{"TAVRIK_MODEL_DIR", TAVRIK_TINY_MODEL_DIR}});
  // The first answer comes at once, whatever point the start hook's load has reached.
  auto first = request(PORT, http::verb::get, "/health");
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first[http::field::content_type], "application/json");
  const std::string status = model_status_of(first.body());
  if (status != "ready") {
    EXPECT_TRUE(status == "idle" || status == "loading") << first.body();
    EXPECT_EQ(first.body(),
              HEAD + R"("model_status":")" + status + R"(","embed_ready":false,"error":null})");
  }
  EXPECT_EQ(settled_health(), HEAD + R"("model_status":"ready","embed_ready":true,"error":null})");
}

TEST(Health, ReportsAFailedLoadWithItsTextAndKeepsServing) {
  const fs::path cache =
      fs::temp_directory_path() / ("tavrik_e2e_cache_" + std::to_string(getpid()));
  fs::create_directories(cache);
  const std::string cached = (cache /
                              "models/sentence-transformers/"
                              "paraphrase-multilingual-MiniLM-L12-v2")
                                 .string();
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{{"TAVRIK_MODEL_DIR", "/nonexistent/tavrik-model"}},
       "/nonexistent/tavrik-model/config.json: missing from the model folder"},
      {{{"TAVRIK_MODEL_DIR", ""}, {"TAVRIK_CACHE_DIR", cache.string()}},
       "embedding model files are missing: looked in " + cached +
           " (config.json not found; this build does not fetch them, set TAVRIK_MODEL_DIR to a "
           "local model folder)"},
  };
  for (const auto& c : cases) {
    EngineProcess engine(c.env);
    const std::string expected =
        HEAD + R"("model_status":"error","embed_ready":false,"error":")" + c.error + R"("})";
    EXPECT_EQ(settled_health(), expected);
    // /health asks for no new attempt after a failure; the other routes keep answering.
    EXPECT_EQ(request(PORT, http::verb::get, "/health").body(), expected);
    EXPECT_EQ(request(PORT, http::verb::get, "/config").result_int(), 200);
  }
  fs::remove_all(cache);
}
