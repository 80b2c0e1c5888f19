// The ledger file: exact file form, what record keeps and clamps, the
// summary's sums and orders, and that damaged, unreadable or unwritable ledgers
// never lose data. Every test works in its own temporary directory.
#include "savings/ledger_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/json_writer.hpp"
#include "support/scoped_env.hpp"

namespace tavrik::savings::ledger_file {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::HasSubstr;

constexpr char EMPTY_SUMMARY[] =
    R"({"totals":{"tokens_saved":0,"estimated_savings_usd":0,"reduction_pct":0.0,"events":0,)"
    R"("engine_caused_tokens_saved":0,"engine_caused_usd_saved":0.0,)"
    R"("not_engine_caused_tokens_saved":0,"not_engine_caused_usd_saved":0.0},)"
    R"("by_source":[],"daily":[],"recent":[]})";

// The split members of a summary entry, as written after its other members.
std::string split(const char* engine_tokens, const char* engine_usd, const char* other_tokens,
                  const char* other_usd) {
  return std::string(R"(,"engine_caused_tokens_saved":)") + engine_tokens +
         R"(,"engine_caused_usd_saved":)" + engine_usd + R"(,"not_engine_caused_tokens_saved":)" +
         other_tokens + R"(,"not_engine_caused_usd_saved":)" + other_usd;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::string compact(const json::object& object) {
  return core::write_json(json::value(object));
}

json::array stored_events(const fs::path& file) {
  return json::parse(read_text(file)).as_object().at("events").as_array();
}

// A ledger whose events are given, in the engine's own file form.
void write_ledger(const fs::path& file, json::array events) {
  write_text(file, core::write_json(json::object{{"events", std::move(events)}}, core::FILE_JSON));
}

json::object event(std::int64_t tokens_saved, double usd_saved, std::int64_t baseline_tokens) {
  return {{"time", "2025-03-07T14:05:09"},
          {"source", "compression"},
          {"tokens_saved", tokens_saved},
          {"usd_saved", usd_saved},
          {"model", ""},
          {"baseline_tokens", baseline_tokens}};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename());
  }
  return names;
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local));
}

// The message of the std::system_error that `call` throws, or "" with a failure.
template <typename Call>
std::string system_error_of(Call call) {
  try {
    call();
  } catch (const std::system_error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no std::system_error";
  return "";
}

class LedgerFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "tavrik-stats-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    file_ = dir_ / "tavrik_stats.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path file_;
};

TEST(LedgerFilePathTest, DataFolderIsTheExecutablesUnlessTavrikDataDirNamesOne) {
  const test::ScopedEnv unset("TAVRIK_DATA_DIR", nullptr);
  const fs::path working = fs::current_path();
  const fs::path executable_dir = fs::read_symlink("/proc/self/exe").parent_path();
  fs::current_path(fs::temp_directory_path());
  const fs::path elsewhere = fs::current_path();
  EXPECT_EQ(data_dir(), executable_dir);
  EXPECT_EQ(store_path(), executable_dir / "tavrik_stats.json");

  const std::pair<const char*, fs::path> cases[] = {
      {"", executable_dir},
      {"/srv/tavrik", "/srv/tavrik"},
      {"/srv/tavrik//", "/srv/tavrik"},
      {"ledgers/mine", elsewhere / "ledgers" / "mine"},
  };
  for (const auto& [value, dir] : cases) {
    const test::ScopedEnv set("TAVRIK_DATA_DIR", value);
    EXPECT_EQ(data_dir(), dir) << "'" << value << "'";
    EXPECT_EQ(store_path(), dir / "tavrik_stats.json") << "'" << value << "'";
  }
  fs::current_path(working);
}

TEST_F(LedgerFileTest, MissingLedgerIsSummarisedEmptyAndNotCreated) {
  EXPECT_EQ(compact(summary_at(file_)), EMPTY_SUMMARY);
  EXPECT_FALSE(fs::exists(file_));
}

// The event the last record appended to `text`, which must be `before` and
// `after` with ", " (when the list had entries) and that event between them.
json::object appended_between(const std::string& text, const std::string& before,
                              const std::string& after, bool after_entries) {
  const std::string lead = before + (after_entries ? ", " : "");
  EXPECT_TRUE(text.starts_with(lead)) << text;
  EXPECT_TRUE(text.ends_with(after)) << text;
  if (!text.starts_with(lead) || !text.ends_with(after) ||
      text.size() < lead.size() + after.size()) {
    return {};
  }
  return json::parse(text.substr(lead.size(), text.size() - lead.size() - after.size()))
      .as_object();
}

