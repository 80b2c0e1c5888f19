// Lenient base64 decoding: skipped characters, the end at the first completed padding, and the
// texts that are refused.
#include "pdf/base64.hpp"

#include <gtest/gtest.h>

#include <string>

using tavrik::pdf::Base64Error;
using tavrik::pdf::decode_base64_lenient;

namespace {

struct Decoded {
  const char* name;
  std::string text;
  std::string bytes;
};

TEST(Base64, DecodesLeniently) {
  const Decoded cases[] = {
      {"empty", "", ""},
      {"padded", "aGVsbG8=", "hello"},
      {"two pads", "aGVsbA==", "hell"},
      {"no padding needed", "aGVs", "hel"},
      {"line breaks and spaces", "aGVs\r\nbG8\n=", "hello"},
      {"mime style lines", "aGVs\nbG8g\nd29y\nbGQ=\n", "hello world"},
      {"stray punctuation", "a!G*V-s_b.G,8=", "hello"},
      {"data after the padding", "aGVsbG8=aGVsbG8=", "hello"},
      {"garbage after the padding", "aGVsbA==%%%", "hell"},
      {"leading = signs", "==aGVsbG8=", "hello"},
      {"= after one data character is skipped", "a=GVs", "hel"},
      {"one = after two data characters does not end", "aG=Vs", "hel"},
      {"binary bytes", "AP+A/w==", std::string("\x00\xff\x80\xff", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_lenient(c.text), c.bytes) << c.name;
}

TEST(Base64, RefusesUnfinishedGroupsAndNonAscii) {
  const char* cases[] = {
      "aGVsbG8",           // three data characters, no padding
      "aGVsbG",            // two, no padding
      "aGVsb",             // one left over
      "aGVsbA=",           // one = where two are needed
      "aGVsbG8=\xc3\xa9",  // non-ASCII after the end still fails
      "\xc3\xa9GVs",
  };
  for (const char* text : cases) EXPECT_THROW(decode_base64_lenient(text), Base64Error) << text;
}

}  // namespace
