// Request-record validation: defaults, ignored members, and 422 entries that
// name each problem's place.
#include "service/records.hpp"
#include "core/json_writer.hpp"
#include "service/http_types.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace json = boost::json;
using namespace tavrik::service;

namespace {

const RecordSpec& select_like() {
  static const RecordSpec spec{{
      {"prompt", FieldKind::string, true, false, nullptr},
      {"files", FieldKind::record_list, true, false, nullptr, &file_in_record()},
      {"max_tokens", FieldKind::integer, false, false, 4000},
      {"flag", FieldKind::boolean, false, true, nullptr},
  }};
  return spec;
}

// The 422 detail list as compact JSON, or "" when the body is valid.
std::string problems(std::string_view body) {
  try {
    parse_record(select_like(), body);
    return "";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), http::status::unprocessable_entity);
    return tavrik::core::write_json(e.detail());
  }
}

}  // namespace

TEST(Records, ValidBodyGetsDefaultsInDeclaredOrderAndDropsUnknownMembers) {
  auto rec = parse_record(select_like(),
                          R"({"extra": 1, "files": [{"content": "x", "path": "a.py", "mode": 7}],
                              "prompt": "p"})");
  EXPECT_EQ(
      tavrik::core::write_json(rec),
      R"({"prompt":"p","files":[{"path":"a.py","content":"x"}],"max_tokens":4000,"flag":null})");
}

TEST(Records, WholeFloatIsTakenAsInteger) {
  auto rec = parse_record(select_like(), R"({"prompt": "p", "files": [], "max_tokens": 250.0})");
  ASSERT_TRUE(rec["max_tokens"].is_int64());
  EXPECT_EQ(rec["max_tokens"].get_int64(), 250);
}

TEST(Records, EachProblemIsReportedWithItsPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"prompt": "p", "files": [{"path": "a"}]})",
       R"([{"type":"missing","loc":["body","files",0,"content"],"msg":"Field required"}])"},
      {R"({"files": [{"path": 1, "content": "c"}, 3]})",
       R"([{"type":"missing","loc":["body","prompt"],"msg":"Field required"},)"
       R"({"type":"string_type","loc":["body","files",0,"path"],"msg":"Input should be a valid string"},)"
       R"({"type":"model_attributes_type","loc":["body","files",1],"msg":"Input should be a valid dictionary or object to extract fields from"}])"},
      {R"({"prompt": "p", "files": {}, "max_tokens": "10"})",
       R"([{"type":"list_type","loc":["body","files"],"msg":"Input should be a valid list"},)"
       R"({"type":"int_type","loc":["body","max_tokens"],"msg":"Input should be a valid integer"}])"},
      {R"({"prompt": "p", "files": [], "max_tokens": 2.5, "flag": "true"})",
       R"([{"type":"int_from_float","loc":["body","max_tokens"],"msg":"Input should be a valid integer, got a number with a fractional part"},)"
       R"({"type":"bool_type","loc":["body","flag"],"msg":"Input should be a valid boolean"}])"},
      {R"({"prompt": null, "files": [], "max_tokens": 18446744073709551615})",
       R"([{"type":"string_type","loc":["body","prompt"],"msg":"Input should be a valid string"},)"
       R"({"type":"int_too_large","loc":["body","max_tokens"],"msg":"Input should be a valid integer, got a number too large"}])"},
      {R"({"prompt": "p", "files": [], "max_tokens": 1e19})",
       R"([{"type":"int_too_large","loc":["body","max_tokens"],"msg":"Input should be a valid integer, got a number too large"}])"},
      {R"([1, 2])",
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from"}])"},
      {"", R"([{"type":"missing","loc":["body"],"msg":"Field required"}])"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(problems(body), expected) << body;
  }
}

TEST(Records, MalformedJsonAndInvalidUtf8AreJsonInvalid) {
  for (std::string body :
       {std::string("{\"prompt\": "), std::string("{\"prompt\": \"\xff\", \"files\": []}"),
        std::string("{'prompt': 1}")}) {
    std::string detail = problems(body);
    EXPECT_NE(detail.find("\"type\":\"json_invalid\""), std::string::npos) << detail;
    EXPECT_NE(detail.find("\"loc\":[\"body\"]"), std::string::npos) << detail;
  }
}
