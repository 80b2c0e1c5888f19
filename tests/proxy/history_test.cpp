// Trimming of stale tool output: the switch readings, the code-point cut and
// its mark, which messages and blocks are looked at, the token estimate, and
// the boundary rule for conversations the provider caches, with its markers.
#include "proxy/history.hpp"

#include "core/json_writer.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace json = boost::json;
namespace history = tavrik::proxy::history;
using tavrik::test::ScopedEnv;

namespace {

constexpr const char* SWITCH = "TAVRIK_TRIM_HISTORY";
constexpr const char* KEEP = "TAVRIK_TRIM_KEEP_RECENT";
constexpr const char* MAX_CHARS = "TAVRIK_TRIM_MAX_TOOL_CHARS";

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string mark(std::size_t removed) {
  return "\n\n…[Tavrik: bayat tool çıktısı kısaltıldı, " + std::to_string(removed) +
         " karakter çıkarıldı]";
}

json::object text_message(const char* role, std::string text) {
  return {{"role", role}, {"content", std::move(text)}};
}

// A user message answering a tool call with `content`.
json::object tool_result_with(json::value content) {
  return {{"role", "user"},
          {"content",
           json::array{json::object{
               {"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", std::move(content)}}}}};
}
json::object tool_result_message(std::string text) {
  return tool_result_with(json::string(text));
}
json::object tool_result_message(json::array parts) {
  return tool_result_with(std::move(parts));
}

json::object text_part(std::string text) {
  return {{"type", "text"}, {"text", std::move(text)}};
}

// `count` short messages, alternating user and assistant, with `replacements`
// messages put in at their positions (0-based).
json::object conversation(std::size_t count,
                          std::vector<std::pair<std::size_t, json::object>> replacements) {
  json::array messages;
  for (std::size_t i = 0; i < count; ++i) {
    messages.push_back(
        text_message(i % 2 == 0 ? "user" : "assistant", "turn " + std::to_string(i)));
  }
  for (auto& [index, message] : replacements) messages[index] = std::move(message);
  return {{"model", "claude-sonnet-4-5"}, {"messages", std::move(messages)}, {"max_tokens", 64}};
}

// The boundary rule's view of an agent conversation of `count` messages: the
// task, then tool calls (assistant) answered by tool results of `output`
// characters of which `removable` are cut (user).
std::vector<history::MessageCost> agent_costs(std::size_t count, std::size_t output = 10100,
                                              std::size_t removable = 10000) {
  std::vector<history::MessageCost> costs{{100, 0, true}};
  for (std::size_t i = 1; i < count; ++i) {
    costs.push_back(i % 2 == 1 ? history::MessageCost{100, 0, false}
                               : history::MessageCost{output, removable, true});
  }
  return costs;
}

// The same conversation as a body: tool results of 12,000 characters, and the
// last block of the last message marked with `marker` unless it is null.
json::object agent_body(std::size_t count, const json::value& marker) {
  json::array messages{
      json::object{{"role", "user"}, {"content", json::array{text_part("fix the tests")}}}};
  for (std::size_t i = 1; i < count; ++i) {
    const std::string id = "t" + std::to_string(i - i % 2);
    if (i % 2 == 1) {
      json::object call{
          {"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", json::object{}}};
      messages.push_back(json::object{{"role", "assistant"}, {"content", json::array{call}}});
    } else {
      json::object result{
          {"type", "tool_result"}, {"tool_use_id", id}, {"content", repeat("x", 12000)}};
      messages.push_back(json::object{{"role", "user"}, {"content", json::array{result}}});
    }
  }
  if (!marker.is_null()) {
    messages.back().as_object()["content"].as_array().back().as_object()["cache_control"] = marker;
  }
  return {{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", std::move(messages)}};
}

json::object& block_of(json::object& body, std::size_t message) {
  return body["messages"].as_array()[message].as_object()["content"].as_array().back().as_object();
}

}  // namespace

TEST(HistoryTrim, SwitchReadings) {
  const std::pair<const char*, bool> switches[] = {{nullptr, false}, {"0", false},  {"true", false},
                                                   {" 1", false},    {"1 ", false}, {"", false},
                                                   {"1", true}};
  for (const auto& [value, on] : switches) {
    ScopedEnv variable(SWITCH, value);
    EXPECT_EQ(history::_enabled(), on) << (value ? value : "unset");
  }
  const std::pair<const char*, std::size_t> keep[] = {{nullptr, 6}, {"3", 3},   {" +3\t", 3},
                                                      {"0", 0},     {"-3", 0},  {"2.5", 6},
                                                      {"", 6},      {"six", 6}, {"4x", 6}};
  for (const auto& [value, expected] : keep) {
    ScopedEnv variable(KEEP, value);
    EXPECT_EQ(history::_keep_recent(), expected) << (value ? value : "unset");
  }
  const std::pair<const char*, std::size_t> limit[] = {
      {nullptr, 1500}, {"50", 200},    {"199", 200},  {"200", 200}, {"-5", 200},
      {" 300\n", 300}, {"2000", 2000}, {"15a", 1500}, {"", 1500},   {"1e3", 1500}};
  for (const auto& [value, expected] : limit) {
    ScopedEnv variable(MAX_CHARS, value);
    EXPECT_EQ(history::_max_tool_chars(), expected) << (value ? value : "unset");
  }
}

TEST(HistoryTrim, CutsAtCodePointsAndAppendsTheMark) {
  struct Row {
    std::string text;
    std::size_t limit;
    std::string expected;
    std::size_t removed;
  };
  const Row rows[] = {
      {"", 0, "", 0},
      {"abc", 3, "abc", 0},
      {"abcd", 3, "abc" + mark(1), 1},
      {"ağaç", 3, "ağa" + mark(1), 1},
      {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\U0001F600" + mark(3),
       3},
      {repeat("x", 1600), 1500, repeat("x", 1500) + mark(100), 100},
  };
  for (const Row& row : rows) {
    const history::Truncated cut = history::_truncate_text(row.text, row.limit);
    EXPECT_EQ(cut.text, row.expected) << row.text.substr(0, 20) << " / " << row.limit;
    EXPECT_EQ(cut.removed, row.removed) << row.text.substr(0, 20) << " / " << row.limit;
  }
}

TEST(HistoryTrim, TrimsStaleToolResults) {
  struct Row {
    const char* name;
    const char* enabled;
    const char* keep;
    const char* max_chars;
    json::object body;
    json::object expected;
    std::int64_t estimate;
  };
  const std::string long_text = repeat("x", 1600);
  const std::string cut_text = repeat("x", 1500) + mark(100);
  const std::string emoji_text = repeat("\U0001F600", 1600);
  const std::string kilo = repeat("k", 1000);
  const json::object image{{"type", "image"}, {"source", "data"}};

  const Row rows[] = {
      {"eight messages: only the first two are stale", "1", nullptr, nullptr,
       conversation(8, {{1, tool_result_message(long_text)}, {2, tool_result_message(long_text)}}),
       conversation(8, {{1, tool_result_message(cut_text)}, {2, tool_result_message(long_text)}}),
       25},
      {"off", nullptr, nullptr, nullptr, conversation(8, {{1, tool_result_message(long_text)}}),
       conversation(8, {{1, tool_result_message(long_text)}}), 0},
      {"switch 'true' is off", "true", nullptr, nullptr,
       conversation(8, {{1, tool_result_message(long_text)}}),
       conversation(8, {{1, tool_result_message(long_text)}}), 0},
      {"six messages are all recent", "1", nullptr, nullptr,
       conversation(6, {{0, tool_result_message(long_text)}}),
       conversation(6, {{0, tool_result_message(long_text)}}), 0},
      {"exactly the limit", "1", nullptr, nullptr,
       conversation(8, {{0, tool_result_message(repeat("x", 1500))}}),
       conversation(8, {{0, tool_result_message(repeat("x", 1500))}}), 0},
      {"three parts each within the limit", "1", nullptr, nullptr,
       conversation(8, {{0, tool_result_message(
                                json::array{text_part(kilo), text_part(kilo), text_part(kilo)})}}),
       conversation(8, {{0, tool_result_message(
                                json::array{text_part(kilo), text_part(kilo), text_part(kilo)})}}),
       0},
      {"long part cut, other parts left alone", "1", nullptr, nullptr,
       conversation(8, {{0, tool_result_message(
                                json::array{image, text_part(long_text), text_part("ok")})}}),
       conversation(
           8, {{0, tool_result_message(json::array{image, text_part(cut_text), text_part("ok")})}}),
       25},
      {"string content and plain text blocks never touched", "1", nullptr, nullptr,
       conversation(8, {{0, text_message("user", long_text)},
                        {1, json::object{{"role", "assistant"},
                                         {"content", json::array{text_part(long_text)}}}}}),
       conversation(8, {{0, text_message("user", long_text)},
                        {1, json::object{{"role", "assistant"},
                                         {"content", json::array{text_part(long_text)}}}}}),
       0},
      {"estimate sums every block", "1", nullptr, nullptr,
       conversation(8, {{0, tool_result_message(long_text)}, {1, tool_result_message(long_text)}}),
       conversation(8, {{0, tool_result_message(cut_text)}, {1, tool_result_message(cut_text)}}),
       50},
      {"three characters: shortened, estimate 0", "1", nullptr, nullptr,
       conversation(8, {{0, tool_result_message(repeat("x", 1503))}}),
       conversation(8, {{0, tool_result_message(repeat("x", 1500) + mark(3))}}), 0},
      {"keep-recent -3 means every message", "1", "-3", nullptr,
       conversation(2, {{1, tool_result_message(long_text)}}),
       conversation(2, {{1, tool_result_message(cut_text)}}), 25},
      {"keep-recent 2.5 means 6", "1", "2.5", nullptr,
       conversation(6, {{0, tool_result_message(long_text)}}),
       conversation(6, {{0, tool_result_message(long_text)}}), 0},
      {"limit 50 means 200", "1", "0", "50",
       conversation(1, {{0, tool_result_message(repeat("y", 300))}}),
       conversation(1, {{0, tool_result_message(repeat("y", 200) + mark(100))}}), 25},
      {"limit with letters means 1500", "1", "0", "9k",
       conversation(1, {{0, tool_result_message(long_text)}}),
       conversation(1, {{0, tool_result_message(cut_text)}}), 25},
      {"cut between characters beyond the BMP", "1", "0", nullptr,
       conversation(1, {{0, tool_result_message(emoji_text)}}),
       conversation(1, {{0, tool_result_message(repeat("\U0001F600", 1500) + mark(100))}}), 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv enabled(SWITCH, row.enabled);
    ScopedEnv keep(KEEP, row.keep);
    ScopedEnv max_chars(MAX_CHARS, row.max_chars);
    json::object body = row.body;
    EXPECT_EQ(history::maybe_trim(body).tokens_removed, row.estimate);
    EXPECT_EQ(tavrik::core::write_json(body), tavrik::core::write_json(row.expected));
  }
}

TEST(HistoryTrim, LeavesBodiesOfOtherShapesAlone) {
  ScopedEnv enabled(SWITCH, "1");
  ScopedEnv keep(KEEP, "0");
  ScopedEnv max_chars(MAX_CHARS, nullptr);
  const std::string long_text = repeat("z", 1600);
  const std::string bodies[] = {
      R"({"messages":{"role":"user"}})",
      R"({"messages":"text"})",
      R"({"model":"m"})",
      R"({"messages":["loose",7,null,[]]})",
      R"({"messages":[{"role":"user","content":{"type":"tool_result"}}]})",
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":null},)"
      R"({"type":"tool_result","content":{"text":")" +
          long_text +
          R"("}},{"type":"tool_result"},)"
          R"({"type":"tool_result","content":[{"type":"text","text":5},{"type":"text"},")" +
          long_text +
          R"("]},)"
          R"({"type":"Tool_Result","content":")" +
          long_text + R"("},")" + long_text + R"("]}]})",
  };
  for (const std::string& text : bodies) {
    json::object body = json::parse(text).as_object();
    EXPECT_EQ(history::maybe_trim(body).tokens_removed, 0) << text.substr(0, 60);
    EXPECT_EQ(body, json::parse(text).as_object()) << text.substr(0, 60);
  }
}