TEST_F(LedgerFileTest, RecordAppendsItsEventInTheEnginesFormAndKeepsEveryOtherByte) {
  // Spacing and escapes differ from the engine's form, the first event's members
  // are in an unusual order, and the list holds an entry that is no event.
  const std::string before =
      "{\n  \"note\": \"kept\",\n  \"events\": [\n"
      "    {\"model\": \"mod\u00e8le \U0001F600\", \"time\": \"2025-03-07T14:05:09\",\n"
      "     \"source\": \"pdf\", \"tokens_saved\": 5.0, \"usd_saved\": 1.2e-05,\n"
      "     \"baseline_tokens\": 12345678901234567890, \"extra\": [true, null]},\n"
      "    \"not an event\"";
  const std::string after = "\n  ],\n  \"zz\": {\"nested\": -0.5, \"s\": \"\\u00e9\"}\n}\n";
  write_text(file_, before + after);

  record_at(file_, "response cache", 1500, 0.0000123, "gpt-4o-\u00fcn\u00ef", 1500);

  const std::string text = read_text(file_);
  const json::object added = appended_between(text, before, after, true);
  const std::string time = added.at("time").as_string().c_str();
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << time;
  EXPECT_EQ(text.substr(before.size(), text.size() - before.size() - after.size()),
            R"(, {"time": ")" + time +
                R"(", "source": "response cache", "tokens_saved": 1500, "usd_saved": 1.2e-05, )"
                R"("model": "gpt-4o-\u00fcn\u00ef", "baseline_tokens": 1500, "engine_caused": true})");
}

TEST_F(LedgerFileTest, RecordFindsTheEventsListInAnyLayout) {
  struct Row {
    std::string before;  // the text up to where the new event goes
    std::string after;
    bool has_entries;
  };
  const Row rows[] = {
      {R"({"events": [)", "]}", false},
      {"\n{ \"events\" :[", " \t]\r\n}\n", false},
      {R"({"a": {"events": [1]}, "events": [{"x": "]"})", R"(], "z": "]}"})", true},
      {R"({"events": [1], "ev\u0065nts": [2)", "]}", true},
      {R"({"events": ["a\"]", {"b": "}{"}, [[], {}], -1.5e+3, true, null)", "]}", true},
      {R"({"\"events\"": [0], "events": [ 1 , 2)", R"( ] , "zz": [3]})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.before + row.after);
    write_text(file_, row.before + row.after);
    record_at(file_, "pdf", 7, 0.5);
    EXPECT_EQ(appended_between(read_text(file_), row.before, row.after, row.has_entries)
                  .at("tokens_saved"),
              7);
  }
}

