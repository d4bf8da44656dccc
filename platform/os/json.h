// Compact JSON writing: no spaces or line breaks, UTF-8, members in the order
// given, doubles in the shortest form that reads back to the same value; and
// reading back the documents the tool writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zentro {

// Members are a struct defined after JsonValue rather than std::pair: a pair
// of the still-incomplete JsonValue cannot be a variant alternative (libstdc++
// checks it is destructible, which clang rejects), a vector of a declared
// struct can.
struct JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;

struct JsonValue {
  std::variant<int64_t, double, std::string, JsonArray, JsonObject> value;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// No text when a double is not finite (JSON has no form for it).
// Strings that are not valid UTF-8 have each invalid byte replaced by U+FFFD.
std::optional<std::string> writeJson(const JsonValue& value);

// Appends the shortest text of a finite double that reads back exactly.
void appendShortestDouble(std::string& out, double v);

// Parses a JSON text of objects, arrays, strings and numbers (integers that
// fit int64_t stay integers, other numbers are doubles); members keep their
// order. No value for text that is not JSON, or that holds true, false or
// null (the tool writes none of them).
std::optional<JsonValue> readJson(std::string_view text);

// Members and elements for readers: null when absent or of another type.
// A number is read as a double whether it was written as an integer or not.
const JsonValue* jsonMember(const JsonValue& object, std::string_view name);
std::optional<double> jsonNumber(const JsonValue* value);
std::optional<int64_t> jsonInteger(const JsonValue* value);
const std::string* jsonString(const JsonValue* value);
const JsonArray* jsonArray(const JsonValue* value);

}  // namespace zentro
