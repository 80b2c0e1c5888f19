// Shaping of Anthropic requests: where the prompt-caching marker goes (and when
// it must not, so that the provider never refuses the request), the bytes of
// the shaped body, the beta flags and the forwarded header set.
#include "proxy/request_shaping.hpp"

#include "core/json_writer.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace tavrik::proxy;
using tavrik::test::ScopedEnv;

namespace {

constexpr const char* TTL = "TAVRIK_CACHE_TTL";
constexpr const char* TOOLS = "TAVRIK_TOKEN_EFFICIENT_TOOLS";
constexpr const char* TTL_FLAG = "extended-cache-ttl-2025-04-11";
constexpr const char* TOOLS_FLAG = "token-efficient-tools-2025-02-19";

std::string shaped(const char* body_text) {
  json::object body = json::parse(body_text).as_object();
  add_prompt_caching(body);
  return tavrik::core::write_json(body);
}

}  // namespace

TEST(RequestShaping, MarksTheSystemPrompt) {
  struct Row {
    const char* name;
    const char* ttl;  // TAVRIK_CACHE_TTL, null for unset
    const char* body;
    const char* expected;  // compact JSON; null: the body comes out unchanged
  };
  const Row rows[] = {
      {"string becomes one block in place", nullptr,
       R"({"model":"m","system":"Be brief.","messages":[]})",
       R"({"model":"m","system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],"messages":[]})"},
      {"string text kept character for character", nullptr, "{\"system\":\"  Sen \\u0130yi\\n\"}",
       R"({"system":[{"type":"text","text":"  Sen İyi\n","cache_control":{"type":"ephemeral"}}]})"},
      {"one-hour marker", "1h", R"({"system":"S"})",
       R"({"system":[{"type":"text","text":"S","cache_control":{"type":"ephemeral","ttl":"1h"}}]})"},
      {"one-hour marker, capital H", "1H", R"({"system":"S"})",
       R"({"system":[{"type":"text","text":"S","cache_control":{"type":"ephemeral","ttl":"1h"}}]})"},
      {"TTL with a space is not one hour", " 1h", R"({"system":"S"})",
       R"({"system":[{"type":"text","text":"S","cache_control":{"type":"ephemeral"}}]})"},
      {"blank string", nullptr, "{\"system\":\" \\n\\t\\u3000\\u00a0\"}", nullptr},
      {"empty string", nullptr, R"({"system":""})", nullptr},
      {"last of two text blocks", nullptr,
       R"({"system":[{"type":"text","text":"A"},{"text":"B","type":"text"}]})",
       R"({"system":[{"type":"text","text":"A"},{"text":"B","type":"text","cache_control":{"type":"ephemeral"}}]})"},
      {"other block types passed over", nullptr,
       R"({"system":[{"type":"text","text":"A"},{"type":"image","source":{}},"loose",7]})",
       R"({"system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral"}},{"type":"image","source":{}},"loose",7]})"},
      {"existing marker kept, none added", nullptr,
       R"({"system":[{"type":"text","text":"A"},{"type":"text","text":"B","cache_control":{"type":"ephemeral","ttl":"1h"}}]})",
       nullptr},
      {"existing null marker kept", nullptr,
       R"({"system":[{"type":"text","text":"A"},{"type":"text","text":"B","cache_control":null}]})",
       nullptr},
      {"marked earlier block does not stop the last", nullptr,
       R"({"system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral"}},{"type":"text","text":"B"}]})",
       R"({"system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral"}},{"type":"text","text":"B","cache_control":{"type":"ephemeral"}}]})"},
      {"no text block", nullptr, R"({"system":[{"type":"image"},{"type":"Text","text":"x"}]})",
       nullptr},
      {"empty array", nullptr, R"({"system":[]})", nullptr},
      {"null", nullptr, R"({"system":null})", nullptr},
      {"number", nullptr, R"({"system":3})", nullptr},
      {"object", nullptr, R"({"system":{"type":"text","text":"A"}})", nullptr},
      {"absent, tools and messages never marked", nullptr,
       R"({"tools":[{"name":"t"}],"messages":[{"role":"user","content":"hi"}]})", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv ttl(TTL, row.ttl);
    const std::string expected = row.expected != nullptr
                                     ? std::string(row.expected)
                                     : tavrik::core::write_json(json::parse(row.body));
    EXPECT_EQ(shaped(row.body), expected);
  }
}