TEST_F(LedgerFileTest, NumbersBeyondSixtyFourBitsAreCarriedOverAndCountedSaturated) {
  struct Row {
    std::string number;  // as another tool wrote it, in every numeric member
    std::string totals;  // with the engine's own event of 7 tokens and $0.5 recorded
  };
  const Row rows[] = {
      {"18446744073709551616",  // 2^64
       R"({"tokens_saved":9223372036854775807,"estimated_savings_usd":1.8446744073709552e+19,"reduction_pct":100.0,"events":2)" + split("9223372036854775807", "1.8446744073709552e+19", "0", "0.0") + "}"},
      {"-9223372036854775809",  // -2^63 - 1
       R"({"tokens_saved":-9223372036854775801,"estimated_savings_usd":-9.223372036854776e+18,"reduction_pct":100.0,"events":2)" + split("-9223372036854775801", "-9.223372036854776e+18", "0", "0.0") + "}"},
      {"1" + std::string(5000, '0'),
       R"({"tokens_saved":9223372036854775807,"estimated_savings_usd":0.5,"reduction_pct":100.0,"events":2)" + split("9223372036854775807", "0.5", "0", "0.0") + "}"},
      {"-" + std::string(5001, '9'),
       R"({"tokens_saved":-9223372036854775808,"estimated_savings_usd":0.5,"reduction_pct":100.0,"events":2)" + split("-9223372036854775808", "0.5", "0", "0.0") + "}"},
      {"1e400",
       R"({"tokens_saved":9223372036854775807,"estimated_savings_usd":0.5,"reduction_pct":100.0,"events":2)" + split("9223372036854775807", "0.5", "0", "0.0") + "}"},
      {"-0.0", R"({"tokens_saved":7,"estimated_savings_usd":0.5,"reduction_pct":0.0,"events":2)" + split("7", "0.5", "0", "0.0") + "}"},
      {"1.0E+2", R"({"tokens_saved":107,"estimated_savings_usd":100.5,"reduction_pct":100.0,"events":2)" + split("107", "100.5", "0", "0.0") + "}"},
      {"1e2", R"({"tokens_saved":107,"estimated_savings_usd":100.5,"reduction_pct":100.0,"events":2)" + split("107", "100.5", "0", "0.0") + "}"},
      {"10000E-2", R"({"tokens_saved":107,"estimated_savings_usd":100.5,"reduction_pct":100.0,"events":2)" + split("107", "100.5", "0", "0.0") + "}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number.substr(0, 30));
    const std::string& n = row.number;
    const std::string before =
        R"({"counter": )" + n + R"(, "events": [{"time": "2025-03-07T14:05:09", "source": "pdf", )" +
        R"("tokens_saved": )" + n + R"(, "usd_saved": )" + n + R"(, "baseline_tokens": )" + n +
        R"(, "model": "x", "extra": [)" + n + "]}";
    const std::string after = R"(], "total": )" + n + "}";
    write_text(file_, before + after);

    record_at(file_, "pdf", 7, 0.5, "m", 0);
    record_at(file_, "pdf", 0, 0.0, "m", 0);  // a second record splices into the first one's text

    const std::string text = read_text(file_);
    ASSERT_TRUE(text.starts_with(before + ", ")) << text.substr(0, 200);
    ASSERT_TRUE(text.ends_with(after));
    // The summary of the first record's ledger, and one that reads back as JSON.
    write_text(file_, text.substr(0, text.rfind(", {\"time\"")) + after);
    const json::object summary = summary_at(file_);
    EXPECT_EQ(compact(summary.at("totals").as_object()), row.totals);
    EXPECT_NO_THROW(json::parse(compact(summary)));
    EXPECT_EQ(summary.at("recent").as_array().size(), 2u);
  }
}

TEST_F(LedgerFileTest, RecordClampsCountsAndRoundsDollarsToSixDecimals) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::int64_t tokens_saved;
    double usd_saved;
    std::int64_t baseline_tokens;
    const char* written;  // "tokens_saved": ..., "usd_saved": ... as in the file
    const char* written_baseline;
  };
  const Row rows[] = {
      {-5, -1.0, -3, R"("tokens_saved": 0, "usd_saved": 0.0)", "0"},
      {7, 0.1234567, 9, R"("tokens_saved": 7, "usd_saved": 0.123457)", "9"},
      {1, 0.0000004, 0, R"("tokens_saved": 1, "usd_saved": 0.0)", "0"},
      // The double nearest 5e-07 lies below the half.
      {1, 0.0000005, 0, R"("tokens_saved": 1, "usd_saved": 0.0)", "0"},
      {2, -0.0, 0, R"("tokens_saved": 2, "usd_saved": 0.0)", "0"},
      {2, std::numeric_limits<double>::quiet_NaN(), 0, R"("tokens_saved": 2, "usd_saved": 0.0)",
       "0"},
      {2, std::numeric_limits<double>::infinity(), 0, R"("tokens_saved": 2, "usd_saved": 0.0)",
       "0"},
      {max, 12.5, max, R"("tokens_saved": 9223372036854775807, "usd_saved": 12.5)",
       "9223372036854775807"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written);
    fs::remove(file_);
    const std::string before = local_time_text();
    record_at(file_, "pdf", row.tokens_saved, row.usd_saved, "m", row.baseline_tokens);
    const std::string after = local_time_text();

    const std::string time = stored_events(file_).at(0).as_object().at("time").as_string().c_str();
    EXPECT_LE(before, time);
    EXPECT_LE(time, after);
    EXPECT_EQ(read_text(file_), R"({"events": [{"time": ")" + time + R"(", "source": "pdf", )" +
                                    row.written + R"(, "model": "m", "baseline_tokens": )" +
                                    row.written_baseline + R"(, "engine_caused": true}]})");
  }
}

