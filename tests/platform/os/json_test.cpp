// JSON writing and the UTF-8 repair of the strings it writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/os/json.h"
#include "platform/os/unicode.h"

namespace zentro {
namespace {

// appendShortestDouble adds to the string it is given, so starting from an empty one leaves the
// number's text alone.
std::string shortest(double v) {
  std::string s;
  appendShortestDouble(s, v);
  return s;
}

TEST(Json, ShortestDoublesReadBackExactly) {
  EXPECT_EQ(shortest(0.358), "0.358");
  EXPECT_EQ(shortest(-999), "-999");
  // The sum is not the double nearest to 0.3, so it needs all 17 digits; "0.3" would read back as
  // a different value.
  EXPECT_EQ(shortest(0.1 + 0.2), "0.30000000000000004");
  // The fixed seed repeats the same 20000 values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  for (int i = 0; i < 20000; ++i) {
    // Odd rounds take raw random doubles, which usually need many digits. Even rounds make short
    // decimals: 358.2 rounds to 358 and becomes 0.358.
    double v = i % 2 ? dist(rng) : std::round(dist(rng)) / 1000;
    std::string text = shortest(v);
    EXPECT_EQ(nlohmann::json::parse(text).get<double>(), v) << text;
  }
}

TEST(Json, CompactDocument) {
  JsonValue doc{
      JsonArray{{JsonObject{{"file", {std::string("a\"b\\c\n\x01.jpg")}}, {"n", {int64_t{3}}}}}, {JsonArray{}}}};
  EXPECT_EQ(writeJson(doc), R"([{"file":"a\"b\\c\n\u0001.jpg","n":3},[]])");
  // JSON has no spelling for NaN or infinity, so one such number inside an array makes the whole
  // write return no value.
  EXPECT_FALSE(writeJson({JsonArray{{std::numeric_limits<double>::quiet_NaN()}}}).has_value());
  EXPECT_FALSE(writeJson({JsonArray{{std::numeric_limits<double>::infinity()}}}).has_value());
}

TEST(Json, InvalidUtf8BytesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // A broken sequence is replaced byte by byte, not as a unit: E2 82 before "z" gives two
  // replacement characters, and the "z" survives.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + r + "z"},
      {"\xC3", r},                          // truncated at the end
      {"\xE2\x82z", r + r + "z"},           // truncated in the middle
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80", r},                          // lone continuation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceInvalidUtf8(c.in), c.out) << c.in;
    // Text is valid exactly when the repair leaves it unchanged, so the same table checks both
    // functions.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
    // The unrepaired input goes in here, which shows that writeJson does the repair itself.
    std::optional<std::string> text = writeJson({c.in});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(nlohmann::json::parse(*text).get<std::string>(), c.out);
  }
}

TEST(Json, ReadsBackWhatItWrites) {
  const JsonValue doc{JsonArray{
      JsonValue{
          JsonObject{{"file", JsonValue{std::string("a\"b.jpg")}},
                     {"faces", JsonValue{JsonArray{JsonValue{0.358}, JsonValue{-999.0}, JsonValue{int64_t{-2}}}}}}},
      JsonValue{int64_t{9007199254740993}},
  }};
  std::optional<std::string> text = writeJson(doc);
  ASSERT_TRUE(text);
  std::optional<JsonValue> back = readJson(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(writeJson(*back), text);  // same members, order and numbers
  // This reference and the pointers taken from it below point into back, which must outlive them.
  const JsonArray& top = std::get<JsonArray>(back->value);
  EXPECT_EQ(*jsonString(jsonMember(top[0], "file")), "a\"b.jpg");
  // This is 2^53 + 1, which no double can hold; reading it through a double would give a
  // neighbouring integer.
  EXPECT_EQ(jsonInteger(&top[1]), int64_t{9007199254740993});
  const JsonArray* faces = jsonArray(jsonMember(top[0], "faces"));
  ASSERT_TRUE(faces);
  EXPECT_EQ(jsonNumber(&(*faces)[0]), 0.358);
  EXPECT_EQ(jsonNumber(&(*faces)[2]), -2.0);  // an integer read as a number
  EXPECT_FALSE(jsonInteger(&(*faces)[0]));
  EXPECT_FALSE(jsonMember(top[0], "missing"));
  EXPECT_FALSE(jsonString(jsonMember(top[0], "faces")));

  // Booleans and null are refused although they are legal JSON. So are text after the document and
  // a lone surrogate escape, which has no valid UTF-8 form.
  for (const char* refused : {"", "[1,", "{\"a\":true}", "[null]", "[1] x", "\"\\ud800\""}) {
    EXPECT_FALSE(readJson(refused)) << refused;
  }
  // The nesting limit lies somewhere from 50 up to 99 levels: 50 must be read, 100 must be
  // refused.
  EXPECT_FALSE(readJson(std::string(100, '[') + std::string(100, ']'))) << "nested too deep";
  EXPECT_TRUE(readJson(std::string(50, '[') + std::string(50, ']')));
}

}  // namespace
}  // namespace zentro
