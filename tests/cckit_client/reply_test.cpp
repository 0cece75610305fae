// Reading replies of the native library: the error objects, the value kinds, and exactly one release per reply.
#include "cckit.h"
#include "cckit_client/cckit_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>

namespace {

int frees = 0;
const char *last_freed = nullptr;

}  // namespace

// Stands in front of the library's cck_free to count releases, then hands the pointer to the real one.
extern "C" void cck_free(char *s) {
  ++frees;
  last_freed = s;
  using Free = void (*)(char *);
  static Free real = reinterpret_cast<Free>(::dlsym(RTLD_NEXT, "cck_free"));
  real(s);
}

namespace {

using nlohmann::json;

// A reply as the library would hand it out: a heap copy released with cck_free.
char *reply(const char *text) { return ::strdup(text); }

struct Case {
  const char *name;
  const char *text;
  json expected;
};

TEST(BridgeJson, RepliesAndTheirValues) {
  const json bad = {{"error", "bad bridge json"}};
  const std::vector<Case> cases = {
      {"object", "{\"ok\":true,\"n\":3}", {{"ok", true}, {"n", 3}}},
      {"empty object", "{}", json::object()},
      {"null value", "null", json(nullptr)},
      {"array", "[1,\"a\"]", json::array({1, "a"})},
      {"string", "\"text\"", "text"},
      {"number", "2.5", 2.5},
      {"false", "false", false},
      {"white space around", "  {\"a\":1}\n", {{"a", 1}}},
      {"empty text", "", bad},
      {"trailing characters", "{\"a\":1} x", bad},
      {"two values", "{} {}", bad},
      {"not json", "error: oops", bad},
      {"invalid utf-8 in a string", "{\"path\":\"/tmp/a\xff" "b\"}", {{"path", "/tmp/a\xEF\xBF\xBD" "b"}}},
      {"truncated utf-8 at the end", "\"ab\xE2\x82\"", "ab\xEF\xBF\xBD"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    frees = 0;
    char *text = reply(c.text);
    EXPECT_EQ(cckit_client::read_reply(text), c.expected);
    EXPECT_EQ(frees, 1);
    EXPECT_EQ(last_freed, text);
  }
}

TEST(BridgeJson, NullReplyIsNotReleased) {
  frees = 0;
  EXPECT_EQ(cckit_client::read_reply(nullptr), json({{"error", "bridge returned null"}}));
  EXPECT_EQ(frees, 0);
}

TEST(BridgeJson, RealLibraryReplies) {
  frees = 0;
  EXPECT_EQ(cckit_client::read_reply(cck_savedir_set(nullptr)), json({{"error", "no path"}}));
  EXPECT_EQ(cckit_client::read_reply(cck_shared_group_dir()), json::object());
  EXPECT_EQ(frees, 2);
}

}  // namespace