// The provider refuses a fifth marker, and a one-hour marker after a
// five-minute one (tools, then system, then messages): agent tools send
// markers of their own, so ours must give way.
TEST(RequestShaping, NeverAddsAMarkerTheProviderWouldRefuse) {
  struct Row {
    const char* name;
    const char* ttl;
    const char* body;
    bool marked;
  };
  const Row rows[] = {
      {"three markers elsewhere", nullptr,
       R"({"tools":[{"name":"a","cache_control":{"type":"ephemeral"}}],"system":"S","messages":[
           {"role":"user","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]},
           {"role":"user","content":[{"type":"text","text":"y","cache_control":{"type":"ephemeral"}}]}]})",
       true},
      {"four markers elsewhere", nullptr,
       R"({"tools":[{"name":"a","cache_control":{"type":"ephemeral"}},{"name":"b","cache_control":{"type":"ephemeral"}}],
           "system":"S","messages":[
           {"role":"user","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]},
           {"role":"user","content":[{"type":"text","text":"y","cache_control":{"type":"ephemeral"}}]}]})",
       false},
      {"four markers, some nested in tool results and system", nullptr,
       R"({"system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral"}},{"type":"text","text":"B"}],
           "messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[
             {"type":"text","text":"r1","cache_control":{"type":"ephemeral"}},
             {"type":"text","text":"r2","cache_control":{"type":"ephemeral"}}],
             "cache_control":{"type":"ephemeral"}}]}]})",
       false},
      {"five markers", nullptr,
       R"({"tools":[{"cache_control":{"type":"ephemeral"}},{"cache_control":{"type":"ephemeral"}},
           {"cache_control":{"type":"ephemeral"}},{"cache_control":{"type":"ephemeral"}},
           {"cache_control":{"type":"ephemeral"}}],"system":"S"})",
       false},
      {"null markers do not count", nullptr,
       R"({"tools":[{"cache_control":null},{"cache_control":null},{"cache_control":null},
           {"cache_control":null}],"system":"S"})",
       true},
      {"five-minute marker before a one-hour message marker", nullptr,
       R"({"system":"S","messages":[{"role":"user","content":[
           {"type":"text","text":"x","cache_control":{"type":"ephemeral","ttl":"1h"}}]}]})",
       false},
      {"five-minute marker after a one-hour tools marker", nullptr,
       R"({"tools":[{"name":"a","cache_control":{"type":"ephemeral","ttl":"1h"}}],"system":"S"})",
       true},
      {"one-hour marker after a five-minute tools marker", "1h",
       R"({"tools":[{"name":"a","cache_control":{"type":"ephemeral"}}],"system":"S"})", false},
      {"one-hour marker after a five-minute earlier system block", "1h",
       R"({"system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral","ttl":"5m"}},
           {"type":"text","text":"B"}]})",
       false},
      {"one-hour marker before five-minute message markers", "1h",
       R"({"tools":[{"name":"a","cache_control":{"type":"ephemeral","ttl":"1h"}}],"system":"S",
           "messages":[{"role":"user","content":[
           {"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]}]})",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv ttl(TTL, row.ttl);
    json::object body = json::parse(row.body).as_object();
    const json::object before = body;
    add_prompt_caching(body);
    if (row.marked) {
      EXPECT_NE(body, before);
    } else {
      EXPECT_EQ(body, before);
    }
  }
}

TEST(RequestShaping, CacheMarkerAndBetaFlagsFollowTheSwitches) {
  struct Row {
    const char* ttl;
    const char* tools_switch;
    const char* tools;  // the body's `tools` as JSON text, null for absent
    bool one_hour;
    std::vector<std::string> flags;
  };
  const Row rows[] = {
      {nullptr, nullptr, R"([{"name":"t"}])", false, {}},
      {"1h", nullptr, nullptr, true, {TTL_FLAG}},
      {"1H", nullptr, nullptr, true, {TTL_FLAG}},
      {" 1h", nullptr, nullptr, false, {}},
      {"1h ", nullptr, nullptr, false, {}},
      {"1 h", nullptr, nullptr, false, {}},
      {"60m", nullptr, nullptr, false, {}},
      {"", nullptr, nullptr, false, {}},
      {nullptr, "1", R"([{"name":"t"}])", false, {TOOLS_FLAG}},
      {nullptr, "1", "[]", false, {}},
      {nullptr, "1", nullptr, false, {}},
      {nullptr, "1", "null", false, {}},
      {nullptr, "true", R"([{"name":"t"}])", false, {}},
      {nullptr, "yes", R"([{"name":"t"}])", false, {}},
      {nullptr, "2", R"([{"name":"t"}])", false, {}},
      {nullptr, " 1", R"([{"name":"t"}])", false, {}},
      {"1h", "1", R"([{"name":"t"}])", true, {TTL_FLAG, TOOLS_FLAG}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("ttl=") + (row.ttl ? row.ttl : "unset") +
                 " tools switch=" + (row.tools_switch ? row.tools_switch : "unset") +
                 " tools=" + (row.tools ? row.tools : "absent"));
    ScopedEnv ttl(TTL, row.ttl);
    ScopedEnv tools_switch(TOOLS, row.tools_switch);
    json::object body{{"model", "m"}};
    if (row.tools != nullptr) body["tools"] = json::parse(row.tools);
    EXPECT_EQ(_beta_tokens(body), row.flags);
    EXPECT_EQ(tavrik::core::write_json(_cache_control()),
              row.one_hour ? R"({"type":"ephemeral","ttl":"1h"})" : R"({"type":"ephemeral"})");
  }
}

TEST(RequestShaping, MergesBetaFlagsIntoTheCallersHeader) {
  struct Row {
    const char* name;
    Headers headers;
    std::vector<std::string> flags;
    Headers expected;
  };
  const Row rows[] = {
      {"spaces and an empty item cleaned up when a flag is added",
       {{"anthropic-beta", " a-1 ,  , b-2 "}},
       {TTL_FLAG},
       {{"anthropic-beta", std::string("a-1, b-2, ") + TTL_FLAG}}},
      {"no flag: byte for byte as sent",
       {{"anthropic-beta", " a-1 ,  , b-2 "}},
       {},
       {{"anthropic-beta", " a-1 ,  , b-2 "}}},
      {"flag already sent",
       {{"anthropic-beta", TTL_FLAG}},
       {TTL_FLAG},
       {{"anthropic-beta", TTL_FLAG}}},
      {"caller's repeats kept",
       {{"anthropic-beta", "a,a"}},
       {"b"},
       {{"anthropic-beta", "a, a, b"}}},
      {"comparison is case-sensitive",
       {{"anthropic-beta", "Extended-Cache-TTL-2025-04-11"}},
       {TTL_FLAG},
       {{"anthropic-beta", std::string("Extended-Cache-TTL-2025-04-11, ") + TTL_FLAG}}},
      {"new flags not repeated", {}, {"f", "f", "g"}, {{"anthropic-beta", "f, g"}}},
      {"empty header", {{"anthropic-beta", ""}}, {"f"}, {{"anthropic-beta", "f"}}},
      {"missing header added in its place",
       {{"x-api-key", "k"}, {"anthropic-version", "v"}, {"content-type", "application/json"}},
       {TTL_FLAG, TOOLS_FLAG},
       {{"x-api-key", "k"},
        {"anthropic-version", "v"},
        {"anthropic-beta", std::string(TTL_FLAG) + ", " + TOOLS_FLAG},
        {"content-type", "application/json"}}},
      {"missing header added last",
       {{"x-api-key", "k"}},
       {"f"},
       {{"x-api-key", "k"}, {"anthropic-beta", "f"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Headers headers = row.headers;
    _merge_beta(headers, row.flags);
    EXPECT_EQ(headers, row.expected);
  }
}

TEST(RequestShaping, ForwardsOnlyTheProvidersHeaders) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> incoming;
    Headers expected;
  };
  const Row rows[] = {
      {"nothing sent: the version is supplied", {}, {{"anthropic-version", "2023-06-01"}}},
      {"caller's headers in fixed order, others dropped",
       {{"User-Agent", "agent/1.0"},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Accept-Encoding", "gzip, br"},
        {"Anthropic-Beta", "b-1"},
        {"Authorization", "Bearer t"},
        {"X-Stainless-Lang", "js"},
        {"X-Api-Key", "k"},
        {"Host", "127.0.0.1:8765"}},
       {{"x-api-key", "k"},
        {"authorization", "Bearer t"},
        {"anthropic-version", "2023-06-01"},
        {"anthropic-beta", "b-1"},
        {"content-type", "application/json"}}},
      {"caller's version wins",
       {{"anthropic-version", "2024-10-22"}},
       {{"anthropic-version", "2024-10-22"}}},
      {"empty version is the caller's", {{"anthropic-version", ""}}, {{"anthropic-version", ""}}},
      {"beta lines joined, other repeats take the first",
       {{"anthropic-beta", "a"},
        {"x-api-key", "first"},
        {"anthropic-beta", "b ,c"},
        {"x-api-key", "second"}},
       {{"x-api-key", "first"},
        {"anthropic-version", "2023-06-01"},
        {"anthropic-beta", "a, b ,c"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::fields incoming;
    for (const auto& [name, value] : row.incoming) incoming.insert(name, value);
    EXPECT_EQ(_forward_headers(incoming), row.expected);
  }
}

// The order the proxy runs the steps in, on a body shaped like an agent turn.
TEST(RequestShaping, ShapedAgentTurnBytes) {
  ScopedEnv ttl(TTL, "1h");
  ScopedEnv tools_switch(TOOLS, "1");
  json::object body = json::parse(R"({"model":"claude-sonnet-4-5","max_tokens":1024,
      "system":[{"type":"text","text":"You are a coding agent."},{"type":"text","text":"Repo: tavrik"}],
      "tools":[{"name":"read_file","input_schema":{"type":"object"}}],
      "messages":[{"role":"user","content":"Fix the typo in README"}],"stream":false})")
                          .as_object();
  add_prompt_caching(body);
  http::fields incoming;
  incoming.insert("x-api-key", "sk-test");
  incoming.insert("anthropic-beta", "fine-grained-tool-streaming-2025-05-14");
  Headers headers = _forward_headers(incoming);
  _merge_beta(headers, _beta_tokens(body));

  EXPECT_EQ(
      tavrik::core::write_json(body),
      R"({"model":"claude-sonnet-4-5","max_tokens":1024,"system":[{"type":"text","text":"You are a coding agent."},)"
      R"({"type":"text","text":"Repo: tavrik","cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
      R"("tools":[{"name":"read_file","input_schema":{"type":"object"}}],)"
      R"("messages":[{"role":"user","content":"Fix the typo in README"}],"stream":false})");
  const Headers expected{
      {"x-api-key", "sk-test"},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta",
       std::string("fine-grained-tool-streaming-2025-05-14, ") + TTL_FLAG + ", " + TOOLS_FLAG}};
  EXPECT_EQ(headers, expected);
}
