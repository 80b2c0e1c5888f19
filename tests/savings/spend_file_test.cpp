// The spend file: its exact form, rows added up across writes, the /spend answer, and that a
// damaged file is kept aside and an unreadable one left alone.
#include "savings/spend_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include "core/json_writer.hpp"

namespace tavrik::savings::spend_file {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SpendFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "tavrik-spend-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    file_ = path_in(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.insert(entry.path().filename());
    return found;
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(SpendFileTest, RowsAddUpAcrossWritesInTheFilesForm) {
  EXPECT_EQ(file_.filename(), "tavrik_spend.json");
  EXPECT_EQ(store_path().filename(), "tavrik_spend.json");
  EXPECT_TRUE(read_at(file_).empty());

  add_at(file_,
         {{{"2026-12-14", "openai", "gpt-4o"}, {1, 2000, 0, 1000, 500, 0.01125}},
          {{"2026-12-13", "anthropic", "claude-sonnet-4-5"}, {2, 10, 200, 5000, 40, 0.0035}}});
  add_at(file_, {{{"2026-12-14", "openai", "gpt-4o"}, {1, 1, 0, 0, 1, 0.0000125}},
                 {{"2026-12-14", "anthropic", "claude-\u00e9"}, {1, 0, 0, 0, 0, 0.0}}});

  EXPECT_EQ(
      read_text(file_),
      R"({"days": [)"
      R"({"day": "2026-12-13", "provider": "anthropic", "model": "claude-sonnet-4-5", "calls": 2, )"
      R"("input_tokens": 10, "cache_write_tokens": 200, "cache_read_tokens": 5000, "output_tokens": 40, "usd": 0.0035}, )"
      R"({"day": "2026-12-14", "provider": "anthropic", "model": "claude-\u00e9", "calls": 1, )"
      R"("input_tokens": 0, "cache_write_tokens": 0, "cache_read_tokens": 0, "output_tokens": 0, "usd": 0.0}, )"
      R"({"day": "2026-12-14", "provider": "openai", "model": "gpt-4o", "calls": 2, )"
      R"("input_tokens": 2001, "cache_write_tokens": 0, "cache_read_tokens": 1000, "output_tokens": 501, "usd": 0.011262}]})");
  const json::object summary = answer(read_at(file_));
  EXPECT_EQ(summary.at("days").as_array().size(), 3u);
  EXPECT_EQ(summary.at("days").as_array()[2].at("calls"), 2);
  EXPECT_EQ(summary.at("total_usd"), 0.014762);  // 0.0147625 as a double lies below the half
  EXPECT_EQ(core::write_json(answer({})), R"({"days":[],"total_usd":0.0})");
}

TEST_F(SpendFileTest, HandEditedRowsCountWhatTheyHold) {
  std::ofstream(file_) << R"({"days": [{"day": "2026-12-01", "provider": "groq", "model": 7, )"
                          R"("calls": "3", "output_tokens": 5.0, "usd": "x"}, "not a row", )"
                          R"({"day": "2026-12-01", "provider": "groq", "calls": 1, "usd": 0.5}]})";
  const Rows rows = read_at(file_);
  ASSERT_EQ(rows.size(), 1u);
  const auto& [key, totals] = *rows.begin();
  EXPECT_EQ(key, (RowKey{"2026-12-01", "groq", ""}));
  EXPECT_EQ(totals.calls, 1);
  EXPECT_EQ(totals.output_tokens, 5);
  EXPECT_EQ(totals.usd, 0.5);
}

TEST_F(SpendFileTest, DamagedFileIsKeptAsideAndUnreadableOneLeftAlone) {
  for (const char* damaged : {"", "not json", R"({"days": {}})", "[1]"}) {
    SCOPED_TRACE(damaged);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::ofstream(file_) << damaged;
    EXPECT_TRUE(read_at(file_).empty());
    add_at(file_, {{{"2026-12-14", "openai", "m"}, {1, 1, 0, 0, 1, 0.5}}});
    EXPECT_EQ(read_at(file_).size(), 1u);
    std::set<std::string> found = names();
    ASSERT_EQ(found.size(), 2u);
    found.erase("tavrik_spend.json");
    EXPECT_TRUE(std::regex_match(*found.begin(),
                                 std::regex(R"(tavrik_spend\.json\.unreadable-\d{8}-\d{6})")));
    EXPECT_EQ(read_text(dir_ / *found.begin()), damaged);
  }

  fs::remove_all(dir_);
  fs::create_directories(file_ / "inside");  // a directory in the file's place cannot be read
  try {
    add_at(file_, {{{"2026-12-14", "openai", "m"}, {1, 1, 0, 0, 1, 0.5}}});
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(file_.string()));
  }
  EXPECT_TRUE(fs::is_directory(file_ / "inside"));
  EXPECT_EQ(names(), std::set<std::string>{"tavrik_spend.json"});
}

}  // namespace
}  // namespace tavrik::savings::spend_file