TEST_F(LedgerFileTest, CallerTextThatIsNotUtf8IsStoredWithReplacementCharacters) {
  record_at(file_, "pdf\xff", 1, 0.0, "gpt\xc3");
  record_at(file_, "pdf", 1, 0.0);  // the ledger still reads back

  const json::array events = stored_events(file_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].as_object().at("source"), "pdf\uFFFD");
  EXPECT_EQ(events[0].as_object().at("model"), "gpt\uFFFD");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"tavrik_stats.json"});
}

TEST_F(LedgerFileTest, RecordKeepsTheNewestMaxEvents) {
  struct Row {
    std::int64_t stored;
    std::int64_t first_kept;
  };
  for (const Row row : {Row{4999, 0}, Row{5000, 1}}) {
    SCOPED_TRACE(row.stored);
    json::array events;
    for (std::int64_t id = 0; id < row.stored; ++id) {
      events.push_back(event(id, 0.0, 0));
    }
    write_ledger(file_, std::move(events));

    record_at(file_, "pdf", 99999, 0.0);

    const json::array kept = stored_events(file_);
    ASSERT_EQ(kept.size(), MAX_EVENTS);
    EXPECT_EQ(kept.front().as_object().at("tokens_saved"), row.first_kept);
    EXPECT_EQ(kept[kept.size() - 2].as_object().at("tokens_saved"), row.stored - 1);
    EXPECT_EQ(kept.back().as_object().at("tokens_saved"), 99999);
  }
}

TEST_F(LedgerFileTest, SuccessiveRecordsKeepTheFileFormAroundTheEventsList) {
  json::array events;
  for (std::int64_t id = 0; id < 4999; ++id) {
    events.push_back(event(id, 0.0, 0));
  }
  write_text(file_, core::write_json(json::object{{"note", "\u00e9"},
                                                  {"events", std::move(events)},
                                                  {"zz", json::array{1, 2.5}}},
                                     core::FILE_JSON));

  const std::vector<Saving> savings{
      {"pdf", 90001, 0.5, "a"}, {"pdf", 90002, 0.25, "\u00fc"}, {"pdf", 90003, 0.0}};
  record_all_at(file_, savings);
  record_at(file_, "compression", 90004, 0.0);
  record_at(file_, "compression", 90005, 0.0);

  const std::string text = read_text(file_);
  const json::object store = json::parse(text).as_object();
  EXPECT_EQ(text, core::write_json(json::value(store), core::FILE_JSON));
  EXPECT_EQ(store.at("note"), "\u00e9");
  EXPECT_EQ(store.at("zz"), (json::array{1, 2.5}));
  const json::array& kept = store.at("events").as_array();
  ASSERT_EQ(kept.size(), MAX_EVENTS);
  EXPECT_EQ(kept.front().as_object().at("tokens_saved"), 4);
  for (std::int64_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(kept[MAX_EVENTS - 6 + i].as_object().at("tokens_saved"), 90000 + i);
  }
  EXPECT_EQ(kept[MAX_EVENTS - 4].as_object().at("model"), "\u00fc");
}

TEST_F(LedgerFileTest, AnEditBetweenCallsIsSeenEvenAtTheSameSize) {
  record_at(file_, "pdf", 1600, 0.0048);
  EXPECT_EQ(summary_at(file_).at("totals").as_object().at("tokens_saved"), 1600);
  std::string text = read_text(file_);
  text.replace(text.find("1600"), 4, "1700");
  write_text(file_, text);

  EXPECT_EQ(summary_at(file_).at("totals").as_object().at("tokens_saved"), 1700);
  record_at(file_, "pdf", 1, 0.0);
  const json::array events = stored_events(file_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].as_object().at("tokens_saved"), 1700);
}