TEST(HistoryTrim, CachedBoundaryMovesOnceTheReadsPaidForTheRewrite) {
  // Tool results of 10,100 characters, 10,000 of them cut. With keep-recent 4 the
  // first result is stale at 7 messages, but moving the boundary then re-writes
  // 10,500 characters at 1.25x against 1,000 of reads saved per call: the rule
  // waits until 15 messages, when the reads paid since (10,000) pass the
  // re-write (7,995), and the step's calls are credited once they have paid it back.
  struct Row {
    const char* name;
    std::vector<history::MessageCost> messages;
    std::size_t keep_recent;
    history::CacheTerms terms;
    std::size_t boundary;
    std::size_t previous_boundary;
    double net_saved_chars;
  };
  const history::CacheTerms uncached{};
  const history::CacheTerms marked{true, true, history::CACHE_WRITE_PRICE};
  const history::CacheTerms unmarked{true, false, history::CACHE_WRITE_PRICE};
  const history::CacheTerms one_hour{true, true, history::ONE_HOUR_CACHE_WRITE_PRICE};
  const Row rows[] = {
      {"uncached: the stale edge at every call, removed characters at the input price",
       agent_costs(15), 4, uncached, 11, 9, 50000},
      {"cached: waits while the reads paid are below the re-write", agent_costs(13), 4, marked, 0,
       0, 0},
      {"cached: moves once they reach it; the step has not paid for itself yet", agent_costs(15), 4,
       marked, 11, 0, 0},
      {"the next call is still paying the re-write back", agent_costs(17), 4, marked, 11, 11, 0},
      {"paid back: the surplus is credited", agent_costs(19), 4, marked, 11, 11, 2005},
      {"then every call's reads saved", agent_costs(21), 4, marked, 11, 11, 5000},
      {"marked boundary: the second step re-writes from it", agent_costs(27), 4, marked, 21, 21,
       7120},
      {"unmarked boundary: the second step re-wrote from the first message", agent_costs(27), 4,
       unmarked, 21, 21, 5855},
      {"one-hour writes cost 2x: no step at 15", agent_costs(15), 4, one_hour, 0, 0, 0},
      {"one-hour writes cost 2x: the step comes at 19", agent_costs(19), 4, one_hour, 15, 0, 0},
      {"a re-write cheaper than one call's reads: moves at once", agent_costs(5), 2, marked, 3, 0,
       655},
      {"nothing to cut: the boundary stays", agent_costs(15, 1000, 0), 4, marked, 0, 0, 0},
      {"keep-recent above the length: nothing is stale", agent_costs(15), 20, marked, 0, 0, 0},
      {"an assistant message last: its call ends there", agent_costs(16), 4, marked, 11, 11, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const history::Plan plan = history::_plan(row.messages, row.keep_recent, row.terms);
    EXPECT_EQ(plan.boundary, row.boundary);
    EXPECT_EQ(plan.previous_boundary, row.previous_boundary);
    EXPECT_NEAR(plan.net_saved_chars, row.net_saved_chars, 1e-6);
  }
}

TEST(HistoryTrim, EveryCallAgreesWithTheCallsBefore) {
  // Tool results of uneven sizes, some too short to cut, the conversation
  // growing call by call: each call finds the boundary its previous call used,
  // so the prompt changes only at a step, and the boundary never goes back.
  const std::size_t outputs[] = {30000, 900, 4000, 52000, 1200, 7000, 18000, 600, 2600, 41000};
  std::vector<history::MessageCost> conversation{{100, 0, true}};
  for (std::size_t turn = 0; turn < 40; ++turn) {
    const std::size_t output = outputs[turn % std::size(outputs)];
    conversation.push_back({150, 0, false});
    conversation.push_back({output, output > 1500 ? output - 1500 : 0, true});
  }
  for (const history::CacheTerms& terms :
       {history::CacheTerms{true, true, 1.25}, history::CacheTerms{true, false, 1.25}}) {
    std::size_t last_boundary = 0;
    std::size_t steps = 0;
    for (std::size_t count = 1; count <= conversation.size(); count += 2) {
      const std::span<const history::MessageCost> call(conversation.data(), count);
      const history::Plan plan = history::_plan(call, 6, terms);
      EXPECT_EQ(plan.previous_boundary, last_boundary) << count << " messages";
      EXPECT_GE(plan.boundary, last_boundary) << count << " messages";
      EXPECT_GE(plan.net_saved_chars, 0.0) << count << " messages";
      if (plan.boundary != last_boundary) ++steps;
      last_boundary = plan.boundary;
    }
    EXPECT_GT(steps, 1u);
    EXPECT_LT(steps, 10u);  // the per-call rule would step at 34 of these 41 calls
  }
}

TEST(HistoryTrim, MarkedConversations) {
  // Keep-recent 2 and 12,000-character tool results: stale output is first cut
  // at 9 messages (boundary 7), and the call after that marks message 6.
  const std::string cut = repeat("x", 1500) + mark(10500);
  const json::value five_minutes = json::object{{"type", "ephemeral"}};
  const json::value one_hour = json::object{{"type", "ephemeral"}, {"ttl", "1h"}};
  auto cut_before = [&](json::object body, std::size_t boundary) {
    for (std::size_t i = 2; i < boundary; i += 2) block_of(body, i)["content"] = cut;
    return body;
  };
  auto marked_at = [](json::object body, std::size_t message, const json::value& marker) {
    block_of(body, message)["cache_control"] = marker;
    return body;
  };
  auto system_markers = [](json::object body) {
    json::array system;
    for (const char* text : {"You are an agent.", "Rules."}) {
      system.push_back(json::object{
          {"type", "text"}, {"text", text}, {"cache_control", {{"type", "ephemeral"}}}});
    }
    body["system"] = std::move(system);
    return body;
  };
  auto last_two_marked = [&](json::object body) {
    return marked_at(std::move(body), body["messages"].as_array().size() - 2, five_minutes);
  };
  auto empty_text_after = [](json::object body, std::size_t message) {
    body["messages"].as_array()[message].as_object()["content"].as_array().push_back(text_part(""));
    return body;
  };
  struct Row {
    const char* name;
    json::object body;
    json::object expected;
    std::int64_t tokens;
  };
  const Row rows[] = {
      {"7 messages: the rule waits", agent_body(7, five_minutes), agent_body(7, five_minutes), 0},
      {"9 messages: three stale results cut, no boundary to mark yet", agent_body(9, five_minutes),
       cut_before(agent_body(9, five_minutes), 7), 7875},
      {"11 messages: the previous boundary marked with a copy of the next marker",
       agent_body(11, five_minutes),
       marked_at(cut_before(agent_body(11, five_minutes), 7), 6, five_minutes), 7875},
      {"one-hour markers: the step comes later and the copy keeps the lifetime",
       agent_body(15, one_hour), marked_at(cut_before(agent_body(15, one_hour), 11), 10, one_hour),
       13125},
      {"four markers already: the same cut, no marker added",
       last_two_marked(system_markers(agent_body(11, five_minutes))),
       cut_before(last_two_marked(system_markers(agent_body(11, five_minutes))), 7), 7875},
      {"the block before the boundary cannot carry a marker",
       empty_text_after(agent_body(11, five_minutes), 6),
       empty_text_after(cut_before(agent_body(11, five_minutes), 7), 6), 7875},
      {"no marker on the messages: cut at every call", agent_body(7, nullptr),
       cut_before(agent_body(7, nullptr), 5), 5250},
  };
  ScopedEnv enabled(SWITCH, "1");
  ScopedEnv keep(KEEP, "2");
  ScopedEnv max_chars(MAX_CHARS, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::object body = row.body;
    EXPECT_EQ(history::maybe_trim(body).tokens_removed, row.tokens);
    EXPECT_EQ(tavrik::core::write_json(body), tavrik::core::write_json(row.expected));
  }
}

TEST(HistoryTrim, PricesTheNetSavingAtTheModelsInputPrice) {
  // Uncached: 10,500 characters cut from each of two results are 5,250 tokens of
  // plain input, at the input price of the body's model.
  ScopedEnv enabled(SWITCH, "1");
  ScopedEnv keep(KEEP, "2");
  ScopedEnv max_chars(MAX_CHARS, nullptr);
  const std::pair<const char*, double> models[] = {
      {"claude-sonnet-4-5", 3.0}, {"claude-opus-4-1", 5.0}, {"a-model-of-its-own", 3.0}};
  for (const auto& [model, price] : models) {
    json::object body = agent_body(7, nullptr);
    body["model"] = model;
    EXPECT_NEAR(history::maybe_trim(body).usd_saved, 5250 * price / 1e6, 1e-12) << model;
  }
  // Cached: the step at 9 messages has not paid for its re-write, so nothing is
  // credited; at 11 the surplus is, and it is less than the reads saved.
  json::object stepping = agent_body(9, json::object{{"type", "ephemeral"}});
  const history::Trim step = history::maybe_trim(stepping);
  EXPECT_EQ(step.tokens_removed, 7875);
  EXPECT_EQ(step.usd_saved, 0.0);
  json::object after = agent_body(11, json::object{{"type", "ephemeral"}});
  const history::Trim next = history::maybe_trim(after);
  EXPECT_GT(next.usd_saved, 0.0);
  EXPECT_LT(next.usd_saved, 0.1 * next.tokens_removed * 3.0 / 1e6);
}
