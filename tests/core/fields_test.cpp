// The shared request reader: exact keys, typed reads naming the key, repeated keys refused.
#include "core/fields.h"

#include <gtest/gtest.h>

namespace {

using cc::json;

TEST(ParseStrict, RefusesRepeatedKeysAtAnyDepthAndBadText) {
  struct Case {
    const char *text;
    bool ok;
    const char *error;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", true, ""},
      {R"({"a":1,"a":2})", false, "duplicate field `a`"},
      {R"({"req":{"x":1,"x":1}})", false, "duplicate field `x`"},
      {R"([{"a":1},{"a":2}])", true, ""},  // the same key in sibling objects is fine
      {R"({"a":{"b":1},"b":2})", true, ""},
      {R"({"a":1} trailing)", false, "not one JSON value"},
      {"", false, "not one JSON value"},
  };
  for (const auto &c : cases) {
    auto value = core::parse_strict(c.text);
    EXPECT_EQ(value.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(value.error(), c.error) << c.text;
    }
  }
}

// Damaged requests: nesting deep enough to exhaust the stack of a copy or a dump, NUL as a byte or as an escape
// (a path cut short at it names another file), and a request past the size cap. Brackets inside strings do not
// count as nesting.
TEST(ParseStrict, RefusesDeepNestingNulAndOversizedText) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  const std::string fence = nested(core::kMaxRequestDepth, '[', ']');
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {fence, true, ""},
      {nested(core::kMaxRequestDepth + 1, '[', ']'), false, "nested deeper than 128 levels"},
      {nested(100000, '[', ']'), false, "nested deeper than 128 levels"},
      {std::string(100000, '[') , false, "nested deeper than 128 levels"},  // never closed
      {R"({"a":")" + std::string(1000, '[') + R"("})", true, ""},
      {R"({"a":"\"[[[[", "b":[1]})", true, ""},  // an escaped quote does not end the string
      {std::string("{\"cmd\":\"save_dir\"}\0{\"x\":1}", 26), false, "NUL byte in request"},
      {R"({"path":"/tmp/a.wav\u0000/../etc"})", false, "NUL character in a string"},
      {R"({"a\u0000b":1})", false, "NUL character in a string"},
      {R"({"s":"\u0001 tab\t"})", true, ""},
      {"\"" + std::string(core::kMaxRequestBytes, 'x') + "\"", false, "request larger than 16777216 bytes"},
  };
  for (const auto &c : cases) {
    auto value = core::parse_strict(c.text);
    EXPECT_EQ(value.ok(), c.ok) << c.text.substr(0, 60);
    EXPECT_EQ(value.error(), c.error) << c.text.substr(0, 60);
  }
  // Nesting up to the limit survives a copy and a dump.
  auto kept = core::parse_strict(fence);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(json(*kept).dump(), fence);
}

TEST(Fields, ReadsTypedValuesAndNamesTheFailingKey) {
  json args = json::parse(R"({"on":true,"n":2.5,"s":"x","list":["a","b"],"req":{"k":1},"nul":null,"extra":7})");
  core::Fields in(args);
  EXPECT_TRUE(in.boolean("on"));
  EXPECT_DOUBLE_EQ(in.number("n"), 2.5);
  EXPECT_EQ(in.str("s"), "x");
  EXPECT_EQ(in.strings("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(in.object("req")["k"], 1);
  EXPECT_TRUE(in.any("nul").is_null());
  EXPECT_FALSE(in.opt_str("nul").has_value());
  EXPECT_FALSE(in.opt_number("absent").has_value());
  EXPECT_FALSE(in.failed());  // "extra" was never read and never matters
}

TEST(Fields, FirstFailureWinsWithItsReason) {
  struct Case {
    const char *args;
    const char *key;
    const char *reason;
  };
  const Case cases[] = {
      {R"({})", "on", "missing required key on"},
      {R"({"on":null})", "on", "invalid type: null, expected a boolean"},  // only optional keys may be null
      {R"({"on":"yes"})", "on", "invalid type: string \"yes\", expected a boolean"},
      {R"({"on":1})", "on", "invalid type: integer 1, expected a boolean"},
      {R"({"on":true,"n":"3"})", "n", "invalid type: string \"3\", expected a number"},
      {R"({"on":true,"n":1,"list":["a",2]})", "list", "invalid type: integer 2, expected a string"},
      {R"([1])", "on", "expected a JSON object, found sequence"},
  };
  for (const auto &c : cases) {
    json args = json::parse(c.args);
    core::Fields in(args);
    in.boolean("on");
    in.number("n");
    in.strings("list");
    in.str("never-read-after-a-failure");
    EXPECT_TRUE(in.failed()) << c.args;
    EXPECT_EQ(in.error_key(), c.key) << c.args;
    EXPECT_EQ(in.reason(), c.reason) << c.args;
  }
}

TEST(Fields, RecordsMayArriveAsArraysInFieldOrder) {
  struct Case {
    const char *value;
    const char *object;  // the object form, or "" when refused
    const char *error;
  };
  const Case cases[] = {
      {R"(["a.wav","b.wav",1,2])", R"({"micPath":"a.wav","remotePath":"b.wav","micStartMs":1,"remoteStartMs":2})", ""},
      {R"(["a.wav"])", R"({"micPath":"a.wav"})", ""},  // the reader then reports the first missing key
      {R"({"micPath":"x"})", R"({"micPath":"x"})", ""},
      {R"("text")", R"("text")", ""},  // not a record at all: left for the reader to refuse
      {R"(["a","b",1,2,3])", "", "invalid length 5, expected a record of 4 fields"},
  };
  for (const auto &c : cases) {
    auto object = core::as_record(json::parse(c.value), {"micPath", "remotePath", "micStartMs", "remoteStartMs"});
    if (*c.object) {
      ASSERT_TRUE(object.ok()) << c.value;
      EXPECT_EQ(*object, json::parse(c.object)) << c.value;
    } else {
      EXPECT_FALSE(object.ok()) << c.value;
      EXPECT_EQ(object.error(), c.error) << c.value;
    }
  }
  // The registry's record reads accept the array form and pass it on unread.
  json args = json::parse(R"({"req":["a",1],"bad":"x"})");
  core::Fields in(args);
  EXPECT_EQ(in.object("req"), json::parse(R"(["a",1])"));
  in.object("bad");
  EXPECT_EQ(in.reason(), "invalid type: string \"x\", expected a map");
}

TEST(Fields, OptionalWithWrongTypeIsAnError) {
  json args = json::parse(R"({"device":5})");
  core::Fields in(args);
  EXPECT_FALSE(in.opt_str("device").has_value());
  EXPECT_TRUE(in.failed());
  EXPECT_EQ(in.reason(), "invalid type: integer 5, expected a string");
}

}  // namespace
