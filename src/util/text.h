#pragma once
// Small text helpers with no knowledge of the encoder.

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Removes leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);
// Removes leading and trailing white space including the Unicode white-space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::string_view trimUnicodeSpace(std::string_view s);
std::string toLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list ap);

// Quotes text as Go's %q does: double quotes, backslash escapes for '"', '\\'
// and characters that are not printable (\n, \t, \x00, \u00a0 ...).
std::string goQuote(std::string_view s);

// Reads a whole decimal number with optional sign; false when the text is not
// one (empty, other characters, out of range).
bool parseInt64(std::string_view s, long long* out);
// Reads a floating-point number as Go's ParseFloat(s, 64) does for plain
// decimal forms ("29.97", "-inf", "1e3"); false when it does not read.
bool parseDouble(std::string_view s, double* out);

// Compares two texts in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace util
