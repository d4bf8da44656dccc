/*
 * Writing walks a JsonValue recursively and appends to one string; a non-finite double anywhere
 * stops the walk and the partial text is dropped. Reading lets nlohmann build an ordered document,
 * then copies it into the same JsonValue types, refusing what they cannot hold. The lookup
 * functions take and return pointers, so they chain: a missing member gives null, which the next
 * one accepts and passes on as absent.
 */
#include "platform/os/json.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/os/unicode.h"

namespace zentro {

// A whole double loses its fraction: 2.0 is written as "2" and reads back as an int64_t, so
// readers of such a field need jsonNumber rather than jsonInteger. The longest shortest form is 24
// characters, well within the buffer.
void appendShortestDouble(std::string& out, double v) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, result.ptr);
}

namespace {

void appendString(std::string& out, const std::string& raw) {
  std::string text = replaceInvalidUtf8(raw);
  out += '"';
  // The bytes are taken as unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative,
  // pass the c < 0x20 test and index hex out of range.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

bool appendValue(std::string& out, const JsonValue& value) {
  if (auto* i = std::get_if<int64_t>(&value.value)) {
    char buf[32];
    auto result = std::to_chars(buf, buf + sizeof buf, *i);
    out.append(buf, result.ptr);
  } else if (auto* d = std::get_if<double>(&value.value)) {
    // On false, out already holds the text up to this value, so callers must discard it, as
    // writeJson does.
    if (!std::isfinite(*d)) return false;
    appendShortestDouble(out, *d);
  } else if (auto* s = std::get_if<std::string>(&value.value)) {
    appendString(out, *s);
  } else if (auto* a = std::get_if<JsonArray>(&value.value)) {
    out += '[';
    for (size_t k = 0; k < a->size(); ++k) {
      if (k) out += ',';
      if (!appendValue(out, (*a)[k])) return false;
    }
    out += ']';
  } else if (auto* o = std::get_if<JsonObject>(&value.value)) {
    out += '{';
    for (size_t k = 0; k < o->size(); ++k) {
      if (k) out += ',';
      appendString(out, (*o)[k].name);
      out += ':';
      if (!appendValue(out, (*o)[k].value)) return false;
    }
    out += '}';
  }
  return true;
}

}  // namespace

std::optional<std::string> writeJson(const JsonValue& value) {
  std::string out;
  if (!appendValue(out, value)) return std::nullopt;
  return out;
}

namespace {

std::optional<JsonValue> fromParsed(const nlohmann::ordered_json& j, int depth) {
  // The outermost value has depth 0, so a number inside 64 nested arrays (depth 64) is accepted
  // and one inside 65 is not. The limit also bounds this function's own recursion.
  if (depth > 64) return std::nullopt;
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::number_integer: return JsonValue{j.get<int64_t>()};
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      // The parser gives non-negative integers as unsigned. Up to 9223372036854775807 they stay
      // exact; 9223372036854775808 becomes a double, which may round larger values.
      if (u <= uint64_t{INT64_MAX}) return JsonValue{static_cast<int64_t>(u)};
      return JsonValue{static_cast<double>(u)};
    }
    case nlohmann::ordered_json::value_t::number_float: return JsonValue{j.get<double>()};
    case nlohmann::ordered_json::value_t::string: return JsonValue{j.get<std::string>()};
    case nlohmann::ordered_json::value_t::array: {
      JsonArray array;
      array.reserve(j.size());
      for (const auto& element : j) {
        std::optional<JsonValue> v = fromParsed(element, depth + 1);
        if (!v) return std::nullopt;
        array.push_back(std::move(*v));
      }
      return JsonValue{std::move(array)};
    }
    case nlohmann::ordered_json::value_t::object: {
      JsonObject object;
      object.reserve(j.size());
      for (const auto& [name, element] : j.items()) {
        std::optional<JsonValue> v = fromParsed(element, depth + 1);
        if (!v) return std::nullopt;
        object.push_back(JsonMember{name, std::move(*v)});
      }
      return JsonValue{std::move(object)};
    }
    default: return std::nullopt;  // true, false, null, binary, discarded
  }
}

}  // namespace

std::optional<JsonValue> readJson(std::string_view text) {
  // Deeper documents are refused after parsing; the parser itself is not
  // recursive on input (nlohmann's SAX parser keeps its own stack).
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error shows up only as a discarded value.
  if (parsed.is_discarded()) return std::nullopt;
  return fromParsed(parsed, 0);
}

const JsonValue* jsonMember(const JsonValue& object, std::string_view name) {
  const auto* members = std::get_if<JsonObject>(&object.value);
  if (!members) return nullptr;
  // A linear search in member order: of duplicate names the first wins. The pointer refers into
  // object and lasts only while object is alive and its members are unchanged.
  for (const JsonMember& m : *members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

std::optional<double> jsonNumber(const JsonValue* value) {
  if (!value) return std::nullopt;
  if (const auto* d = std::get_if<double>(&value->value)) return *d;
  if (const auto* i = std::get_if<int64_t>(&value->value)) return static_cast<double>(*i);
  return std::nullopt;
}

// Doubles are not converted, even whole ones: the text 2.0 gives no value here, while 2 does.
std::optional<int64_t> jsonInteger(const JsonValue* value) {
  if (!value) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&value->value)) return *i;
  return std::nullopt;
}

const std::string* jsonString(const JsonValue* value) {
  return value ? std::get_if<std::string>(&value->value) : nullptr;
}

const JsonArray* jsonArray(const JsonValue* value) { return value ? std::get_if<JsonArray>(&value->value) : nullptr; }

}  // namespace zentro
