/*
 * Trims, splits, joins, formats, quotes, parses and compares text without keeping state between
 * calls. The trimming functions return views into the caller's text, so that text must outlive the
 * result, while the functions that build text return strings of their own. The number parsers
 * check the whole input and write to the output only on success, so a caller's default survives a
 * failed parse.
 */
#include "util/text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace util {
namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Length of a Unicode white-space character encoded at the start of s, or 0.
size_t unicodeSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s[0])) return 1;
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (u(0) == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
    if (u(0) == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
      return 3;                                                  // U+2000..200A, 2028, 2029, 202F
    if (u(0) == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
    if (u(0) == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of a Unicode white-space character that ends s, or 0.
size_t unicodeSpaceLenAtEnd(std::string_view s) {
  // Tries each possible encoded length from the end and accepts only a character that fills the
  // suffix exactly. For a text ending in C2 A0, the suffix A0 gives 0 and the suffix C2 A0 gives
  // 2, so both bytes go together.
  for (size_t n = 1; n <= 3 && n <= s.size(); n++) {
    if (unicodeSpaceLen(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  for (size_t n; (n = unicodeSpaceLen(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = unicodeSpaceLenAtEnd(s)) > 0;) s.remove_suffix(n);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check must come first: with a longer suffix the subtraction would wrap round and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Gives one more part than there are separators, keeping empty ones: "a,,b" gives "a", "" and "b",
// and an empty text gives a single empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  // Measuring uses up an argument list, so it works on a copy and leaves `ap` for the real
  // formatting.
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // A formatting error and an empty result both come back as an empty string.
  if (n <= 0) return {};
  // vsnprintf counts without the terminating NUL but writes it, hence the extra byte here and the
  // resize afterwards.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vformat(fmt, ap);
  va_end(ap);
  return out;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other control bytes become two hexadecimal digits, so byte 1 gives \x01. Bytes from 0x80
        // up pass through unchanged, which keeps UTF-8 sequences whole.
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool parseInt64(std::string_view s, long long* out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  unsigned long long v = 0;
  // The sign is already taken off, and an unsigned from_chars accepts none itself, so "+-5" fails
  // here. Stopping before the end of the text, as for "12x", fails too.
  auto res = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  // The negative range reaches one further. For "-9223372036854775808" v equals the limit, and 0 -
  // v in unsigned arithmetic gives the bit pattern of the smallest long long without a signed
  // overflow.
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (v > limit) return false;
  *out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

bool parseDouble(std::string_view s, double* out) {
  if (s.empty()) return false;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string lower = toLower(body);
  if (lower == "inf" || lower == "infinity") {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (lower == "nan") {
    *out = std::nan("");
    return true;
  }
  // Demanding a digit or a point here rejects a second sign, which strtod would otherwise accept.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) return false;
  // A decimal number alone (strtod would also take hexadecimal ones). The
  // encoder never changes the C library's locale, so the point is '.'.
  const bool decimal = std::all_of(body.begin(), body.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' ||
           c == '-';
  });
  if (!decimal) return false;
  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string text(body);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // spoil the test below.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // Catches text made of permitted characters that is not one number: for "1e" or "1-2" strtod
  // stops after the "1".
  if (end != text.c_str() + text.size()) return false;
  // Out of range (too large or too small to hold) counts as no number.
  if (errno == ERANGE) return false;
  *out = neg ? -v : v;
  return true;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers the differing bits of every byte pair without leaving early, so the position of a
  // mismatch does not change the work done.
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace util
