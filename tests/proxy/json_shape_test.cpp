// The loose flag rule and the content-block readers that every proxy module
// relies on for bodies of any shape.
#include "proxy/json_shape.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace json = boost::json;
using tavrik::proxy::has_type;
using tavrik::proxy::is_truthy;
using tavrik::proxy::member_or_null;
using tavrik::proxy::string_member;

TEST(ProxyJsonShape, LooseFlagRule) {
  const std::pair<const char*, bool> cases[] = {
      {"false", false},
      {"null", false},
      {"0", false},
      {"0.0", false},
      {"-0.0", false},
      {"\"\"", false},
      {"[]", false},
      {"{}", false},
      {"true", true},
      {"1", true},
      {"-1", true},
      {"0.5", true},
      {"18446744073709551615", true},
      {"\"false\"", true},
      {"\"0\"", true},
      {"[0]", true},
      {"{\"a\":null}", true},
  };
  for (const auto& [text, truthy] : cases) {
    EXPECT_EQ(is_truthy(json::parse(text)), truthy) << text;
  }
}

TEST(ProxyJsonShape, TypedBlocksAndMembers) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"text","text":"a"})", true},
      {R"({"text":"a","type":"text"})", true},
      {R"({"type":"Text"})", false},
      {R"({"type":["text"]})", false},
      {R"({"type":null})", false},
      {R"({})", false},
      {R"("text")", false},
      {R"(["type","text"])", false},
  };
  for (const auto& [text, typed] : cases) {
    EXPECT_EQ(has_type(json::parse(text), "text"), typed) << text;
  }

  const json::object object = json::parse(R"({"s":"x","n":1,"z":null})").as_object();
  EXPECT_EQ(*string_member(object, "s"), "x");
  EXPECT_EQ(string_member(object, "n"), nullptr);
  EXPECT_EQ(string_member(object, "missing"), nullptr);
  EXPECT_EQ(member_or_null(object, "n"), json::value(1));
  EXPECT_TRUE(member_or_null(object, "z").is_null());
  EXPECT_TRUE(member_or_null(object, "missing").is_null());
}
