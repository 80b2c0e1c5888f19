// What proxied calls cost and which of their savings the engine caused, through the real engine
// with a scripted provider on loopback: /spend and its file after whole and streamed answers of
// each format, a crash between two writes, and engine_caused in the ledger and /stats.
#include "e2e/proxy_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace tavrik::test;

namespace {

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &local));
}

json::value get_json(const EngineProcess& engine, const std::string& path) {
  return json::parse(request(engine.port(), http::verb::get, path).body());
}

std::int64_t calls_in(const json::value& spend) {
  std::int64_t calls = 0;
  for (const auto& row : spend.at("days").as_array()) calls += row.at("calls").as_int64();
  return calls;
}

// The calls the spend file holds; -1 when it is not a spend file.
std::int64_t calls_in_file(const fs::path& file) {
  boost::system::error_code ec;
  const json::value spend = json::parse(read_text(file), ec);
  return ec ? -1 : calls_in(spend);
}

fs::path spend_file(const EngineProcess& engine) {
  return engine.dir() / "tavrik_spend.json";
}

// Answers like the providers, by route and streaming flag; "refuse" in the body gets a 401.
MockReply provider_answer(const ReceivedRequest& r) {
  const bool stream = r.body.find("\"stream\":true") != std::string::npos;
  if (r.body.find("refuse") != std::string::npos) {
    return MockReply{401, "application/json",
                     R"({"type":"error","error":{"type":"authentication_error"}})"};
  }
  if (r.target == "/v1/messages" && !stream) {
    return MockReply{
        200, "application/json",
        R"({"id":"msg_1","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"SECRET-ANSWER"}],)"
        R"("usage":{"input_tokens":1200,"cache_creation_input_tokens":3000,"cache_creation":)"
        R"({"ephemeral_5m_input_tokens":1000,"ephemeral_1h_input_tokens":2000},)"
        R"("cache_read_input_tokens":5000,"output_tokens":30}})"};
  }
  if (r.target == "/v1/messages") {
    // The last event arrives in two pieces, apart.
    return MockReply{
        .content_type = "text/event-stream",
        .events = {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":"
                   "\"claude-sonnet-4-5-20250929\",\"usage\":{\"input_tokens\":100,"
                   "\"cache_read_input_tokens\":0,\"output_tokens\":1}}}\n\n",
                   "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":"
                   "{\"text\":\"SECRET-ANSWER\"}}\n\n",
                   "event: message_delta\ndata: {\"type\":\"messa",
                   "ge_delta\",\"usage\":{\"output_tokens\":80}}\n\nevent: message_stop\n"
                   "data: {\"type\":\"message_stop\"}\n\n"},
        .pause = std::chrono::milliseconds(20)};
  }
  if (r.target == "/openai/v1/chat/completions") {
    return MockReply{
        200, "application/json",
        R"({"model":"llama-3.3-70b","usage":{"prompt_tokens":100,"completion_tokens":10}})"};
  }
  if (!stream) {
    return MockReply{
        200, "application/json",
        R"({"model":"gpt-4o","choices":[{"message":{"content":"SECRET-ANSWER"}}],)"
        R"("usage":{"prompt_tokens":3000,"completion_tokens":25,"prompt_tokens_details":{"cached_tokens":1000}}})"};
  }
  if (r.body.find("include_usage") == std::string::npos) {
    return MockReply{.content_type = "text/event-stream",
                     .events = {"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n",
                                "data: [DONE]\n\n"}};
  }
  return MockReply{
      .content_type = "text/event-stream",
      .events = {
          "data: {\"model\":\"gpt-4o-2024-08-06\",\"choices\":[{\"delta\":{\"content\":"
          "\"SECRET-ANSWER\"}}],\"usage\":null}\n\n",
          "data: {\"model\":\"gpt-4o-2024-08-06\",\"choices\":[],\"usage\":{\"prompt_tokens\":"
          "400,\"completion_tokens\":50}}\n\n",
          "data: [DONE]\n\n"}};
}

void post(const EngineProcess& engine, const std::string& path, const std::string& body,
          unsigned expected_status = 200) {
  auto res = request(engine.port(), http::verb::post, path, body, {{"x-api-key", "k"}});
  EXPECT_EQ(res.result_int(), expected_status) << path << " " << body;
}

const std::string PROMPT = R"("messages":[{"role":"user","content":"SECRET-PROMPT"}])";

}  // namespace

