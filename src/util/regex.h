#pragma once
// The text type of the regular-expression library (re2) in the form that
// every release takes: its own StringPiece in older releases, abseil's
// string_view in newer ones. Matches take text and give groups as a Piece.

#include <re2/re2.h>

#include <string_view>

namespace util {

namespace regex_detail {
template <class F>
struct FirstArgument;
template <class R, class P, class... Rest>
struct FirstArgument<R (*)(P*, Rest...)> {
  using type = P;
};
}  // namespace regex_detail

// The type of the text that RE2's matches take and their groups give.
using RePiece = regex_detail::FirstArgument<decltype(&re2::RE2::ConsumeN)>::type;

inline RePiece rePiece(std::string_view s) { return RePiece(s.data(), s.size()); }
inline std::string_view viewOf(const RePiece& p) { return std::string_view(p.data(), p.size()); }

}  // namespace util