// Also the split by `engine_caused`: a boolean counts as it says; a missing or non-boolean one
// counts as the engine's except for "prompt caching".
TEST_F(LedgerFileTest, SummaryGroupsSortsAndDefaultsMissingMembers) {
  write_text(
      file_,
      R"({"events": [)"
      R"({"time": "2025-03-07T23:59:59", "source": "compression", "tokens_saved": 0, "usd_saved": 0.0, "model": "", "baseline_tokens": 0}, )"
      R"({"time": "2025-03-08T00:00:00", "source": "history trim", "tokens_saved": 40, "usd_saved": 0.0, "model": "", "baseline_tokens": 0, "engine_caused": "yes"}, )"
      R"({"time": "2025-03-08T10:00:00", "source": "pdf", "tokens_saved": 3800, "usd_saved": 0.0114, "model": "", "baseline_tokens": 4800, "engine_caused": true}, )"
      R"({"source": "pdf", "tokens_saved": 5.0, "usd_saved": 0.00015, "baseline_tokens": 10, "engine_caused": false}, )"
      R"({"time": "2025-03-06T09:00:00", "tokens_saved": "12", "usd_saved": "0.5", "baseline_tokens": null}, )"
      R"([1, 2], )"
      R"({"time": "2025-03-08T11:00:00", "source": "prompt caching", "tokens_saved": 1000, "usd_saved": 0.02, "model": "x", "baseline_tokens": 1000}]})");

  EXPECT_EQ(
      compact(summary_at(file_)),
      R"({"totals":{"tokens_saved":4845,"estimated_savings_usd":0.03,"reduction_pct":83.4,"events":6)" +
          split("3840", "0.0114", "1005", "0.0202") + "}," +
          R"("by_source":[)"
          R"({"source":"prompt caching","tokens_saved":1000,"usd_saved":0.02)" +
          split("0", "0.0", "1000", "0.02") + "}," +
          R"({"source":"pdf","tokens_saved":3805,"usd_saved":0.0116)" +
          split("3800", "0.0114", "5", "0.0001") + "}," +
          R"({"source":"compression","tokens_saved":0,"usd_saved":0.0)" + split("0", "0.0", "0", "0.0") +
          "}," + R"({"source":"history trim","tokens_saved":40,"usd_saved":0.0)" +
          split("40", "0.0", "0", "0.0") + "}," +
          R"({"source":"other","tokens_saved":0,"usd_saved":0.0)" + split("0", "0.0", "0", "0.0") +
          "}]," +
          R"("daily":[)"
          R"({"date":"","tokens_saved":5,"usd_saved":0.0001)" + split("0", "0.0", "5", "0.0001") +
          "}," + R"({"date":"2025-03-06","tokens_saved":0,"usd_saved":0.0)" +
          split("0", "0.0", "0", "0.0") + "}," +
          R"({"date":"2025-03-07","tokens_saved":0,"usd_saved":0.0)" + split("0", "0.0", "0", "0.0") +
          "}," + R"({"date":"2025-03-08","tokens_saved":4840,"usd_saved":0.0314)" +
          split("3840", "0.0114", "1000", "0.02") + "}]," +
          R"("recent":[)"
          R"({"time":"2025-03-08T11:00:00","source":"prompt caching","tokens_saved":1000,"usd_saved":0.02,"model":"x","baseline_tokens":1000},)"
          R"({"time":"2025-03-06T09:00:00","tokens_saved":"12","usd_saved":"0.5","baseline_tokens":null},)"
          R"({"source":"pdf","tokens_saved":5.0,"usd_saved":0.00015,"baseline_tokens":10,"engine_caused":false},)"
          R"({"time":"2025-03-08T10:00:00","source":"pdf","tokens_saved":3800,"usd_saved":0.0114,"model":"","baseline_tokens":4800,"engine_caused":true},)"
          R"({"time":"2025-03-08T00:00:00","source":"history trim","tokens_saved":40,"usd_saved":0.0,"model":"","baseline_tokens":0,"engine_caused":"yes"},)"
          R"({"time":"2025-03-07T23:59:59","source":"compression","tokens_saved":0,"usd_saved":0.0,"model":"","baseline_tokens":0}]})");
}

TEST_F(LedgerFileTest, TotalsSumRoundAndBoundTheReduction) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::vector<json::object> events;
    std::string totals;
  };
  const Row rows[] = {
      {{event(150, 0.125, 100)},
       R"({"tokens_saved":150,"estimated_savings_usd":0.12,"reduction_pct":100.0,"events":1)" + split("150", "0.125", "0", "0.0") + "}"},
      {{event(7, 0.015, 0)},
       R"({"tokens_saved":7,"estimated_savings_usd":0.01,"reduction_pct":0.0,"events":1)" + split("7", "0.015", "0", "0.0") + "}"},
      {{event(1, 0.1, 3), event(0, 0.2, 0)},
       R"({"tokens_saved":1,"estimated_savings_usd":0.3,"reduction_pct":33.3,"events":2)" + split("1", "0.3", "0", "0.0") + "}"},
      {{event(0, 0.0, 0)},
       R"({"tokens_saved":0,"estimated_savings_usd":0.0,"reduction_pct":0.0,"events":1)" + split("0", "0.0", "0", "0.0") + "}"},
      {{event(-10, 0.0, 5)},
       R"({"tokens_saved":-10,"estimated_savings_usd":0.0,"reduction_pct":0.0,"events":1)" + split("-10", "0.0", "0", "0.0") + "}"},
      {{event(max, 0.0, 1), event(max, 0.0, 1)},
       R"({"tokens_saved":9223372036854775807,"estimated_savings_usd":0.0,"reduction_pct":100.0,"events":2)" + split("9223372036854775807", "0.0", "0", "0.0") + "}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.totals);
    write_ledger(file_, json::array(row.events.begin(), row.events.end()));
    EXPECT_EQ(compact(summary_at(file_).at("totals").as_object()), row.totals);
  }
}