TEST(Spend, WholeAndStreamedCallsOfEachFormatAreCountedAndPriced) {
  MockUpstream mock(provider_answer);
  EngineProcess engine(point_at(mock));
  const std::string messages = R"({"model":"claude-sonnet-4-5",)" + PROMPT;
  post(engine, "/proxy/v1/messages", messages + "}");
  post(engine, "/proxy/v1/messages",
       R"({"model":"claude-sonnet-4-5","messages":[{"role":"user","content":"2"}]})");
  post(engine, "/proxy/v1/messages", messages + "}");  // from the response cache: nothing spent
  post(engine, "/proxy/v1/messages", messages + R"(,"stream":true})");
  post(engine, "/proxy/v1/messages", messages + R"(,"system":"refuse"})", 401);
  post(engine, "/proxy/v1/chat/completions", R"({"model":"gpt-4o",)" + PROMPT + "}");
  post(
      engine, "/proxy/v1/chat/completions",
      R"({"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},)" + PROMPT + "}");
  post(engine, "/proxy/v1/chat/completions", R"({"model":"gpt-4o","stream":true,)" + PROMPT + "}");
  post(engine, "/proxy/groq/v1/chat/completions", R"({"model":"llama-3.3-70b",)" + PROMPT + "}");
  ASSERT_EQ(mock.received().size(), 8u);

  // Sonnet at 3 and 15 dollars per million: 1200 input, 1000 five-minute writes at 1.25 and
  // 2000 one-hour writes at 2 times the input price, 5000 reads at 0.1, 30 output, twice; and the
  // stream's 100 input and 80 output. gpt-4o at 2.5 and 10, its 1000 cached tokens at half.
  const std::string day = today();
  const std::string expected =
      R"({"days":[)"
      R"({"day":")" +
      day +
      R"(","provider":"anthropic","model":"claude-sonnet-4-5-20250929","calls":3,)"
      R"("input_tokens":2500,"cache_write_tokens":6000,"cache_read_tokens":10000,"output_tokens":140,"usd":0.0441},)"
      R"({"day":")" +
      day +
      R"(","provider":"groq","model":"llama-3.3-70b","calls":1,)"
      R"("input_tokens":100,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":10,"usd":2.3e-05},)"
      R"({"day":")" +
      day +
      R"(","provider":"openai","model":"gpt-4o","calls":1,)"
      R"("input_tokens":2000,"cache_write_tokens":0,"cache_read_tokens":1000,"output_tokens":25,"usd":0.0065},)"
      R"({"day":")" +
      day +
      R"(","provider":"openai","model":"gpt-4o-2024-08-06","calls":1,)"
      R"("input_tokens":400,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":50,"usd":0.0015}],)"
      R"("total_usd":0.052123})";
  std::string spend;
  EXPECT_TRUE(eventually([&] {
    spend = request(engine.port(), http::verb::get, "/spend").body();
    return spend == expected;
  })) << spend;

  // The file holds the same rows, once its write is due, and no text of a prompt or an answer.
  ASSERT_TRUE(eventually([&] { return calls_in_file(spend_file(engine)) == 6; }));
  const std::string stored = read_text(spend_file(engine));
  EXPECT_EQ(json::parse(stored).at("days"), json::parse(expected).at("days"));
  EXPECT_EQ(stored.find("SECRET"), std::string::npos);
  EXPECT_EQ(stored.find('\n'), std::string::npos);

  // A call whose write is not yet due is written when the engine stops.
  post(engine, "/proxy/groq/v1/chat/completions", R"({"model":"llama-3.3-70b",)" + PROMPT + "}");
  EXPECT_EQ(engine.stop(), 0);
  EXPECT_EQ(calls_in_file(spend_file(engine)), 7);
}

