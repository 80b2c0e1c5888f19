// Trimming of stale tool output: the switch readings, the code-point cut and
// its mark, which messages and blocks are looked at, and the token estimate.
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
