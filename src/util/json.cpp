/*
 * Writes JSON text, repairs and parses it, and copies members of a parsed object into typed
 * fields. JsonWriter appends to one output string and keeps a stack of open levels, from which
 * beforeValue() works out commas and line breaks. Both the writer and the repair functions rely on
 * utf8SeqLen() to tell valid UTF-8 from stray bytes. The parse functions repair their input first,
 * because the library refuses a whole text over one bad byte; JsonBinder then reads the result and
 * keeps its first type error.
 */
#include "util/json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

namespace util {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one.
size_t utf8SeqLen(std::string_view s, size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t n;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not valid; this also keeps the loop within
  // bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0, below the minimum 0x80), values past the
  // Unicode range and surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

const char kHex[] = "0123456789abcdef";

// The UTF-16 unit of the four hexadecimal digits at s[i], or -1.
long hex4(std::string_view s, size_t i) {
  // Four digits give at most 0xFFFF, so -1 cannot be mistaken for a unit, and both surrogate tests
  // are false for it.
  if (i + 4 > s.size()) return -1;
  long unit = 0;
  for (size_t k = i; k < i + 4; k++) {
    const char c = s[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const size_t n = utf8SeqLen(text, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      // Only one byte is skipped, so a valid character right after a stray byte is kept; E2 80 at
      // the end of the text gives two replacements.
      i++;
      continue;
    }
    if (n > 1) {
      if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    i++;
  }
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) {
    out.push_back('0');
    return;
  }
  if (value == 0) {  // also -0
    out.push_back('0');
    return;
  }
  // Shortest round-trip digits, in scientific form: d[.ddd]e[+-]x
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  const size_t epos = sci.find('e');
  std::string digits = sci.substr(0, epos);
  const int exp = std::stoi(sci.substr(epos + 1));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const double mag = std::fabs(value);
  if (neg) out.push_back('-');
  // From here the digits have no sign or point: 1e-7 gives digits "1" and exponent -7, written as
  // 1e-7, while 1e20 is still written out in full.
  if (mag < 1e-6 || mag >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  // Plain decimal: the decimal point goes after (exp + 1) digits.
  const int point = exp + 1;
  const int nd = static_cast<int>(digits.size());
  // 0.00025 has digits "25" and point -3, giving "0." + "000" + "25". 1500 has digits "15" and
  // point 4, so two zeros follow. 12.5 has digits "125" and point 2, so the point falls inside
  // them.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

void JsonWriter::newline() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  // The value belongs to the key just written, and key() has already placed the comma and line
  // break.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.first) out_.push_back(',');
  top.first = false;
  newline();
}

JsonWriter& JsonWriter::beginObject() {
  // Must run before the push, since the comma belongs to the enclosing level.
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, false});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  // Needs an open level. The level is popped before the line break so that the brace lines up with
  // the parent's indent; an empty object stays "{}" on one line.
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  // Runs while afterKey_ is still false, so the separator comes before the name: a second member
  // gives ,"b": and its value then follows directly.
  beforeValue();
  appendJsonString(out_, name);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  beforeValue();
  appendJsonNumber(out_, d);
  return *this;
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const size_t n = utf8SeqLen(text, i, &cp);
    if (n == 0) {
      // The UTF-8 bytes of U+FFFD, one replacement for each bad byte.
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Reads the first value only: the stream operator stops after it, so {"a":1} followed by other
// text gives the object. Empty or cut-off input gets its own message.
Result<nlohmann::ordered_json> parseFirstJson(std::string_view text) {
  std::istringstream in(repairUtf8(text));
  nlohmann::ordered_json value;
  try {
    in >> value;
  } catch (const nlohmann::json::parse_error& e) {
    // A value cut short fails at the end of the input.
    in.clear();
    const bool atEnd = e.byte >= text.size() + 1 ||
                       std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos;
    if (atEnd) return Error("unexpected end of JSON input");
    return Error("the answer is not valid JSON");
  } catch (const std::exception&) {
    // Reached for errors that are not syntax errors, such as a number too large for a double.
    return Error("the answer is not valid JSON");
  }
  return value;
}

std::string repairSurrogateEscapes(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    // An escaped quote does not get here, because the backslash and the character after it are
    // consumed together below.
    if (c == '"') inString = !inString;
    if (!inString || c != '\\' || i + 1 >= json.size()) {
      out.push_back(c);
      i++;
      continue;
    }
    // An escape: two characters, or six for "\uXXXX".
    const long unit = json[i + 1] == 'u' ? hex4(json, i + 2) : -1;
    size_t len = unit < 0 ? 2 : 6;
    bool lone = isLowSurrogate(unit);
    if (isHighSurrogate(unit)) {
      const bool escapeFollows = i + 7 < json.size() && json[i + 6] == '\\' && json[i + 7] == 'u';
      if (escapeFollows && isLowSurrogate(hex4(json, i + 8))) {
        len = 12;
      } else {
        // Only the first escape is replaced; the next one is examined in the next round, as it may
        // start a valid pair itself.
        lone = true;
      }
    }
    if (lone) {
      out += "\\ufffd";
    } else {
      out.append(json.substr(i, len));
    }
    i += len;
  }
  return out;
}

Result<nlohmann::ordered_json> parseJsonDocument(std::string_view text) {
  // The library's reader takes a NUL byte for the end of the text, which
  // would hide whatever follows it; JSON text never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return Error("the text is not valid JSON");
  try {
    // Unlike parseFirstJson(), this parse takes the whole text, so anything but white space after
    // the value is an error.
    return nlohmann::ordered_json::parse(repairSurrogateEscapes(repairUtf8(text)));
  } catch (const std::exception&) {
    return Error("the text is not valid JSON");
  }
}

const nlohmann::ordered_json* JsonBinder::find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  // An exact match wins wherever it stands: for "id", {"ID":1,"id":2} gives 2. Otherwise the first
  // member that differs only in ASCII case is taken.
  auto exact = obj_.find(std::string(key));
  if (exact != obj_.end()) return &*exact;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; i++) {
      same =
          std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &it.value();
  }
  return nullptr;
}

void JsonBinder::fail(std::string_view key, const char* want) {
  // Later failures are dropped, so the error names the first member that did not fit.
  if (!error_) {
    error_ = Error("the answer holds a value of the wrong type for \"" + std::string(key) + "\" (want " +
                   want + ")");
  }
}

void JsonBinder::bind(std::string_view key, std::string& field) {
  const auto* v = find(key);
  // A missing or null member leaves the field as it was, so a default set beforehand stays; the
  // other bind() functions do the same.
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return fail(key, "text");
  field = v->get<std::string>();
}

void JsonBinder::bind(std::string_view key, bool& field) {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return fail(key, "true or false");
  field = v->get<bool>();
}

void JsonBinder::bind(std::string_view key, std::int64_t& field) {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return;
  // The parser stores whole numbers without a minus sign as unsigned, so this branch takes the
  // negative ones and the next checks the range: 9223372036854775807 fits, one more fails. 1.0 is
  // a floating-point value and fails too.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    field = v->get<std::int64_t>();
    return;
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      field = static_cast<std::int64_t>(u);
      return;
    }
  }
  fail(key, "a whole number");
}

void JsonBinder::bind(std::string_view key, double& field) {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return;
  // Whole numbers are accepted too and converted to double.
  if (!v->is_number()) return fail(key, "a number");
  field = v->get<double>();
}

}  // namespace util
