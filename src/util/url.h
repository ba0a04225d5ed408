#pragma once
// Query-value escaping and form bodies (application/x-www-form-urlencoded).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

// Form-urlencoded escaping of one query value: ASCII letters, digits and
// "-_.~" stay, a blank becomes "+", every other byte becomes %XX (upper case).
std::string queryEscape(std::string_view value);
// The inverse: "+" to a blank, %XX to its byte; nullopt on a "%" that is not
// followed by two hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view value);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "name=value&..." with both sides escaped, in the order given.
std::string formEncode(const FormFields& fields);
// Parses "a=1&b=2" into fields in order; pairs whose name or value does not
// unescape are skipped. A pair without "=" has an empty value.
FormFields parseForm(std::string_view body);
// The first value of `name` in `fields`, if any.
std::optional<std::string> formValue(const FormFields& fields, std::string_view name);

// True when the host of `address` ("scheme://host[:port]", any letter case)
// is this computer itself: "localhost", an IPv4 address in 127.0.0.0/8
// written as four decimal numbers, or "[::1]". Traffic to such an address
// never leaves the computer.
bool isLoopbackAddress(std::string_view address);
// True when `address` is plain "http://" to a host other than this computer:
// what is sent to it travels unencrypted over the network.
bool isPlainRemote(std::string_view address);

}  // namespace util
