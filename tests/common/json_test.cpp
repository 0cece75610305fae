// The one JSON float rule and the one reader of outside text.
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(JsonF32, ShortestDecimalAndNullForNonFinite) {
  const struct {
    float value;
    const char *text;
  } cases[] = {
      {0.62f, "0.62"},     {33.3f, "33.3"},   {-3.01f, "-3.01"}, {0.0f, "0.0"},
      {-100.0f, "-100.0"}, {1e-7f, "1e-07"},  {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto &c : cases) {
    const cc::json value = cc::json_f32(c.value);
    EXPECT_EQ(value.dump(), c.text) << c.text;
    // Every finite value reads back as the same float.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(value.get<float>(), c.value) << c.text;
    }
  }
}

TEST(ParseJson, ObjectsComeOutAscendingAtEveryDepth) {
  const cc::json value = cc::parse_json(R"({"b":1,"a":[{"z":true,"y":null}],"c":{"q":"x","p":2.5}})");
  EXPECT_EQ(value.dump(), R"({"a":[{"y":null,"z":true}],"b":1,"c":{"p":2.5,"q":"x"}})");
  // Built in code, an object keeps the order it was built in.
  EXPECT_EQ((cc::json{{"b", 1}, {"a", 2}}).dump(), R"({"b":1,"a":2})");
}

TEST(ParseJson, TextThatIsNotOneValueIsDiscarded) {
  for (const char *text : {"", "{", "{} {}", "[1,]", "nul", "{\"a\":1,}"})
    EXPECT_TRUE(cc::parse_json(text).is_discarded()) << text;
  EXPECT_EQ(cc::parse_json(" 5 "), cc::json(5));
}

}  // namespace
