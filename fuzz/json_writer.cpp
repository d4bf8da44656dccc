// The JSON writer on documents built from arbitrary bytes, strings holding
// any bytes (invalid UTF-8 included). Whenever it gives text, that text is
// valid UTF-8 and valid JSON (an independent parser reads it), and reads back
// to the same document: integers and doubles exactly, strings as written when
// they are valid UTF-8, else with each byte that does not begin a well-formed
// sequence replaced by U+FFFD (checked against a separate implementation of
// the well-formedness table below). It gives no text exactly when a double is
// not finite.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/os/json.h"
#include "platform/os/unicode.h"

namespace {

using zentro::JsonArray;
using zentro::JsonObject;
using zentro::JsonValue;

// Length of the well-formed UTF-8 sequence at s[i] (Unicode's table of
// well-formed byte sequences), 0 when none starts there.
size_t wellFormedLength(const std::string& s, size_t i) {
  auto at = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  const int b0 = at(0);
  if (in(b0, 0x00, 0x7F)) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    const int lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    const int lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string referenceRepair(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = wellFormedLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <typename T>
  T value() {
    uint8_t bytes[sizeof(T)] = {};
    for (uint8_t& b : bytes) b = byte();
    T v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  std::string text() {
    const size_t n = std::min<size_t>(byte(), size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A document from the bytes; finite is cleared when it holds a NaN or infinity.
JsonValue build(Reader& r, int depth, bool& finite) {
  const uint8_t kind = r.byte() % (depth < 6 ? 5 : 3);
  switch (kind) {
    case 0: return JsonValue{r.value<int64_t>()};
    case 1: {
      const double d = r.value<double>();
      if (!std::isfinite(d)) finite = false;
      return JsonValue{d};
    }
    case 2: return JsonValue{r.text()};
    case 3: {
      JsonArray a;
      for (int n = r.byte() % 5; n > 0; --n) a.push_back(build(r, depth + 1, finite));
      return JsonValue{std::move(a)};
    }
    default: {
      JsonObject o;
      // An index prefix keeps names distinct after repair, so a parser that
      // keeps one member per name still sees them all.
      for (int n = r.byte() % 5, k = 0; k < n; ++k) {
        std::string name = std::to_string(k) + ":" + r.text();
        JsonValue value = build(r, depth + 1, finite);
        o.push_back({std::move(name), std::move(value)});
      }
      return JsonValue{std::move(o)};
    }
  }
}

void expectSame(const JsonValue& written, const nlohmann::ordered_json& read) {
  if (auto* i = std::get_if<int64_t>(&written.value)) {
    FUZZ_CHECK(read.is_number_integer() && read.get<int64_t>() == *i);
  } else if (auto* d = std::get_if<double>(&written.value)) {
    FUZZ_CHECK(read.is_number());
    FUZZ_CHECK(read.get<double>() == *d);
  } else if (auto* s = std::get_if<std::string>(&written.value)) {
    FUZZ_CHECK(read.is_string());
    const std::string repaired = referenceRepair(*s);
    FUZZ_CHECK(read.get<std::string>() == repaired);
    FUZZ_CHECK(zentro::isValidUtf8(*s) == (repaired == *s));
  } else if (auto* a = std::get_if<JsonArray>(&written.value)) {
    FUZZ_CHECK(read.is_array() && read.size() == a->size());
    for (size_t k = 0; k < a->size(); ++k) expectSame((*a)[k], read[k]);
  } else if (auto* o = std::get_if<JsonObject>(&written.value)) {
    FUZZ_CHECK(read.is_object() && read.size() == o->size());
    size_t k = 0;
    for (auto it = read.begin(); it != read.end(); ++it, ++k) {
      FUZZ_CHECK(it.key() == referenceRepair((*o)[k].name));
      expectSame((*o)[k].value, it.value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader reader(data, size);
  bool finite = true;
  const JsonValue doc = build(reader, 0, finite);
  const std::optional<std::string> text = zentro::writeJson(doc);
  FUZZ_CHECK(text.has_value() == finite);
  if (!text) return 0;
  FUZZ_CHECK(referenceRepair(*text) == *text);
  const nlohmann::ordered_json read = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!read.is_discarded());
  expectSame(doc, read);
  return 0;
}
