// The response cache: which bodies share a key, the exact canonical text that
// is hashed, and first-in-first-out eviction that neither lookups nor updates
// disturb.
#include "proxy/response_cache.hpp"

#include "core/hashing.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace json = boost::json;
namespace cache = tavrik::proxy::response_cache;

namespace {

std::string key_of(const char* body_text) {
  return cache::key(json::parse(body_text).as_object());
}

json::object answer(int n) {
  return json::object{{"id", "msg_" + std::to_string(n)}};
}

// Fills the cache with MAX_ENTRIES fresh keys "<prefix>0", "<prefix>1", ...,
// which leaves exactly those in it, oldest first.
void fill(const std::string& prefix) {
  for (std::size_t i = 0; i < cache::MAX_ENTRIES; ++i) {
    cache::store(prefix + std::to_string(i), answer(static_cast<int>(i)));
  }
}

}  // namespace

TEST(ResponseCache, KeyHashesTheCanonicalTextOfThreeMembers) {
  struct Row {
    const char* name;
    const char* body;
    const char* canonical;
  };
  const Row rows[] = {
      {"none of the three", R"({"max_tokens":5})",
       R"({"messages": null, "model": null, "system": null})"},
      {"empty body", "{}", R"({"messages": null, "model": null, "system": null})"},
      {"sorted at every depth, non-ASCII escaped",
       R"({"system":"ğ 😀","model":"m","temperature":0.5,"messages":[{"role":"user","content":[{"text":"é","type":"text"}]}]})",
       R"({"messages": [{"content": [{"text": "\u00e9", "type": "text"}], "role": "user"}], "model": "m", "system": "\u011f \ud83d\ude00"})"},
      {"number kinds kept", R"({"messages":[1,1.0,-0.0,1e2,12345678901234567890]})",
       R"({"messages": [1, 1.0, -0.0, 100.0, 12345678901234567890], "model": null, "system": null})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = key_of(row.body);
    EXPECT_EQ(key, tavrik::core::sha256_hex(row.canonical));
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(ResponseCache, WhichBodiesShareAKey) {
  struct Row {
    const char* name;
    const char* first;
    const char* second;
    bool same;
  };
  const Row rows[] = {
      {"members reordered inside a block",
       R"({"model":"m","system":[{"type":"text","text":"S"}],"messages":[]})",
       R"({"model":"m","system":[{"text":"S","type":"text"}],"messages":[]})", true},
      {"top-level members reordered", R"({"model":"m","messages":[],"system":"S"})",
       R"({"system":"S","messages":[],"model":"m"})", true},
      {"other members differ", R"({"model":"m","messages":[],"max_tokens":10,"temperature":0})",
       R"({"model":"m","messages":[],"max_tokens":99,"stream":true,"tools":[{"name":"t"}]})", true},
      {"null and absent", R"({"model":null,"messages":[]})", R"({"messages":[]})", true},
      {"escaped and plain text", R"({"system":"\u00e9"})", R"({"system":"é"})", true},
      {"same double written two ways", R"({"messages":[1.0]})", R"({"messages":[1.00]})", true},
      {"int and float", R"({"messages":[{"n":1}]})", R"({"messages":[{"n":1.0}]})", false},
      {"string and one text block", R"({"system":"S"})",
       R"({"system":[{"type":"text","text":"S"}]})", false},
      {"array order", R"({"messages":["a","b"]})", R"({"messages":["b","a"]})", false},
      {"extra member in a message", R"({"messages":[{"role":"user"}]})",
       R"({"messages":[{"role":"user","name":"x"}]})", false},
      {"model differs", R"({"model":"a"})", R"({"model":"b"})", false},
      {"text case differs", R"({"system":"S"})", R"({"system":"s"})", false},
      {"empty string and null", R"({"system":""})", R"({"system":null})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(key_of(row.first) == key_of(row.second), row.same);
  }
}

TEST(ResponseCache, StoresAndLooksUp) {
  EXPECT_EQ(cache::lookup("store-test-absent"), nullptr);
  const json::object stored =
      json::parse(R"({"id":"msg_1","model":"claude-x","usage":{"input_tokens":3}})").as_object();
  cache::store("store-test", stored);
  const auto hit = cache::lookup("store-test");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(*hit, stored);

  cache::store("store-test", answer(2));
  EXPECT_EQ(*cache::lookup("store-test"), answer(2));
  EXPECT_EQ(*hit, stored) << "an answer already handed out stays as it was";
}

TEST(ResponseCache, EvictsTheOldestInsertionEvenIfJustLookedUp) {
  fill("fifo-");
  ASSERT_NE(cache::lookup("fifo-0"), nullptr);
  cache::store("fifo-new", answer(-1));
  EXPECT_EQ(cache::lookup("fifo-0"), nullptr);
  for (std::size_t i = 1; i < cache::MAX_ENTRIES; ++i) {
    EXPECT_NE(cache::lookup("fifo-" + std::to_string(i)), nullptr) << i;
  }
  EXPECT_NE(cache::lookup("fifo-new"), nullptr);
}

TEST(ResponseCache, UpdateReplacesWithoutEvictingOrMoving) {
  fill("update-");
  const auto held = cache::lookup("update-0");
  cache::store("update-0", answer(1000));
  EXPECT_EQ(*cache::lookup("update-0"), answer(1000));
  for (std::size_t i = 1; i < cache::MAX_ENTRIES; ++i) {
    EXPECT_NE(cache::lookup("update-" + std::to_string(i)), nullptr) << i;
  }

  cache::store("update-new", answer(-1));
  EXPECT_EQ(cache::lookup("update-0"), nullptr) << "the updated key was still first in line";
  EXPECT_NE(cache::lookup("update-1"), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, answer(0)) << "an evicted answer stays valid for its holder";
}
