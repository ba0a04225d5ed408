/*
 * Holds the header rules of requests and answers: names match without regard to ASCII case. A
 * request's fields are a list in the order sent, scanned from the front, so the first of several
 * wins; an answer's sit in a multimap that NameLess orders.
 */
#include "web/http.h"

#include <algorithm>

namespace web {

namespace {

// Folds A to Z alone, whatever the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool NameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

std::size_t Request::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return "";
}

void Response::setHeader(const std::string& name, const std::string& value) {
  // Erased first, as emplace on a multimap would add a second field: setting "connection" replaces
  // "Connection".
  const auto [from, to] = headers.equal_range(name);
  headers.erase(from, to);
  headers.emplace(name, value);
}

std::string Response::header(std::string_view name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

void Response::setContent(std::string content, const std::string& type) {
  body = std::move(content);
  setHeader("Content-Type", type);
}

}  // namespace web
