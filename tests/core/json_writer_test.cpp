// Float forms, escapes, member order and the canonical sorted form.
#include "core/json_writer.hpp"
#include "core/json_reader.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace json = boost::json;
using tavrik::core::CANONICAL_JSON;
using tavrik::core::FILE_JSON;
using tavrik::core::format_double;
using tavrik::core::write_json;

TEST(FormatDouble, FollowsPythonReprRules) {
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.2e-05, "1.2e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.045000000000000005, "0.045000000000000005"},
      {-2.5, "-2.5"},
      {1e-300, "1e-300"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {33.3, "33.3"},
      {9999999999999998.0, "9999999999999998.0"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_double(value), expected) << value;
  }
  EXPECT_EQ(format_double(std::nan("")), "null");
  EXPECT_EQ(format_double(INFINITY), "null");
}

TEST(FormatDouble, ReadsBackToTheSameDouble) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = format_double(d);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(WriteJson, CompactKeepsOrderKindsAndUtf8) {
  json::object obj;
  obj["z"] = 1;
  obj["a"] = 2.0;
  obj["m"] = json::array{nullptr, true, false, "ş\"\\\n\x01\x7f"};
  obj["big"] = std::uint64_t{18446744073709551615ULL};
  EXPECT_EQ(write_json(obj),
            "{\"z\":1,\"a\":2.0,\"m\":[null,true,false,\"ş\\\"\\\\\\n\\u0001\x7f\"],"
            "\"big\":18446744073709551615}");
}

TEST(WriteJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Text echoed from a request path or header can hold any bytes; the answer stays UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"\xFF", fffd},
      {"a\xC3", "a" + fffd},                      // truncated at the end
      {"\xC3\x28", fffd + "("},                   // a lead byte without its continuation
      {"\xED\xA0\x80", fffd + fffd + fffd},      // an encoded surrogate
      {"\xC0\xAF", fffd + fffd},                  // an overlong form
      {"ş\xFF\"", "ş" + fffd + "\\\""},         // escapes still apply
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(json::string(c.in)), "\"" + c.out + "\"") << c.in;
  }
}

TEST(WriteJson, FileFormIsAsciiWithSpacedSeparators) {
  json::object obj;
  obj["model"] = "İ😀é";
  obj["usd"] = 1.2e-05;
  obj["n"] = json::array{1, 2};
  EXPECT_EQ(write_json(obj, FILE_JSON),
            "{\"model\": \"\\u0130\\ud83d\\ude00\\u00e9\", \"usd\": 1.2e-05, \"n\": [1, 2]}");
}

TEST(WriteJson, CanonicalSortsEveryDepthByCodePoint) {
  boost::system::error_code ec;
  auto a = tavrik::core::read_json(
      R"({"b": {"y": 1, "x": [{"d": 1, "c": 2}]}, "é": 0, "a": 1.0, "Z": null})", ec);
  ASSERT_FALSE(ec);
  auto b = tavrik::core::read_json(
      R"({"Z": null, "a": 1.0, "é": 0, "b": {"x": [{"c": 2, "d": 1}], "y": 1}})", ec);
  ASSERT_FALSE(ec);
  const std::string expected =
      R"({"Z": null, "a": 1.0, "b": {"x": [{"c": 2, "d": 1}], "y": 1}, "\u00e9": 0})";
  EXPECT_EQ(write_json(a, CANONICAL_JSON), expected);
  EXPECT_EQ(write_json(b, CANONICAL_JSON), expected);
  // An integer and a float of the same value stay distinct.
  EXPECT_NE(write_json(json::value(1), CANONICAL_JSON),
            write_json(json::value(1.0), CANONICAL_JSON));
}

TEST(ReadJson, RejectsInvalidUtf8AndAcceptsDeepNesting) {
  boost::system::error_code ec;
  tavrik::core::read_json("\"\xff\"", ec);
  EXPECT_TRUE(ec);
  ec = {};
  std::string deep = std::string(500, '[') + std::string(500, ']');
  tavrik::core::read_json(deep, ec);
  EXPECT_FALSE(ec);
  std::string too_deep = std::string(5000, '[') + std::string(5000, ']');
  tavrik::core::read_json(too_deep, ec);
  EXPECT_TRUE(ec);
}

TEST(WriteJson, EscapesWhereverTheCharacterFallsInALongText) {
  struct Case {
    const char* text;
    const char* compact;
    const char* file;
  };
  const Case cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\x7f", "\x7f", "\x7f"},
      {" ", " ", " "},
      {"\xc3\xa9", "\xc3\xa9", "\\u00e9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 40; ++before) {
      const std::string a(before, 'a');
      const std::string b(40 - before, 'b');
      const json::value text(a + c.text + b);
      SCOPED_TRACE(before);
      EXPECT_EQ(write_json(text), "\"" + a + c.compact + b + "\"");
      EXPECT_EQ(write_json(text, FILE_JSON), "\"" + a + c.file + b + "\"");
    }
  }
}