TEST(Spend, AKillBetweenWritesLosesNoMoreThanTheCallsOfItsLastSecond) {
  MockUpstream mock(provider_answer);
  const std::string call = R"({"model":"gpt-4o",)" + PROMPT + "}";
  fs::path survived;
  std::int64_t kept = 0;
  {
    EngineProcess engine(point_at(mock));
    for (int i = 0; i < 3; ++i) post(engine, "/proxy/v1/chat/completions", call);
    ASSERT_TRUE(eventually([&] { return calls_in_file(spend_file(engine)) == 3; }))
        << read_text(spend_file(engine)) << engine.log();
    for (int i = 0; i < 2; ++i) post(engine, "/proxy/v1/chat/completions", call);
    engine.kill_now();
    // A whole file, holding at least every call written before the last two.
    kept = calls_in_file(spend_file(engine));
    EXPECT_TRUE(kept >= 3 && kept <= 5) << read_text(spend_file(engine));
    survived = fs::temp_directory_path() / ("tavrik-spend-kept-" + std::to_string(::getpid()));
    fs::copy_file(spend_file(engine), survived, fs::copy_options::overwrite_existing);
  }
  // A new engine on the same file goes on from what it holds.
  EngineProcess engine(point_at(mock));
  fs::copy_file(survived, spend_file(engine));
  fs::remove(survived);
  EXPECT_EQ(calls_in(get_json(engine, "/spend")), kept);
  post(engine, "/proxy/v1/chat/completions", call);
  EXPECT_TRUE(eventually([&] { return calls_in_file(spend_file(engine)) == kept + 1; }));

  // A file that cannot be written: calls still count in memory, and the cause is told once.
  fs::remove(spend_file(engine));
  fs::create_directory(spend_file(engine));
  for (int i = 0; i < 2; ++i) post(engine, "/proxy/v1/chat/completions", call);
  EXPECT_TRUE(eventually([&] { return calls_in(get_json(engine, "/spend")) == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // two writes' worth
  post(engine, "/proxy/v1/chat/completions", call);
  ASSERT_TRUE(
      eventually([&] { return engine.log().find("spend not recorded") != std::string::npos; }));
  const std::string log = engine.log();
  EXPECT_EQ(log.find("spend not recorded"), log.rfind("spend not recorded")) << log;
  EXPECT_NE(log.find(spend_file(engine).string()), std::string::npos) << log;
  EXPECT_EQ(calls_in(get_json(engine, "/spend")), 3);
}

TEST(Savings, OnlyWhatTheEngineAddedCountsAsEngineCaused) {
  MockUpstream mock([](const ReceivedRequest& r) {
    const bool stream = r.body.find("\"stream\":true") != std::string::npos;
    if (r.target == "/v1/chat/completions") {
      return MockReply{
          200, "application/json",
          R"({"model":"gpt-4o","usage":{"prompt_tokens":3000,"prompt_tokens_details":{"cached_tokens":1000}}})"};
    }
    const std::string usage =
        R"({"input_tokens":10,"cache_read_input_tokens":5000,"output_tokens":5})";
    if (stream) {
      return MockReply{.content_type = "text/event-stream",
                       .events = {"data: {\"type\":\"message_start\",\"message\":{\"usage\":" +
                                  usage + "}}\n\n"}};
    }
    return MockReply{200, "application/json",
                     R"({"model":"claude-sonnet-4-5","usage":)" + usage + "}"};
  });
  EngineProcess engine(point_at(mock));
  struct Case {
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, bool>> events;  // source and engine_caused recorded
  };
  const std::string marked_messages =
      R"("messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}])";
  const std::vector<Case> cases{
      // The engine marks the system prompt: the reads are its doing, and so is a cache hit.
      {"/proxy/v1/messages",
       R"({"model":"claude-sonnet-4-5","system":"Be brief.",)" + PROMPT + "}",
       {{"prompt caching", true}}},
      {"/proxy/v1/messages",
       R"({"model":"claude-sonnet-4-5","system":"Be brief.",)" + PROMPT + "}",
       {{"response cache", true}}},
      {"/proxy/v1/messages",
       R"({"model":"claude-sonnet-4-5","stream":true,"system":"Be brief.",)" + PROMPT + "}",
       {{"prompt caching", true}}},
      // The client's own markers: the engine adds nothing that earns these reads.
      {"/proxy/v1/messages",
       R"({"model":"claude-sonnet-4-5","system":"Be brief.",)" + marked_messages + "}",
       {{"prompt caching", false}}},
      {"/proxy/v1/messages",
       R"({"model":"claude-sonnet-4-5","stream":true,"system":[{"type":"text","text":"Be brief.",)"
       R"("cache_control":{"type":"ephemeral","ttl":"1h"}}],)" +
           PROMPT + "}",
       {{"prompt caching", false}}},
      // OpenAI-style providers cache on their own.
      {"/proxy/v1/chat/completions",
       R"({"model":"gpt-4o",)" + PROMPT + "}",
       {{"prompt caching", false}}},
  };
  std::vector<std::pair<std::string, bool>> expected;
  for (const Case& c : cases) {
    post(engine, c.path, c.body);
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    std::vector<std::pair<std::string, bool>> recorded;
    ASSERT_TRUE(eventually([&] {
      boost::system::error_code ec;
      const json::value ledger = json::parse(read_text(engine.stats_file()), ec);
      if (ec) return false;
      recorded.clear();
      for (const auto& event : ledger.at("events").as_array()) {
        recorded.emplace_back(event.at("source").as_string(), event.at("engine_caused").as_bool());
      }
      return recorded.size() == expected.size();
    })) << c.body;
    EXPECT_EQ(recorded, expected) << c.body;
  }

  // Sonnet's 5000 reads save 0.0135 each time; the cache hit 10 input and 5 output tokens.
  const json::value totals = get_json(engine, "/stats").at("totals");
  EXPECT_EQ(totals.at("tokens_saved"), 4 * 5000 + 15 + 1000);
  EXPECT_EQ(totals.at("engine_caused_tokens_saved"), 2 * 5000 + 15);
  EXPECT_EQ(totals.at("engine_caused_usd_saved"), 0.0271);
  EXPECT_EQ(totals.at("not_engine_caused_tokens_saved"), 2 * 5000 + 1000);
  EXPECT_EQ(totals.at("not_engine_caused_usd_saved"), 0.0283);
}