TEST_F(LedgerFileTest, RecentHoldsUpToTenNewestFirst) {
  struct Row {
    std::int64_t stored;
    std::vector<std::int64_t> recent;
  };
  const Row rows[] = {
      {3, {2, 1, 0}},
      {12, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    json::array events;
    for (std::int64_t id = 0; id < row.stored; ++id) {
      events.push_back(event(id, 0.0, 0));
    }
    write_ledger(file_, std::move(events));

    const json::object summary = summary_at(file_);
    std::vector<std::int64_t> recent;
    for (const json::value& shown : summary.at("recent").as_array()) {
      recent.push_back(shown.as_object().at("tokens_saved").as_int64());
    }
    EXPECT_EQ(recent, row.recent);
  }
}

TEST_F(LedgerFileTest, DamagedLedgerIsSummarisedEmptyAndMovedAsideByRecord) {
  const std::string damaged[] = {
      "",
      "not json",
      "{\"events\": [{\"source\": \"caf\xe9\"}]}",  // Latin-1, not UTF-8
      "\xef\xbb\xbf{\"events\": []}",               // byte-order mark
      "[{\"source\": \"pdf\"}]",
      "{\"events\": {\"source\": \"pdf\"}}",
      "{\"other\": 1}",
  };
  const std::regex aside_name(R"(tavrik_stats\.json\.unreadable-\d{8}-\d{6})");
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_text(file_, bytes);

    EXPECT_EQ(compact(summary_at(file_)), EMPTY_SUMMARY);
    EXPECT_EQ(read_text(file_), bytes);

    record_at(file_, "pdf", 1600, 0.0048);

    EXPECT_EQ(stored_events(file_).size(), 1u);
    std::set<std::string> names = names_in(dir_);
    ASSERT_EQ(names.size(), 2u);
    names.erase("tavrik_stats.json");
    EXPECT_TRUE(std::regex_match(*names.begin(), aside_name)) << *names.begin();
    EXPECT_EQ(read_text(dir_ / *names.begin()), bytes);
  }
}

TEST_F(LedgerFileTest, EveryDamagedLedgerMovedAsideIsKept) {
  for (const char* bytes : {"first", "second", "third"}) {
    write_text(file_, bytes);
    record_at(file_, "pdf", 1, 0.0);
  }
  std::set<std::string> kept;
  for (const std::string& name : names_in(dir_)) {
    if (name != "tavrik_stats.json") {
      kept.insert(read_text(dir_ / name));
    }
  }
  EXPECT_EQ(kept, (std::set<std::string>{"first", "second", "third"}));
}

TEST_F(LedgerFileTest, LedgerThatCannotBeReadIsLeftAloneAndRecordThrows) {
  // Root reads every file, so "cannot be read" is a socket in the ledger's place
  // (which a rename would replace), a directory there, or a regular file where
  // the ledger's directory should be.
  const fs::path socket_ledger = dir_ / "socket" / "tavrik_stats.json";
  fs::create_directory(socket_ledger.parent_path());
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_ledger.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_ledger.c_str());
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(socket_fd);
  fs::create_directory(file_);
  write_text(file_ / "inside", "kept");
  write_text(dir_ / "plain", "kept");

  for (const fs::path& ledger : {socket_ledger, file_, dir_ / "plain" / "tavrik_stats.json"}) {
    SCOPED_TRACE(ledger);
    EXPECT_EQ(compact(summary_at(ledger)), EMPTY_SUMMARY);
    EXPECT_THAT(system_error_of([&] { record_at(ledger, "pdf", 1, 0.0); }),
                HasSubstr(ledger.string()));
  }
  EXPECT_TRUE(fs::is_socket(socket_ledger));
  EXPECT_EQ(names_in(socket_ledger.parent_path()), std::set<std::string>{"tavrik_stats.json"});
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"plain", "socket", "tavrik_stats.json"}));
  EXPECT_EQ(read_text(file_ / "inside"), "kept");
  EXPECT_EQ(read_text(dir_ / "plain"), "kept");
}

