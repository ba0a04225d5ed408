/*
 * Escapes and unescapes query values, builds and reads form bodies from them, and classifies
 * addresses by scheme and host. The form functions pass each name and value through the escaping
 * functions separately, so "&" and "=" inside a value cannot be taken for separators. The address
 * checks work on the text alone and resolve no names.
 */
#include "util/url.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace util {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string queryEscape(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high half of the byte comes first: "/" is 0x2F and becomes %2F. The unsigned loop
      // variable keeps both indexes within 0 to 15.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> queryUnescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); i++) {
    const char c = value[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" fails, as 2 >= 2, while "%41" passes and gives
      // 4 * 16 + 1 = 65, "A".
      if (i + 2 >= value.size()) return std::nullopt;
      const int hi = hexValue(value[i + 1]);
      const int lo = hexValue(value[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string formEncode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Every pair adds at least "=", so an empty `out` means that this is the first pair, even if
    // its name and value are empty.
    if (!out.empty()) out.push_back('&');
    out += queryEscape(name);
    out.push_back('=');
    out += queryEscape(value);
  }
  return out;
}

FormFields parseForm(std::string_view body) {
  FormFields out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      // Without a "=", eq is npos and substr takes the whole pair as the name. Only the first "="
      // separates, so later ones stay in the value.
      auto name = queryUnescape(pair.substr(0, eq));
      auto value =
          eq == std::string_view::npos ? std::optional<std::string>("") : queryUnescape(pair.substr(eq + 1));
      if (name && value) out.emplace_back(std::move(*name), std::move(*value));
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> formValue(const FormFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

bool isLoopbackAddress(std::string_view address) {
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view host = address.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    constexpr std::string_view kV6 = "[::1]";
    // Only the end or a port may follow the bracket, so "[::1]x" is refused.
    return host.substr(0, kV6.size()) == kV6 && (host.size() == kV6.size() || host[kV6.size()] == ':');
  }
  host = host.substr(0, host.find(':'));
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  // Four decimal numbers up to 255, the first 127.
  int parts = 0;
  size_t i = 0;
  while (i <= lower.size()) {
    const size_t end = std::min(lower.find('.', i), lower.size());
    const std::string_view part = std::string_view(lower).substr(i, end - i);
    // At most three digits, and nothing but digits, means that stoi below can neither throw nor
    // overflow.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const int n = std::stoi(std::string(part));
    if (n > 255 || (parts == 0 && n != 127)) return false;
    parts++;
    i = end + 1;
  }
  return parts == 4;
}

bool isPlainRemote(std::string_view address) {
  std::string scheme(address.substr(0, std::min(address.size(), size_t{7})));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http://" && !isLoopbackAddress(address);
}

}  // namespace util
