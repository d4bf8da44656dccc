#include "platform/os/json.h"

#include <charconv>
#include <cmath>

#include "platform/os/unicode.h"

namespace zentro {

void appendShortestDouble(std::string& out, double v) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, result.ptr);
}

namespace {

void appendString(std::string& out, const std::string& raw) {
  std::string text = replaceInvalidUtf8(raw);
  out += '"';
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

}  // namespace zentro
