// Savings recorded from coroutines: concurrent savings all land exactly once,
// and a rewrite that fails reaches every saving that waited for it.
#include "savings/ledger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace tavrik::savings::ledger {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

class LedgerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "tavrik-ledger-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts `count` recordings of savings 1..count at once on one loop, waits for
  // all, and gives what each ended with ("" for success).
  std::vector<std::string> record_concurrently(const fs::path& file, int count) {
    asio::io_context loop;
    std::vector<std::string> outcomes(count, "<pending>");
    for (int i = 0; i < count; ++i) {
      ledger_file::Saving saving{"pdf", i + 1, 0.001, "m", 0};
      asio::co_spawn(loop, record_at(file, std::move(saving)),
                     [&outcomes, i](std::exception_ptr failure) {
                       outcomes[i] = "";
                       try {
                         if (failure) std::rethrow_exception(failure);
                       } catch (const std::system_error& e) {
                         outcomes[i] = e.what();
                       }
                     });
    }
    loop.run();
    return outcomes;
  }

  fs::path dir_;
};

TEST_F(LedgerTest, ConcurrentSavingsAreEachStoredOnce) {
  const fs::path file = dir_ / "tavrik_stats.json";
  for (const std::string& outcome : record_concurrently(file, 40)) EXPECT_EQ(outcome, "");

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::multiset<std::int64_t> stored;
  const json::value store = json::parse(text.str());
  for (const json::value& event : store.at("events").as_array()) {
    stored.insert(event.at("tokens_saved").as_int64());
  }
  std::multiset<std::int64_t> expected;
  for (std::int64_t i = 1; i <= 40; ++i) expected.insert(i);
  EXPECT_EQ(stored, expected);
}

TEST_F(LedgerTest, AFailedRewriteFailsEverySavingItHeld) {
  const fs::path file = dir_ / "missing" / "tavrik_stats.json";
  for (const std::string& outcome : record_concurrently(file, 8)) {
    EXPECT_THAT(outcome, testing::HasSubstr(file.string()));
  }
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

}  // namespace
}  // namespace tavrik::savings::ledger
