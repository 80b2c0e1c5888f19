// Black-box tests of POST /select-context on the real engine with the tiny model: scores agree
// with the model run in this process, the answer's form and member order, validation, and the
// answers while the model cannot load.
#include "context/bert_encoder.hpp"
#include "context/context_selector.hpp"
#include "context/embedding_model.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace tavrik::test;
namespace json = boost::json;

namespace {

constexpr unsigned short PORT = EngineProcess::PORT;

const std::string RETRY_PY =
    "import time\n"
    "\n"
    "def retry(call, attempts=3):\n"
    "    for attempt in range(attempts):\n"
    "        try:\n"
    "            return call()\n"
    "        except OSError:\n"
    "            time.sleep(2 ** attempt)\n"
    "\n"
    "def parse_config(text):\n"
    "    return dict(line.split('=', 1) for line in text.splitlines())\n";
const std::string NOTES = "Notlar: yeniden deneme döngüsü üstel bekleme kullanır.\n";
const std::string PROMPT = "where does the code retry a failed call?";

std::string select_body(int max_tokens) {
  json::array files{json::object{{"path", "src/retry.py"}, {"content", RETRY_PY}},
                    json::object{{"path", "NOTES.md"}, {"content", NOTES}}};
  return json::serialize(
      json::object{{"prompt", PROMPT}, {"files", files}, {"max_tokens", max_tokens}});
}

}  // namespace

TEST(SelectContext, RanksChunksByTheModelsVectorsWithinTheBudget) {
  EngineProcess engine(
      {{"TAVRIK_MODEL_DIR", TAVRIK_TINY_MODEL_DIR}, {"TAVRIK_EMBED_PRECISION", "fp32"}});
  const auto all = request(PORT, http::verb::post, "/select-context", select_body(4000));
  ASSERT_EQ(all.result_int(), 200) << all.body();
  EXPECT_EQ(all.body().rfind(R"({"selected":[{"path":"NOTES.md","start_line":1,"text":)", 0), 0u)
      << all.body();
  const json::object answer = json::parse(all.body()).as_object();
  const json::array& selected = answer.at("selected").as_array();

  // Chunks: the two functions, the import block, the notes; all fit.
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const auto& c : selected)
    order.emplace_back(c.at("path").as_string(), c.at("start_line").as_int64());
  EXPECT_EQ(order,
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"NOTES.md", 1}, {"src/retry.py", 1}, {"src/retry.py", 3}, {"src/retry.py", 10}}));

  // Every score is the cosine of the tiny model's own vectors, rounded to 4 decimals.
  const tavrik::context::EmbeddingModel model(TAVRIK_TINY_MODEL_DIR,
                                              tavrik::context::Precision::fp32);
  const auto query = model.embed(std::vector<std::string>{PROMPT})[0];
  std::int64_t tokens = 0;
  for (const auto& c : selected) {
    const std::string text(c.at("text").as_string());
    const auto vector = model.embed(std::vector<std::string>{text})[0];
    EXPECT_NEAR(c.at("score").as_double(), tavrik::context::_cosine(query, vector), 0.00005 + 1e-6)
        << text;
    tokens += c.at("tokens").as_int64();
  }
  const std::string stats = R"(,"stats":{"original_tokens":)" + std::to_string(tokens) +
                            R"(,"selected_tokens":)" + std::to_string(tokens) +
                            R"(,"reduction_pct":0.0,"chunks_total":4,"chunks_selected":4}})";
  EXPECT_EQ(all.body().substr(all.body().size() - std::min(all.body().size(), stats.size())),
            stats);

  // A budget for the best chunk alone keeps exactly the top-ranked chunk that fits.
  const json::value* best = nullptr;
  for (const auto& c : selected)
    if (best == nullptr || c.at("score").as_double() > best->at("score").as_double()) best = &c;
  const auto one = request(PORT, http::verb::post, "/select-context",
                           select_body(static_cast<int>(best->at("tokens").as_int64())));
  const json::value kept_answer = json::parse(one.body());
  const json::array& kept = kept_answer.at("selected").as_array();
  ASSERT_EQ(kept.size(), 1u) << one.body();
  EXPECT_EQ(kept[0], *best);
}

TEST(SelectContext, RefusesMalformedRequests) {
  EngineProcess engine(
      std::map<std::string, std::string>{{"TAVRIK_MODEL_DIR", TAVRIK_TINY_MODEL_DIR}});
  struct Case {
    std::string body;
    std::string loc;
  };
  const Case cases[] = {
      {R"({"files":[]})", R"(["body","prompt"])"},
      {R"({"prompt":"p","files":[{"path":"a.py"}]})", R"(["body","files",0,"content"])"},
      {R"({"prompt":"p","files":[],"max_tokens":"100"})", R"(["body","max_tokens"])"},
      {R"({"prompt":"p","files":{}})", R"(["body","files"])"},
  };
  for (const auto& c : cases) {
    const auto res = request(PORT, http::verb::post, "/select-context", c.body);
    EXPECT_EQ(res.result_int(), 422) << c.body;
    EXPECT_NE(res.body().find(R"("loc":)" + c.loc), std::string::npos) << res.body();
  }
}

TEST(SelectContext, WithoutAModelEmptyInputIsAnsweredAndChunksGet503) {
  EngineProcess engine(
      std::map<std::string, std::string>{{"TAVRIK_MODEL_DIR", "/nonexistent/tavrik-model"}});
  const auto empty = request(PORT, http::verb::post, "/select-context",
                             R"({"prompt":"p","files":[{"path":"a.py","content":" \n\n"}]})");
  EXPECT_EQ(empty.result_int(), 200);
  EXPECT_EQ(empty.body(), R"({"selected":[],"stats":{"original_tokens":0,"selected_tokens":0,)"
                          R"("reduction_pct":0.0,"chunks_total":0,"chunks_selected":0}})");
  for (int attempt = 0; attempt < 2; ++attempt) {  // each request tries the load again
    const auto failed = request(PORT, http::verb::post, "/select-context", select_body(4000));
    EXPECT_EQ(failed.result_int(), 503);
    EXPECT_EQ(json::parse(failed.body()),
              json::parse(json::serialize(
                  json::object{{"detail", std::string(tavrik::context::ENGINE_ERROR_MESSAGE)}})));
  }
}
