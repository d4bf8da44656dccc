// Compact JSON writing: no spaces or line breaks, UTF-8, members in the order
// given, doubles in the shortest form that reads back to the same value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace zentro