TEST_F(LedgerFileTest, FailedWriteLeavesTheOldLedgerWholeAndThrows) {
  for (int i = 0; i < 3; ++i) {
    record_at(file_, "pdf", 1600, 0.0048, "gpt-4o");
  }
  const std::string old_ledger = read_text(file_);

  // A file size limit below the new ledger's size makes the write fail part
  // way, as a full disk would. Root is bound by it too.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = old_ledger.size();
  const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::string error =
      system_error_of([&] { record_at(file_, "pdf", 1600, 0.0048, "gpt-4o"); });
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);

  // The ledger's own name, not the temporary file's, which changes with every write.
  EXPECT_EQ(error, "cannot write " + file_.string() + ": " + std::system_category().message(EFBIG));
  EXPECT_EQ(read_text(file_), old_ledger);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"tavrik_stats.json"});
  // The failed saving is not remembered anywhere: the next one follows the third.
  record_at(file_, "pdf", 1, 0.0);
  EXPECT_EQ(stored_events(file_).size(), 4u);
}

TEST_F(LedgerFileTest, PrepareCreatesAMissingDataFolderPrivateAndLeavesAnExistingOneAsItIs) {
  const mode_t saved_umask = ::umask(022);
  const fs::path data = dir_ / "new" / "ledger";
  {
    const test::ScopedEnv set("TAVRIK_DATA_DIR", data.c_str());
    prepare_data_dir();
    prepare_data_dir();
  }
  EXPECT_EQ(fs::status(data.parent_path()).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(data).permissions(), static_cast<fs::perms>(0700));
  fs::permissions(dir_, static_cast<fs::perms>(0751));
  {
    const test::ScopedEnv set("TAVRIK_DATA_DIR", dir_.c_str());
    prepare_data_dir();
  }
  EXPECT_EQ(fs::status(dir_).permissions(), static_cast<fs::perms>(0751));

  write_text(dir_ / "plain", "kept");
  const fs::path beneath_a_file = dir_ / "plain" / "ledger";
  {
    const test::ScopedEnv set("TAVRIK_DATA_DIR", beneath_a_file.c_str());
    EXPECT_EQ(system_error_of([] { prepare_data_dir(); }),
              "cannot create the folder " + beneath_a_file.string() + ": " +
                  std::system_category().message(ENOTDIR));
  }
  ::umask(saved_umask);
}

TEST_F(LedgerFileTest, PrepareRemovesTheTemporaryFilesOfProcessesNoLongerRunningOnly) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string running = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  const std::pair<std::string, bool> files[] = {
      {"tavrik_stats.json", true},
      {"tavrik_stats.json.tmp-" + gone + "-0", false},
      {"tavrik_stats.json.tmp-" + gone + "-17", false},
      // Written by an earlier process with this one's id: this one has written nothing yet.
      {"tavrik_stats.json.tmp-" + own + "-3", false},
      // Perhaps being written at this moment.
      {"tavrik_stats.json.tmp-" + running + "-0", true},
      {"tavrik_stats.json.tmp-" + gone, true},
      {"tavrik_stats.json.tmp-" + gone + "-", true},
      {"tavrik_stats.json.tmp-" + gone + "-0.bak", true},
      {"tavrik_stats.json.tmp--0", true},
      {"tavrik_stats.json.tmp-0-0", true},
      {"other.json.tmp-" + gone + "-0", true},
      {"tavrik_stats.json.unreadable-20250307-140509", true},
  };
  std::set<std::string> kept;
  for (const auto& [name, stays] : files) {
    write_text(dir_ / name, "{}");
    if (stays) kept.insert(name);
  }
  const std::string not_a_file = "tavrik_stats.json.tmp-" + gone + "-9";
  fs::create_directory(dir_ / not_a_file);
  kept.insert(not_a_file);

  const test::ScopedEnv set("TAVRIK_DATA_DIR", dir_.c_str());
  prepare_data_dir();
  EXPECT_EQ(names_in(dir_), kept);
}

}  // namespace
}  // namespace tavrik::savings::ledger_file
