// Compact JSON writing: no spaces or line breaks, UTF-8, members in the order
// given, doubles in the shortest form that reads back to the same value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zentro {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

struct JsonValue {
  std::variant<int64_t, double, std::string, JsonArray, JsonObject> value;
};

// No text when a double is not finite (JSON has no form for it).
// Strings that are not valid UTF-8 have each invalid byte replaced by U+FFFD.
std::optional<std::string> writeJson(const JsonValue& value);

// Appends the shortest text of a finite double that reads back exactly.
void appendShortestDouble(std::string& out, double v);

}  // namespace zentro
